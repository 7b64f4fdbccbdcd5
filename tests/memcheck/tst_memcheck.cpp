/*
 * Runs the real program under valgrind on an X server of the test's own, plays notes through key
 * and mouse events, closes the window and then judges valgrind's log. MemcheckRun owns the process
 * and the log; playSome() supplies the input and expectNoLeakOfOurOwn() waits for the exit before
 * it reads the log, since the summaries are written when the program ends. One test sends its
 * output to standard output and checks the messages too, the other plays through a PulseAudio
 * server.
 */
#include "e2e/x_session.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

// Valgrind runs the program some 20 to 50 times slower than it runs natively.
constexpr auto StartTimeout = 90s;
// Counted from the call to waitForExit(), after the window was asked to close.
constexpr auto ExitTimeout = 60s;

/// The real program under valgrind memcheck; only leaks and errors that the committed
/// suppressions do not cover are counted.
class MemcheckRun
{
public:
    MemcheckRun(const QString& display, const QStringList& arguments,
        const QStringList& extraEnvironment = {})
        : logPath_(dir_.filePath(QStringLiteral("memcheck.log")))
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        // An inherited value such as offscreen would keep the program's window off the X display,
        // and the tests would never find it.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        for (const QString& entry : extraEnvironment) {
            // Splits at the first equals sign, so a value may hold more of them: A=b=c sets A to
            // b=c.
            const auto eq = entry.indexOf(QLatin1Char('='));
            env.insert(entry.left(eq), entry.mid(eq + 1));
        }
        process_.setProcessEnvironment(env);
        process_.setStandardErrorFile(QProcess::nullDevice());
        // Valgrind's options must come before the program's path; what follows the path goes to
        // the program. Both leak-kind options name the same kinds, so blocks that are still
        // reachable or possibly lost do not raise the error count.
        process_.start(QStringLiteral(VALGRIND_PROGRAM),
            QStringList { QStringLiteral("--tool=memcheck"), QStringLiteral("--leak-check=full"),
                QStringLiteral("--show-leak-kinds=definite,indirect"),
                QStringLiteral("--errors-for-leak-kinds=definite,indirect"),
                QStringLiteral("--child-silent-after-fork=yes"), QStringLiteral("--num-callers=40"),
                QStringLiteral("--suppressions=" MEMCHECK_SUPPRESSIONS),
                QStringLiteral("--log-file=") + logPath_, ProgramPath() }
                + arguments);
    }
    ~MemcheckRun()
    {
        // A failed ASSERT leaves a test with the program still running; it is ended here, before
        // the temporary directory that holds its log is removed.
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    MemcheckRun(const MemcheckRun&) = delete;
    MemcheckRun& operator=(const MemcheckRun&) = delete;

    bool started() { return process_.waitForStarted(5000); }

    /// The program's exit code, or nothing on crash or time-out.
    std::optional<int> waitForExit()
    {
        // Call this once per run: waitForFinished() also returns false for a process already seen
        // to have ended.
        if (!process_.waitForFinished(static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(ExitTimeout).count()))
            || process_.exitStatus() != QProcess::NormalExit) {
            return std::nullopt;
        }
        return process_.exitCode();
    }

    // Takes what has arrived so far out of the buffer; a second call gives just newer output.
    QString standardOutput() { return QString::fromUtf8(process_.readAllStandardOutput()); }

    QString log() const
    {
        QFile file(logPath_);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    /// The count of one "LEAK SUMMARY" line ("definitely lost", ...); 0 when every block was
    /// freed, -1 when the log holds no summary at all.
    static long long bytesLost(const QString& log, const QString& kind)
    {
        // The kind goes into the pattern as it is. Valgrind groups digits with commas, so 1,024 is
        // captured whole and becomes 1024 below.
        const QRegularExpression line(kind + QStringLiteral(": ([0-9,]+) bytes"));
        const auto match = line.match(log);
        // Valgrind prints no leak summary when nothing is left on the heap. The tests compare with
        // 0, so a log that breaks off early fails with -1.
        if (!match.hasMatch()) {
            return log.contains(QStringLiteral("All heap blocks were freed")) ? 0 : -1;
        }
        return match.captured(1).remove(QLatin1Char(',')).toLongLong();
    }

    /// The "ERROR SUMMARY" count, leaks of the counted kinds included; -1 without a summary.
    static int errorCount(const QString& log)
    {
        const auto match
            = QRegularExpression(QStringLiteral("ERROR SUMMARY: ([0-9,]+) errors")).match(log);
        return match.hasMatch() ? match.captured(1).remove(QLatin1Char(',')).toInt() : -1;
    }

    /// What a failure message shows: everything from the first reported error on.
    static std::string report(const QString& log)
    {
        // Matches the first line of an error or leak record, such as ==12== Invalid, or ==12==
        // 1,024 (24 direct, 1,000 indirect) bytes in 3 blocks are.
        const auto start = log.indexOf(QRegularExpression(QStringLiteral(
            "==[0-9]+== (Invalid|Conditional|Syscall|Use of|Mismatched|[0-9,]+ (\\([0-9,]+ "
            "direct, [0-9,]+ indirect\\) )?bytes in [0-9,]+ blocks are)")));
        // Without a match the text starts at the top of the log; it is cut at 30000 characters.
        return log.mid(start < 0 ? 0 : start).left(30000).toStdString();
    }

private:
    // Must stay above logPath_, whose initializer uses it: members are initialized in the order
    // they are declared.
    QTemporaryDir dir_;
    QString logPath_;
    QProcess process_;
};

