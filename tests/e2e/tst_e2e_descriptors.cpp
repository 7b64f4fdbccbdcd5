/*
 * Starts the program through a shell that has closed some of its standard descriptors, then checks
 * on a private X server that a key still plays and that the program ends as usual. Every set of
 * closed descriptors is combined with both endings, so seven sets give fourteen tests. The X
 * server comes up first, then the client that sends keys and reads pixels, then the program. The
 * key's colour is checked in every case, the dumped lines only where standard output stays open.
 */
#include "e2e/x_session.h"

#include <QElapsedTimer>
#include <csignal>
#include <gtest/gtest.h>
#include <ostream>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

// Standard descriptors a launcher may leave closed, as the shell's redirections that close them.
struct ClosedDescriptors {
    const char* name;
    const char* redirections;
    bool outputOpen; ///< the dump's lines can be read
};

// outputOpen must be false wherever the redirections hold 1>&-, or the test would wait for lines
// that cannot arrive.
constexpr ClosedDescriptors ClosedCases[] = {
    { "Input", "0<&-", true },
    { "Output", "1>&-", false },
    { "Error", "2>&-", true },
    { "InputAndOutput", "0<&- 1>&-", false },
    { "OutputAndError", "1>&- 2>&-", false },
    { "InputAndError", "0<&- 2>&-", true },
    { "All", "0<&- 1>&- 2>&-", false },
};

void PrintTo(const ClosedDescriptors& closed, std::ostream* out)
{
    *out << closed.redirections;
}

enum class Ending { CloseWindow, Signal };

using DescriptorCase = std::tuple<ClosedDescriptors, Ending>;

class ClosedStandardDescriptors : public ::testing::TestWithParam<DescriptorCase>
{
};

TEST_P(ClosedStandardDescriptors, TheWindowShowsKeysPlayAndTheProgramEndsAsItWouldOtherwise)
{
    const auto& [closed, ending] = GetParam();
    XvfbServer server;
    ASSERT_FALSE(server.display().isEmpty());
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    // The shell closes the descriptors, then becomes the program.
    AppProcess app(server.display(),
        { QStringLiteral("-c"),
            QStringLiteral("exec \"$0\" --output dump %1").arg(QLatin1String(closed.redirections)),
            ProgramPath() },
        {}, {}, QStringLiteral("/bin/sh"));
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << "exit " << app.process().exitCode() << ": "
                        << app.errorText().toStdString();
    if (closed.outputOpen) {
        ASSERT_EQ(app.waitForLines(1), QStringList { QStringLiteral("C0 01 00 00") });
    }

    // Command1(0), below the black keys, turns green while Z holds it.
    x.focus(*window);
    Pause(200ms);
    const auto at = x.geometry(*window);
    // rootPixel takes screen coordinates, so the window's origin is added to the point inside it.
    const auto keyColour = [&] { return x.rootPixel(at.x + 40, at.y + 270); };
    const unsigned z = x.keycode("z");
    x.keyDown(z);
    QElapsedTimer timer;
    timer.start();
    while (keyColour() != 0x00FF00u && timer.elapsed() < 5000) {
        Pause(20ms);
    }
    EXPECT_EQ(keyColour(), 0x00FF00u) << "the key does not play";
    x.keyUp(z);
    if (closed.outputOpen) {
        // The Note-Off follows its Note-On, so once it has arrived the check for the Note-On below
        // needs no wait of its own.
        EXPECT_TRUE(PollUntil(5000ms, [&] {
            return app.outputLines().contains(QStringLiteral("80 3C 00 00"));
        })) << app.outputLines().join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(app.outputLines().contains(QStringLiteral("90 3C 7F 00")));
    }
    EXPECT_EQ(app.process().state(), QProcess::Running)
        << "exit " << app.process().exitCode() << ": " << app.errorText().toStdString();

    if (ending == Ending::CloseWindow) {
        x.requestClose(*window);
        EXPECT_EQ(app.waitForExit(10000ms), 0) << app.errorText().toStdString();
    } else {
        // The shell's exec kept the process, so the signal reaches the program itself and not a
        // shell around it.
        SignalProcess(app.process(), SIGTERM);
        ASSERT_TRUE(app.process().waitForFinished(10000)) << "the program did not end";
        // QProcess reports death by a signal as CrashExit, with the signal's number as the exit
        // code; a program that caught SIGTERM and returned would give NormalExit.
        EXPECT_EQ(app.process().exitStatus(), QProcess::CrashExit) << "it must end by the signal";
        EXPECT_EQ(app.process().exitCode(), SIGTERM);
    }
}

// Test names may hold only letters, digits and underscores, so they use name and not the
// redirections, as in Input_WindowClosed.
INSTANTIATE_TEST_SUITE_P(Closed, ClosedStandardDescriptors,
    ::testing::Combine(
        ::testing::ValuesIn(ClosedCases), ::testing::Values(Ending::CloseWindow, Ending::Signal)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name)
            + (std::get<1>(info.param) == Ending::CloseWindow ? "_WindowClosed" : "_Signal");
    });

} // namespace
