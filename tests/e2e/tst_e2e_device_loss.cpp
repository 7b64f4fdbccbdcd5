#include "e2e/x_session.h"
#include "private_jack.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

const QString FailureBoxTitle = QStringLiteral("BELUTA");

constexpr std::uint32_t White = 0xFFFFFF, Black = 0x000000, Green = 0x00FF00, Blue = 0x0000FF;

/// A point inside one key button, relative to the main window's client area.
struct KeySpot {
    const char* keysym;
    int x, y;
    std::uint32_t rest, held;
};

// Command1(0) (Z, white) below the black keys, Command1(1) (S, black), Command1(2) (X, white) and
// Command1(3) (D, black).
constexpr KeySpot Z { "z", 40, 270, White, Green };
constexpr KeySpot S { "s", 45, 215, Black, Blue };
constexpr KeySpot X { "x", 56, 270, White, Green };
constexpr KeySpot D { "d", 61, 215, Black, Blue };

struct JackOutput {
    const char* name;
    QStringList arguments;
    QString portPrefix; ///< what the program registers with the server
};

void PrintTo(const JackOutput& output, std::ostream* out)
{
    *out << output.name;
}

const JackOutput JackOutputs[] = {
    { "ExternalMidiPort", { "--output", "jack" }, "BELUTA:MIDI out" },
    { "SynthesizerOnJack", { "--output", "synth", "--audio-driver", "jack" }, "BELUTA:left" },
};

/// A private JACK server and X server, with a client to drive the program.
class JackPlayingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(jack.running()) << "jackd (package jackd2) did not start";
        ASSERT_FALSE(server.display().isEmpty());
        ASSERT_TRUE(x.connected());
    }

    /// Polls the key's on-screen colour until it shows colour; returns the last colour seen.
    std::uint32_t waitForColour(unsigned long window, const KeySpot& key, std::uint32_t colour,
        std::chrono::milliseconds timeout = 3000ms)
    {
        const auto origin = x.geometry(window);
        QElapsedTimer timer;
        timer.start();
        std::uint32_t seen = x.rootPixel(origin.x + key.x, origin.y + key.y);
        while (seen != colour && timer.elapsed() < timeout.count()) {
            Pause(20ms);
            seen = x.rootPixel(origin.x + key.x, origin.y + key.y);
        }
        return seen;
    }

    beluta::testing::PrivateJack jack { "device-loss-e2e" };
    XvfbServer server;
    XClient x { server.display() };
};

class DeviceLossTest : public JackPlayingTest, public ::testing::WithParamInterface<JackOutput>
{
};

TEST_P(DeviceLossTest, StoppingTheServerWithNotesHeldLeavesAProgramThatPlaysOnAndClosesPromptly)
{
    AppProcess app(server.display(), GetParam().arguments, { jack.environmentEntry() });
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString()
                        << "\nstderr: " << app.errorText().toStdString();
    ASSERT_FALSE(x.findWindow(FailureBoxTitle, 0ms)) << app.errorText().toStdString();
    ASSERT_TRUE(jack.ports().join(QLatin1Char(' ')).contains(GetParam().portPrefix))
        << "the output did not reach the server: " << jack.ports().join(", ").toStdString();

    x.focus(*window);
    for (const KeySpot& key : { Z, S }) {
        x.keyDown(x.keycode(key.keysym));
        EXPECT_EQ(waitForColour(*window, key, key.held), key.held) << key.keysym;
    }

    ASSERT_TRUE(jack.stop()) << "jackd did not stop on SIGTERM";

    // The held notes' sends fail now; releasing and playing on must not block or report.
    for (const KeySpot& key : { Z, S }) {
        x.keyUp(x.keycode(key.keysym));
        EXPECT_EQ(waitForColour(*window, key, key.rest), key.rest) << key.keysym;
    }
    for (int round = 0; round < 3; ++round) {
        for (const KeySpot& key : { X, D }) {
            x.keyDown(x.keycode(key.keysym));
            EXPECT_EQ(waitForColour(*window, key, key.held), key.held) << key.keysym;
            x.keyUp(x.keycode(key.keysym));
            EXPECT_EQ(waitForColour(*window, key, key.rest), key.rest) << key.keysym;
        }
    }
    const auto origin = x.geometry(*window);
    x.pointerMove(origin.x + Z.x, origin.y + Z.y);
    x.buttonDown(1);
    EXPECT_EQ(waitForColour(*window, Z, Z.held), Z.held) << "mouse";
    x.buttonUp(1);
    EXPECT_EQ(waitForColour(*window, Z, Z.rest), Z.rest) << "mouse";

    EXPECT_FALSE(x.findWindow(FailureBoxTitle, 500ms)) << "a lost device is not reported";
    ASSERT_EQ(app.process().state(), QProcess::Running) << app.errorText().toStdString();

    QElapsedTimer closing;
    closing.start();
    x.requestClose(*window);
    const auto exited = app.waitForExit(5000ms);
    EXPECT_EQ(exited, 0) << app.errorText().toStdString()
                         << (exited ? QString() : app.threadStacks()).toStdString();
    std::printf("[ FIGURE   ] window closed to process ended: %lld ms\n",
        static_cast<long long>(closing.elapsed()));
}