/// Plays a few notes as a user would: two computer keys held together, then mouse clicks with
/// the left and right buttons on a white and a black key.
void playSome(XClient& x, unsigned long window)
{
    // Pointer moves take screen positions, so the window's own position is added to each offset
    // below.
    const auto origin = x.geometry(window);
    x.focus(window);
    const unsigned z = x.keycode("z"), s = x.keycode("s");
    x.keyDown(z);
    x.keyDown(s);
    Pause(400ms);
    x.keyUp(s);
    x.keyUp(z);
    // Command1(0), below the black keys, and Command1(1), near its top.
    for (auto [dx, dy, button] : { std::tuple { 40, 270, 1u }, std::tuple { 45, 215, 3u } }) {
        x.pointerMove(origin.x + dx, origin.y + dy);
        x.buttonDown(button);
        Pause(200ms);
        x.buttonUp(button);
    }
    Pause(1000ms);
}

// An ASSERT that fails here ends this function alone; the calling test goes on to its next check.
void expectNoLeakOfOurOwn(MemcheckRun& run)
{
    // An empty result never equals 0, so a crash or time-out fails here as well as a wrong exit
    // code.
    ASSERT_EQ(run.waitForExit(), 0) << "the program must end normally when its window closes";
    const QString log = run.log();
    ASSERT_FALSE(log.isEmpty()) << "valgrind wrote no log";
    EXPECT_EQ(MemcheckRun::bytesLost(log, QStringLiteral("definitely lost")), 0)
        << MemcheckRun::report(log);
    EXPECT_EQ(MemcheckRun::bytesLost(log, QStringLiteral("indirectly lost")), 0)
        << MemcheckRun::report(log);
    EXPECT_EQ(MemcheckRun::errorCount(log), 0) << MemcheckRun::report(log);
}

TEST(Memcheck, StartPlayAndCloseOnTheDumpOutputLeakNothingAndTouchNoBadMemory)
{
    XvfbServer server;
    ASSERT_FALSE(server.display().isEmpty());
    XClient x(server.display());
    ASSERT_TRUE(x.connected());

    MemcheckRun run(server.display(), { QStringLiteral("--output"), QStringLiteral("dump") });
    ASSERT_TRUE(run.started()) << "valgrind did not start; install the valgrind package";
    const auto window = x.findWindow(MainCaption, StartTimeout);
    ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString();
    playSome(x, *window);
    x.requestClose(*window);
    expectNoLeakOfOurOwn(run);
    // Read after the exit, so that everything the program wrote is there.
    const QString sent = run.standardOutput();
    // The first message must be a program change on the first channel, to program 1 counted from
    // 0.
    EXPECT_TRUE(sent.startsWith(QStringLiteral("C0 01 00 00\n"))) << sent.toStdString();
    // 3C is note 60: a note-on at full velocity 7F, then its note-off.
    EXPECT_TRUE(sent.contains(QStringLiteral("90 3C 7F 00"))
        && sent.contains(QStringLiteral("80 3C 00 00")))
        << "Z did not play: " << sent.toStdString();
}

TEST(Memcheck, StartPlayAndCloseWithTheSynthesizerOnPulseAudioLeakNothingAndTouchNoBadMemory)
{
    // Declared before the run, so the server outlives the program that plays on it.
    PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << "pulseaudio (package pulseaudio) did not start";
    XvfbServer server;
    ASSERT_FALSE(server.display().isEmpty());
    XClient x(server.display());
    ASSERT_TRUE(x.connected());

    // No arguments choose the synthesizer; the extra entry leads the program to this test's
    // server.
    MemcheckRun run(server.display(), {}, { pulse.environmentEntry() });
    ASSERT_TRUE(run.started()) << "valgrind did not start; install the valgrind package";
    const auto window = x.findWindow(MainCaption, StartTimeout);
    ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString();
    // The main window is already up, so no further time is allowed for a window with this caption.
    EXPECT_FALSE(x.findWindow(QStringLiteral("BELUTA"), std::chrono::milliseconds(0)))
        << "the synthesizer did not open on PulseAudio";
    playSome(x, *window);
    x.requestClose(*window);
    expectNoLeakOfOurOwn(run);
}

} // namespace
