#include "e2e/x_session.h"
#include "jack_test_clients.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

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

    SignalProcess(app.process(), GetParam().number);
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

const auto TerminationSignals = ::testing::Values(TerminationSignal { "Interrupt", SIGINT },
    TerminationSignal { "Terminate", SIGTERM }, TerminationSignal { "HangUp", SIGHUP });

INSTANTIATE_TEST_SUITE_P(Signals, TerminationSignalTest, TerminationSignals,
    [](const auto& info) { return std::string(info.param.name); });

/// Waits until the process has ended; true if it did within the timeout.
bool waitForEnd(AppProcess& app, std::chrono::milliseconds timeout)
{
    return app.process().waitForFinished(static_cast<int>(timeout.count()));
}

// Whether the process holds a socket. The dump output opens none of its own and the session bus
// refuses at once, so the first one is the connection to the X server.
bool holdsSocket(qint64 pid)
{
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& fd : QDir(folder).entryList(QDir::Files | QDir::System)) {
        char target[64] = {};
        const QByteArray path = (folder + QLatin1Char('/') + fd).toLocal8Bit();
        if (::readlink(path.constData(), target, sizeof target - 1) > 0
            && std::strncmp(target, "socket:", 7) == 0) {
            return true;
        }
    }
    return false;
}

class StoppedXServerAtStartUp : public ::testing::TestWithParam<TerminationSignal>
{
};