INSTANTIATE_TEST_SUITE_P(JackOutputs, DeviceLossTest, ::testing::ValuesIn(JackOutputs),
    [](const auto& info) { return std::string(info.param.name); });

using PausedServerTest = JackPlayingTest;

TEST_F(PausedServerTest, PlayingOnWhileTheServerIsPausedKeepsTheWindowAnsweringAndSaysTheDropOnce)
{
    AppProcess app(server.display(), { "--output", "jack" }, { jack.environmentEntry() });
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << "stderr: " << app.errorText().toStdString();
    ASSERT_TRUE(jack.ports().contains(QStringLiteral("BELUTA:MIDI out")))
        << jack.ports().join(", ").toStdString();
    x.focus(*window);

    jack.pause();
    // Far more strokes than the port's buffers hold while no server cycle empties them. Two
    // keys take turns: a release and a press of one key at the same instant read as auto-repeat.
    const unsigned keys[] = { x.keycode(Z.keysym), x.keycode(X.keysym) };
    for (int stroke = 0; stroke < 4000; ++stroke) {
        x.keyDown(keys[stroke % 2]);
        x.keyUp(keys[stroke % 2]);
    }
    // S is handled after every stroke before it; its colour shows the window still answers.
    x.keyDown(x.keycode(S.keysym));
    EXPECT_EQ(waitForColour(*window, S, S.held, 15000ms), S.held) << "the window froze";
    x.keyUp(x.keycode(S.keysym));
    EXPECT_EQ(waitForColour(*window, S, S.rest), S.rest);
    EXPECT_EQ(waitForColour(*window, Z, Z.rest), Z.rest);
    ASSERT_EQ(app.process().state(), QProcess::Running) << app.errorText().toStdString();
    EXPECT_EQ(app.errorText().count(QStringLiteral("not taking messages")), 1)
        << app.errorText().toStdString();

    jack.resume();
    x.requestClose(*window);
    EXPECT_EQ(app.waitForExit(10000ms), 0) << app.errorText().toStdString();
}

/// How the dump output's standard output breaks.
struct BrokenDump {
    const char* name;
    bool readerGoes; ///< a pipe whose reader takes the first line, then goes; else /dev/full
    const char* reason; ///< what standard error names
};

void PrintTo(const BrokenDump& dump, std::ostream* out)
{
    *out << dump.name;
}

class BrokenDumpTest : public ::testing::TestWithParam<BrokenDump>
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(server.display().isEmpty());
        ASSERT_TRUE(x.connected());
        ASSERT_TRUE(dir.isValid());
    }

    /// Opens the named pipe's reading end without waiting for a writer; the program must not
    /// inherit it, or it would be a reader of its own output.
    QString makeReader()
    {
        const QString fifo = dir.filePath(QStringLiteral("dump"));
        if (::mkfifo(fifo.toLocal8Bit().constData(), 0600) == 0) {
            reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        }
        return fifo;
    }
    /// Reads from the pipe until a whole line came or the time is up.
    QByteArray readLine()
    {
        QByteArray text;
        QElapsedTimer timer;
        timer.start();
        while (!text.contains('\n') && timer.elapsed() < 5000) {
            char buffer[256];
            const ssize_t n = ::read(reader, buffer, sizeof buffer);
            if (n > 0) {
                text.append(buffer, n);
            } else {
                Pause(10ms);
            }
        }
        return text;
    }
    void TearDown() override
    {
        if (reader >= 0) {
            ::close(reader);
        }
    }

    XvfbServer server;
    XClient x { server.display() };
    QTemporaryDir dir;
    int reader = -1;
};

