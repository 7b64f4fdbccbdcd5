#include "e2e/x_session.h"

#include <QElapsedTimer>
#include <csignal>
#include <gtest/gtest.h>
#include <ostream>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

struct TerminationSignal {
    const char* name;
    int number;
};

void PrintTo(const TerminationSignal& signal, std::ostream* out)
{
    *out << signal.name;
}

// The real program on a private JACK server, its port connected to jack_midi_dump's input.
class TerminationSignalTest : public ::testing::TestWithParam<TerminationSignal>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(jack.running()) << jack.log().toStdString();
        ASSERT_TRUE(monitor.started()) << jack.log().toStdString();
        ASSERT_TRUE(x.connected());
    }

    JackServer jack;
    JackMidiMonitor monitor { jack };
    XvfbServer server;
    XClient x { server.display() };
};

TEST_P(TerminationSignalTest, WithAKeyHeldTheNoteOffArrivesBeforeThePortClosesThenTheSignalEndsIt)
{
    AppProcess app(server.display(),
        { QStringLiteral("--output"), QStringLiteral("jack:midi-monitor") },
        { jack.environmentEntry() });
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << app.errorText().toStdString();
    ASSERT_TRUE(monitor.waitFor("c0 01")) << monitor.received().toStdString();

    const unsigned z = x.keycode("z");
    x.focus(*window);
    x.keyDown(z);
    ASSERT_TRUE(monitor.waitFor("90 3c 7f")) << monitor.received().toStdString();

    ::kill(static_cast<pid_t>(app.process().processId()), GetParam().number);
    const bool ended = app.process().waitForFinished(10000);
    x.keyUp(z);
    ASSERT_TRUE(ended) << "the program did not end on the signal";
    EXPECT_EQ(app.process().exitStatus(), QProcess::CrashExit) << "it must end by the signal";
    EXPECT_EQ(app.process().exitCode(), GetParam().number);
    // Once the port has closed nothing of the program can reach the monitor.
    ASSERT_TRUE(monitor.waitFor("80 3c 00")) << monitor.received().toStdString();
    EXPECT_GT(monitor.received().indexOf("80 3c 00"), monitor.received().indexOf("90 3c 7f"))
        << monitor.received().toStdString();
    EXPECT_FALSE(app.errorText().contains(QStringLiteral("did not close")))
        << app.errorText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignalTest,
    ::testing::Values(TerminationSignal { "Interrupt", SIGINT },
        TerminationSignal { "Terminate", SIGTERM }, TerminationSignal { "HangUp", SIGHUP }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