// A stopped X server accepts the connection and never answers, as a hung forwarded display does:
// start-up waits in Qt's first request and the event loop never runs.
TEST_P(StoppedXServerAtStartUp, TheSignalEndsTheProgramWhileStartUpWaitsForTheDisplay)
{
    XvfbServer server;
    ASSERT_FALSE(server.display().isEmpty());
    server.stop();
    AppProcess app(server.display(), { QStringLiteral("--output"), QStringLiteral("dump") });
    const qint64 pid = app.process().processId();
    QElapsedTimer timer;
    timer.start();
    while (!holdsSocket(pid) && timer.elapsed() < 10000) {
        Pause(10ms);
    }
    ASSERT_TRUE(holdsSocket(pid)) << "the program never reached the display";

    ::kill(static_cast<pid_t>(pid), GetParam().number);
    ASSERT_TRUE(waitForEnd(app, 10000ms)) << "the program did not end on the signal";
    EXPECT_EQ(app.process().exitStatus(), QProcess::CrashExit) << "it must end by the signal";
    EXPECT_EQ(app.process().exitCode(), GetParam().number);
    EXPECT_TRUE(app.outputLines().isEmpty())
        << app.outputLines().join(QLatin1Char('\n')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedXServerAtStartUp, TerminationSignals,
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoppedXServerWhilePlaying, ATerminationSignalSendsTheHeldKeysNoteOffAndEndsTheProgram)
{
    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    AppProcess app(server.display(), { QStringLiteral("--output"), QStringLiteral("dump") });
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << app.errorText().toStdString();
    ASSERT_EQ(app.waitForLines(1), QStringList { QStringLiteral("C0 01 00 00") });
    x.focus(*window);
    Pause(200ms);
    const unsigned z = x.keycode("z");
    x.keyDown(z);
    ASSERT_EQ(app.waitForLines(2).value(1), QStringLiteral("90 3C 7F 00"));

    server.stop();
    SignalProcess(app.process(), SIGTERM);
    const bool ended = waitForEnd(app, 15000ms);
    server.resume();
    ASSERT_TRUE(ended) << "the program did not end on the signal";
    EXPECT_EQ(app.process().exitStatus(), QProcess::CrashExit) << "it must end by the signal";
    EXPECT_EQ(app.process().exitCode(), SIGTERM);
    EXPECT_EQ(app.outputLines(),
        (QStringList { QStringLiteral("C0 01 00 00"), QStringLiteral("90 3C 7F 00"),
            QStringLiteral("80 3C 00 00") }));
}

TEST(StoppedXServerWhilePlaying, ATerminationSignalLiftsThePedalsTheInputHeldOnAnExternalPort)
{
    JackServer jack;
    JackMidiMonitor monitor { jack };
    ASSERT_TRUE(jack.running()) << jack.log().toStdString();
    ASSERT_TRUE(monitor.started()) << jack.log().toStdString();
    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    AppProcess app(server.display(),
        { QStringLiteral("--input"), QStringLiteral("jack"), QStringLiteral("--output"),
            QStringLiteral("jack:midi-monitor") },
        { jack.environmentEntry() });
    ASSERT_TRUE(x.findWindow(MainCaption, 10000ms)) << app.errorText().toStdString();
    ASSERT_TRUE(monitor.waitFor("c0 01")) << monitor.received().toStdString();
    qputenv("JACK_DEFAULT_SERVER", jack.name().toLocal8Bit());
    beluta::testing::JackMidiSender sender("test-sender");
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(sender.connectTo("BELUTA:MIDI in"));
    sender.send(0x91, 0x3C, 0x64);
    sender.send(0xB1, 0x40, 0x7F); // sustain
    sender.send(0xB1, 0x43, 0x7F); // soft
    ASSERT_TRUE(monitor.waitFor("b1 43 7f")) << monitor.received().toStdString();

    // The window hangs at the latest when it draws the next note's mark: the watchdog releases
    // what sounds on the port itself.
    server.stop();
    sender.send(0x92, 0x3E, 0x64);
    const bool drawing = monitor.waitFor("92 3e 64");
    SignalProcess(app.process(), SIGTERM);
    const bool ended = waitForEnd(app, 15000ms);
    server.resume();
    ASSERT_TRUE(ended) << "the program did not end on the signal";
    EXPECT_EQ(app.process().exitCode(), SIGTERM);
    // The watchdog ended it, whether the window never took the signal up or hung closing.
    EXPECT_TRUE(app.errorText().contains(QStringLiteral("ending on signal 15")))
        << app.errorText().toStdString();
    EXPECT_TRUE(monitor.waitFor("81 3c 00")) << monitor.received().toStdString();
    if (drawing) {
        EXPECT_TRUE(monitor.waitFor("82 3e 00")) << monitor.received().toStdString();
    }
    EXPECT_TRUE(monitor.waitFor("b1 40 00")) << monitor.received().toStdString();
    EXPECT_TRUE(monitor.waitFor("b1 43 00")) << monitor.received().toStdString();
    qunsetenv("JACK_DEFAULT_SERVER");
}

// `beluta --output dump | less` with less no longer reading: the dump goes into a FIFO whose
// reader reads the first line, then stops. Its pipe is made as small as Linux allows, so that
// a few hundred keys fill it.
TEST(StoppedDumpReader, TheWindowKeepsAnsweringDropsAreSaidOnceAndATerminationSignalEndsIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray fifo = dir.filePath(QStringLiteral("dump")).toLocal8Bit();
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);

    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    AppProcess app(server.display(), { QStringLiteral("--output"), QStringLiteral("dump") }, {},
        QString::fromLocal8Bit(fifo));
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << app.errorText().toStdString();
    QByteArray read;
    QElapsedTimer timer;
    timer.start();
    while (!read.contains('\n') && timer.elapsed() < 5000) {
        char buffer[64];
        const ssize_t got = ::read(reader, buffer, sizeof buffer);
        if (got > 0) {
            read.append(buffer, got);
        }
        Pause(10ms);
    }
    ASSERT_EQ(read, QByteArray("C0 01 00 00\n"));

    // Several times what the pipe and the program's queue hold.
    x.focus(*window);
    Pause(200ms);
    const unsigned z = x.keycode("z");
    // Two keys in turn: a release and a press of the same key at one moment are a key repeat.
    const unsigned keys[] = { z, x.keycode("x") };
    const QString dropped = QStringLiteral("dropping messages");
    for (int i = 0; i < 3000 && !app.errorText().contains(dropped); ++i) {
        x.keyDown(keys[i % 2]);
        x.keyUp(keys[i % 2]);
        if (i % 50 == 0) {
            x.sync();
            Pause(5ms);
        }
    }
    timer.restart();
    while (!app.errorText().contains(dropped) && timer.elapsed() < 20000) {
        Pause(20ms);
    }
    ASSERT_TRUE(app.errorText().contains(dropped)) << app.errorText().toStdString();

    // Command1(0) turns green while Z holds it: the window answers.
    const auto at = x.geometry(*window);
    const auto keyColour = [&] { return x.rootPixel(at.x + 40, at.y + 270); };
    x.keyDown(z);
    timer.restart();
    while (keyColour() != 0x00FF00u && timer.elapsed() < 5000) {
        Pause(20ms);
    }
    EXPECT_EQ(keyColour(), 0x00FF00u) << "the window does not answer";
    x.keyUp(z);
    EXPECT_EQ(app.errorText().count(dropped), 1) << app.errorText().toStdString();

    SignalProcess(app.process(), SIGTERM);
    ASSERT_TRUE(waitForEnd(app, 10000ms)) << "the program did not end on the signal";
    EXPECT_EQ(app.process().exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(app.process().exitCode(), SIGTERM);

    // What reached the reader is whole lines in the dump's format.
    for (;;) {
        char buffer[4096];
        const ssize_t got = ::read(reader, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        read.append(buffer, got);
    }
    ::close(reader);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A(([0-9A-F]{2} ){3}[0-9A-F]{2}\n)+\\z"))
                    .match(QString::fromLatin1(read))
                    .hasMatch())
        << read.left(200).toStdString();
}

// `beluta --output dump 2>&1 | less` with less no longer reading: standard output and standard
// error share one FIFO whose reader reads the first line, then stops, so that the program's own
// lines meet a full pipe too. Once it is read again, everything said reaches it, whole.
TEST(StoppedReaderOfBothStreams, TheWindowKeepsAnsweringAndWhatWasSaidArrivesOnceReadAgain)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray fifo = dir.filePath(QStringLiteral("both")).toLocal8Bit();
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GT(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);

    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    AppProcess app(server.display(),
        { QStringLiteral("-c"), QStringLiteral("exec \"$0\" --output dump 2>&1"), ProgramPath() },
        {}, QString::fromLocal8Bit(fifo), QStringLiteral("/bin/sh"));
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window);
    // Qt's notes on its environment may come first.
    const QByteArray first("C0 01 00 00\n");
    QByteArray read;
    QElapsedTimer timer;
    timer.start();
    while (!read.endsWith(first) && timer.elapsed() < 5000) {
        char buffer[64];
        const ssize_t got = ::read(reader, buffer, sizeof buffer);
        if (got > 0) {
            read.append(buffer, got);
        }
        Pause(10ms);
    }
    ASSERT_TRUE(read.endsWith(first)) << read.toStdString();

    // Several times what the pipe and the dump's queue hold: the dump says it drops them.
    x.focus(*window);
    Pause(200ms);
    const unsigned z = x.keycode("z");
    const unsigned keys[] = { z, x.keycode("x") };
    for (int i = 0; i < 3000; ++i) {
        x.keyDown(keys[i % 2]);
        x.keyUp(keys[i % 2]);
        if (i % 50 == 0) {
            x.sync();
            Pause(5ms);
        }
    }

    // The black key of S, which none of those keys touched, turns blue while S holds it: the
    // window answers after all of them.
    const auto at = x.geometry(*window);
    const auto keyColour = [&] { return x.rootPixel(at.x + 45, at.y + 215); };
    const unsigned s = x.keycode("s");
    x.keyDown(s);
    timer.restart();
    while (keyColour() != 0x0000FFu && timer.elapsed() < 20000) {
        Pause(20ms);
    }
    EXPECT_EQ(keyColour(), 0x0000FFu) << "the window does not answer";
    x.keyUp(s);
    x.sync();

    // Read again while the program ends by the signal: what it said on the way reaches the end.
    SignalProcess(app.process(), SIGTERM);
    timer.restart();
    bool ended = false;
    while (timer.elapsed() < 15000) {
        char buffer[4096];
        const ssize_t got = ::read(reader, buffer, sizeof buffer);
        if (got > 0) {
            read.append(buffer, got);
            continue;
        }
        if (got == 0 && ended) {
            break;
        }
        ended = ended || app.process().state() == QProcess::NotRunning
            || app.process().waitForFinished(10);
        Pause(10ms);
    }
    ::close(reader);
    ASSERT_TRUE(ended) << "the program did not end on the signal";
    EXPECT_EQ(app.process().exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(app.process().exitCode(), SIGTERM);

    const QString text = QString::fromLatin1(read);
    EXPECT_EQ(text.count(QStringLiteral("dropping messages")), 1) << text.right(400).toStdString();
    // Whole lines only: dump lines and the program's own, never cut or run together.
    const QString fromFirst = text.mid(text.indexOf(QLatin1String(first)));
    EXPECT_TRUE(fromFirst.endsWith(QLatin1Char('\n'))) << fromFirst.right(100).toStdString();
    const QRegularExpression whole(
        QStringLiteral("\\A(([0-9A-F]{2} ){3}[0-9A-F]{2}|beluta: .*)\\z"));
    QStringList broken;
    for (const QString& line : fromFirst.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (!whole.match(line).hasMatch()) {
            broken << line;
        }
    }
    EXPECT_TRUE(broken.isEmpty()) << broken.join(QLatin1Char('\n')).toStdString();
}

} // namespace