TEST_P(BrokenDumpTest, TheFailureIsSaidOnceAndTheProgramPlaysOn)
{
    const BrokenDump& dump = GetParam();
    const QString output = dump.readerGoes ? makeReader() : QStringLiteral("/dev/full");
    AppProcess app(server.display(), { "--output", "dump" }, {}, output);
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << "stderr: " << app.errorText().toStdString();
    if (dump.readerGoes) {
        ASSERT_GE(reader, 0);
        EXPECT_EQ(readLine(), QByteArray("C0 01 00 00\n"));
        ::close(reader);
        reader = -1;
    }

    x.focus(*window);
    const auto origin = x.geometry(*window);
    for (int round = 0; round < 3; ++round) {
        for (const KeySpot& key : { Z, S }) {
            x.keyDown(x.keycode(key.keysym));
            QElapsedTimer timer;
            timer.start();
            while (x.rootPixel(origin.x + key.x, origin.y + key.y) != key.held
                && timer.elapsed() < 3000) {
                Pause(20ms);
            }
            EXPECT_EQ(x.rootPixel(origin.x + key.x, origin.y + key.y), key.held) << key.keysym;
            x.keyUp(x.keycode(key.keysym));
        }
    }
    Pause(200ms);
    ASSERT_EQ(app.process().state(), QProcess::Running)
        << "exit status " << app.process().exitCode() << "; " << app.errorText().toStdString();
    const QString said = app.errorText();
    EXPECT_EQ(said.count(QStringLiteral("dump output cannot be written")), 1) << said.toStdString();
    EXPECT_TRUE(said.contains(QLatin1String(dump.reason))) << said.toStdString();

    x.requestClose(*window);
    EXPECT_EQ(app.waitForExit(5000ms), 0) << app.errorText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Outputs, BrokenDumpTest,
    ::testing::Values(BrokenDump { "ReaderGone", true, "Broken pipe" },
        BrokenDump { "DiskFull", false, "No space left on device" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace
{

// The window closes while the server stands still, as on an overloaded machine: what the port
// still holds must reach the receiver once the server goes on, within the close's bound.
TEST_F(PausedServerTest, ClosingWhileTheServerIsPausedStillDeliversTheLastNoteOff)
{
    QProcess monitor;
    monitor.setProcessEnvironment(MakeEnvironment({ jack.environmentEntry() }));
    monitor.start(QStringLiteral("jack_midi_dump"), {});
    ASSERT_TRUE(monitor.waitForStarted(5000));
    QElapsedTimer timer;
    timer.start();
    while (!jack.ports().contains(QStringLiteral("midi-monitor:input")) && timer.elapsed() < 5000) {
        Pause(50ms);
    }
    ASSERT_TRUE(jack.ports().contains(QStringLiteral("midi-monitor:input")));
    QByteArray received;
    const auto receive = [&](const char* what, std::chrono::milliseconds timeout) {
        QElapsedTimer waited;
        waited.start();
        while (!received.contains(what) && waited.elapsed() < timeout.count()) {
            monitor.waitForReadyRead(20);
            received += monitor.readAllStandardOutput();
        }
        return received.contains(what);
    };

    AppProcess app(
        server.display(), { "--output", "jack:midi-monitor" }, { jack.environmentEntry() });
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << "stderr: " << app.errorText().toStdString();
    x.focus(*window);
    x.keyDown(x.keycode(Z.keysym));
    ASSERT_TRUE(receive("90 3c 7f", 5000ms)) << received.toStdString();

    jack.pause();
    x.keyUp(x.keycode(Z.keysym));
    EXPECT_EQ(waitForColour(*window, Z, Z.rest), Z.rest);
    x.requestClose(*window);
    // Longer than RtMidi's own wait for the server's next cycle.
    Pause(1200ms);
    jack.resume();

    EXPECT_EQ(app.waitForExit(5000ms), 0) << app.errorText().toStdString();
    EXPECT_TRUE(receive("80 3c", 3000ms)) << "received:\n" << received.toStdString();
    monitor.terminate();
    monitor.waitForFinished(3000);
}

} // namespace

namespace
{

// The X server dies while a key is held, as a forwarded display or a crashed session does.
TEST(LostDisplay, TheHeldKeysNoteOffIsSentBeforeTheProgramEndsWithAFailureStatus)
{
    XvfbServer server;
    ASSERT_FALSE(server.display().isEmpty());
    // Xlib ends a client whose server dies: the test's own connection closes before that.
    std::optional<XClient> x(std::in_place, server.display());
    ASSERT_TRUE(x->connected());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString dumpPath = dir.filePath(QStringLiteral("dump"));
    QFile dump(dumpPath);
    const auto dumped = [&](const QByteArray& line) {
        QElapsedTimer timer;
        timer.start();
        QByteArray text;
        do {
            if (dump.open(QIODevice::ReadOnly)) {
                text = dump.readAll();
                dump.close();
            }
            if (text.contains(line)) {
                break;
            }
            Pause(20ms);
        } while (timer.elapsed() < 5000);
        return text;
    };

    AppProcess app(server.display(), { "--output", "dump" }, {}, dumpPath);
    const auto window = x->findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << "stderr: " << app.errorText().toStdString();
    x->focus(*window);
    x->keyDown(x->keycode(Z.keysym));
    ASSERT_TRUE(dumped("90 3C 7F 00\n").contains("90 3C 7F 00\n"));

    x.reset();
    server.kill();
    const auto status = app.waitForExit(10000ms);
    ASSERT_TRUE(status) << "crashed or still running; " << app.errorText().toStdString();
    EXPECT_NE(*status, 0) << "a lost display is a failure";
    const QByteArray text = dumped("80 3C 00 00\n");
    EXPECT_TRUE(text.endsWith("90 3C 7F 00\n80 3C 00 00\n")) << text.toStdString();
}

} // namespace
