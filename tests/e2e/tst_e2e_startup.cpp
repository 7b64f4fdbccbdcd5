/*
 * Starts the program as a child process and checks it from outside: the windows it shows, the
 * lines it prints and the code it exits with. Tests that look at windows start an X server,
 * connect a client to it and launch the program on it, in that order, since the later steps take
 * the display name from the server; the locals go away in reverse, the program first. Command-line
 * tests run the program without a display and look at the finished run. The JACK tests add a
 * private server and pass its name in the program's environment.
 */
#include "e2e/x_session.h"
#include "private_jack.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <jack/jack.h>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

// findWindow compares whole titles, so the box and the main window are told apart as long as this
// text differs from MainCaption.
const QString BoxTitle = QStringLiteral("BELUTA");

TEST(EndToEndStartup, DumpOutputPrintsTheFirstProgramChangeAndTheWindowAppears)
{
    XvfbServer server;
    // Stops here when Xvfb gave no display number: Xlib takes an empty name as a request for the
    // DISPLAY variable, and the client would land on another server.
    ASSERT_FALSE(server.display().isEmpty());
    XClient x(server.display());
    ASSERT_TRUE(x.connected());

    AppProcess app(server.display(), { QStringLiteral("--output"), QStringLiteral("dump") });
    auto window = x.findWindow(MainCaption);
    ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString();
    // waitForLines returns everything printed so far, not just the lines waited for, so a second
    // message sent by now fails the comparison too. C0 is MIDI's program change on the first
    // channel, and 01 is the program.
    EXPECT_EQ(app.waitForLines(1), QStringList { QStringLiteral("C0 01 00 00") });

    const auto size = x.geometry(*window);
    // The test starts no window manager, so the numbers are the window's own size with no frame
    // around it.
    EXPECT_EQ(size.width, 402);
    EXPECT_EQ(size.height, 297);

    x.requestClose(*window);
    // waitForExit gives no value after a timeout or a crash, and an empty optional is not equal to
    // 0, so this demands a normal exit.
    EXPECT_EQ(app.waitForExit(5000ms), 0);
}

// The dump output needs neither the synthesizer, the sound servers and the external ports, nor
// an image plugin for the window's pictures: none of their libraries is mapped once it shows.
TEST(EndToEndStartup, DumpOutputShowsItsWindowWithoutAudioLibrariesOrImagePlugins)
{
    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    AppProcess app(server.display(), { QStringLiteral("--output"), QStringLiteral("dump") });
    ASSERT_TRUE(x.findWindow(MainCaption));
    // Waits for the output's first line as well as the window: the output is open by then, and a
    // library loaded for it would already be mapped.
    ASSERT_EQ(app.waitForLines(1).size(), 1);

    // The maps file lists mapped files by path, so libraries loaded at run time show up as well as
    // those linked in.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(app.process().processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QString mapped = QString::fromLocal8Bit(maps.readAll());
    // Proves that the listing is that of the running Qt program. With an empty or early one the
    // checks below would pass without having tested anything.
    ASSERT_TRUE(mapped.contains(QStringLiteral("libQt6Widgets"))) << "maps read too early";
    // The names carry no version, so "libjack" also finds "libjack.so.0". The last entry is the
    // folder of Qt's image plugins and finds whichever of them is loaded.
    for (const char* library : { "libfluidsynth", "libpulse", "libjack", "libasound", "libSDL2",
             "librtmidi", "libbeluta_outputs", "/imageformats/" }) {
        EXPECT_FALSE(mapped.contains(QString::fromLatin1(library))) << library;
    }
}

// Qt's own options reach Qt: the instance name (-name) is the windows' WM_CLASS.
TEST(EndToEndStartup, QtsOwnOptionsAreAcceptedAndReachQt)
{
    // Declared before the program, so the folder with the style sheet is removed after the program
    // has ended.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString styleSheet = dir.filePath(QStringLiteral("beluta.qss"));
    QFile sheet(styleSheet);
    ASSERT_TRUE(sheet.open(QIODevice::WriteOnly));
    sheet.write("QScrollBar { background: #808080; }\n");
    // Closing writes out QFile's buffer. The program could otherwise find an empty sheet.
    sheet.close();
    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    // Qt's options with one dash stand before and between the program's own with two. The
    // --reverse at the end follows the value of -name, so it is an option of its own and not part
    // of that value.
    AppProcess app(server.display(),
        { QStringLiteral("-style"), QStringLiteral("Fusion"), QStringLiteral("-stylesheet"),
            styleSheet, QStringLiteral("--output"), QStringLiteral("dump"), QStringLiteral("-name"),
            QStringLiteral("beluta-options-test"), QStringLiteral("--reverse") });
    const auto window = x.findWindow(MainCaption);
    ASSERT_TRUE(window) << app.errorText().toStdString();
    EXPECT_EQ(app.waitForLines(1), QStringList { QStringLiteral("C0 01 00 00") });
    EXPECT_EQ(x.instanceName(*window), QStringLiteral("beluta-options-test"));
    x.requestClose(*window);
    EXPECT_EQ(app.waitForExit(5000ms), 0) << app.errorText().toStdString();
}

// A private JACK server with jack_midi_dump's port "midi-monitor:input" waiting on it.
class EndToEndJack : public ::testing::Test
{
protected:
    // The members start the server and the monitor in their constructors, where a fatal assertion
    // cannot end the test. Here it can: GoogleTest skips the test body once SetUp has failed.
    void SetUp() override
    {
        ASSERT_TRUE(jack.running()) << jack.log().toStdString();
        ASSERT_TRUE(monitor.started()) << jack.log().toStdString();
    }

    JackServer jack;
    // The monitor is a client of jack, so it is declared after it: it starts once the server
    // answers and is stopped before the server is.
    JackMidiMonitor monitor { jack };
};

TEST_F(EndToEndJack, JackOutputDeliversTheFirstProgramChangeToAJackMidiReceiver)
{

    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    // The receiver is asked for by its client name alone; the port behind it is
    // "midi-monitor:input".
    AppProcess app(server.display(),
        { QStringLiteral("--output"), QStringLiteral("jack:midi-monitor") },
        { jack.environmentEntry() });
    auto window = x.findWindow(MainCaption);
    ASSERT_TRUE(window) << app.errorText().toStdString();

    // The monitor prints its bytes in lower case, unlike the dump output.
    EXPECT_TRUE(monitor.waitFor("c0 01")) << monitor.received().toStdString();
    // A box about a failed output comes before the main window, so with the window found there is
    // no need to wait for one here.
    EXPECT_FALSE(x.findWindow(BoxTitle, 0ms));

    x.requestClose(*window);
    EXPECT_EQ(app.waitForExit(5000ms), 0);
}

struct UnopenableOutput {
    // Becomes the end of the test's name through the lambda given to the suite, so it has to be
    // unique there and made of letters, digits and underscores, as GoogleTest demands.
    const char* name;
    QStringList arguments;
    const char* diagnostic; ///< part of what standard error must say
    // Set after the entry that the test itself adds, so an entry for the same variable replaces
    // it.
    QStringList environment = {};
};

class FailedOpen : public ::testing::TestWithParam<UnopenableOutput>
{
};

TEST_P(FailedOpen, ShowsTheBoxBeforeTheMainWindowAndCarriesOnOnceItIsDismissed)
{
    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    // Points libjack at a server name that does not exist, so a JACK server running on the
    // developer's desktop cannot make the output open after all.
    AppProcess app(server.display(), GetParam().arguments,
        QStringList { QStringLiteral("JACK_DEFAULT_SERVER=beluta-test-no-such-server") }
            + GetParam().environment);

    auto box = x.findWindow(BoxTitle);
    ASSERT_TRUE(box) << "windows: " << x.windowTitles().join(", ").toStdString() << "\n"
                     << app.errorText().toStdString();
    // That something does not appear takes time to show, so this watches for 300 ms instead of
    // taking one look.
    EXPECT_FALSE(x.findWindow(MainCaption, 300ms)) << "the main window waits for the box";
    EXPECT_TRUE(app.errorText().contains(QLatin1String(GetParam().diagnostic)))
        << app.errorText().toStdString();
    // The libraries' own lines go with the probe that made them, not onto standard error.
    for (const QString& line : app.errorText().split(QLatin1Char('\n'))) {
        EXPECT_FALSE(line.startsWith(QStringLiteral("ALSA lib"))) << line.toStdString();
    }

    auto window = x.dismissBox(*box);
    ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString();
    // Gives a second box time to come up, so that the look below means something.
    Pause(200ms);
    EXPECT_FALSE(x.findWindow(BoxTitle, 0ms)) << "no further box";
    EXPECT_TRUE(app.outputLines().isEmpty());

    x.requestClose(*window);
    // A box at shutdown would show in one of two ways: a program held up by it gives no exit code
    // here, and the box is still on the screen for the next check.
    EXPECT_EQ(app.waitForExit(5000ms), 0) << app.errorText().toStdString();
    EXPECT_FALSE(x.findWindow(BoxTitle, 0ms)) << "no box at shutdown";
}

// Each case fails at a different point. The first names a port while its server is missing, and
// the second a file that does not exist, whose path must come back in the message. The third has
// no arguments and so takes the default output, while its environment sends PulseAudio and ALSA to
// names that lead nowhere.
INSTANTIATE_TEST_SUITE_P(Outputs, FailedOpen,
    ::testing::Values(
        UnopenableOutput { "JackPortWithoutServer",
            { QStringLiteral("--output"), QStringLiteral("jack:nothing-here") }, "JACK" },
        UnopenableOutput { "MissingSoundFont",
            { QStringLiteral("--soundfont"), QStringLiteral("/nonexistent/piano.sf2") },
            "/nonexistent/piano.sf2" },
        // Every audio driver in turn, SDL's ALSA probe last.
        UnopenableOutput { "NoSoundServerNorSoundCard", {}, "no audio output could be opened",
            { QStringLiteral("PULSE_SERVER=unix:/nonexistent/beluta-test-pulse"),
                QStringLiteral("ALSA_CARD=beluta-test-no-such-card") } }),
    [](const auto& info) { return std::string(info.param.name); });

struct CommandLineCase {
    const char* name;
    QStringList arguments;
    int exitCode;
    const char* printed; ///< part of standard output (exit 0) or standard error (otherwise)
};

class CommandLineWithoutDisplay : public ::testing::TestWithParam<CommandLineCase>
{
};

TEST_P(CommandLineWithoutDisplay, AnswersAndExitsBeforeAnyWindowIsNeeded)
{
    const CommandLineCase& c = GetParam();
    const ProgramRun run = RunWithoutDisplay(c.arguments);
    // The exit code is empty when the program crashed or had to be killed after the timeout. It is
    // dereferenced below, so this has to be a fatal check.
    ASSERT_TRUE(run.exitCode) << run.standardError.toStdString();
    EXPECT_EQ(*run.exitCode, c.exitCode) << run.standardError.toStdString();
    const QString& text = c.exitCode == 0 ? run.standardOutput : run.standardError;
    EXPECT_TRUE(text.contains(QString::fromUtf8(c.printed))) << text.toStdString();
    // An error leaves standard output empty, so a caller that reads the answer from there cannot
    // take a diagnostic for it.
    if (c.exitCode != 0) {
        EXPECT_TRUE(run.standardOutput.isEmpty()) << run.standardOutput.toStdString();
        EXPECT_TRUE(run.standardError.startsWith(QStringLiteral("beluta: ")));
    }
}

// Exit code 2 stands for a command line that is refused, whereas a display that cannot be opened
// gives 1, as the WithoutDisplay tests check. The Version case joins two literals, so
// BELUTA_VERSION has to be a string literal. ListOutputs counts on a machine where the program
// finds ALSA unavailable.
INSTANTIATE_TEST_SUITE_P(Arguments, CommandLineWithoutDisplay,
    ::testing::Values(
        CommandLineCase { "Help", { QStringLiteral("--help") }, 0, "--output <KIND>" },
        CommandLineCase { "Version", { QStringLiteral("--version") }, 0, "beluta " BELUTA_VERSION },
        CommandLineCase { "HelpAll", { QStringLiteral("--help-all") }, 0, "-stylesheet <file>" },
        CommandLineCase { "QtOptionWithoutItsValue",
            { QStringLiteral("--output"), QStringLiteral("dump"), QStringLiteral("-style") }, 2,
            "Missing value after '-style'" },
        CommandLineCase { "ListOutputs", { QStringLiteral("--list-outputs") }, 0,
            "ALSA ports: none (ALSA unavailable" },
        CommandLineCase { "UnknownKind", { QStringLiteral("--output"), QStringLiteral("midi") }, 2,
            "unknown output \"midi\"" },
        CommandLineCase {
            "SynthWithPort", { QStringLiteral("--output=synth:x") }, 2, "takes no port name" },
        CommandLineCase { "EmptyJackPort", { QStringLiteral("--output"), QStringLiteral("jack:") },
            2, "empty port" },
        CommandLineCase {
            "UnknownOption", { QStringLiteral("--loud") }, 2, "Unknown option 'loud'" },
        CommandLineCase { "UnknownAudioDriver",
            { QStringLiteral("--audio-driver"), QStringLiteral("oss") }, 2,
            "unknown audio driver \"oss\"" },
        CommandLineCase { "MissingValue", { QStringLiteral("--soundfont") }, 2, "Missing value" },
        CommandLineCase {
            "StrayArgument", { QStringLiteral("piano") }, 2, "unexpected argument \"piano\"" }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEndJack, ListOutputsNamesTheMidiPortsOfARunningJackServer)
{

    const ProgramRun run
        = RunWithoutDisplay({ QStringLiteral("--list-outputs") }, { jack.environmentEntry() });
    EXPECT_EQ(run.exitCode, 0);
    // The port has to follow its heading directly, indented by two spaces, so the monitor's port
    // must be the first one listed.
    EXPECT_TRUE(run.standardOutput.contains(QStringLiteral("JACK ports:\n  midi-monitor:input")))
        << run.standardOutput.toStdString();
    EXPECT_EQ(run.standardError, QString());
}

// A server stopped with SIGSTOP keeps its sockets and answers nothing: libjack waits on it
// without a time limit.
class PausedJackServer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Makes sure the server runs before it is paused: a server that is gone refuses a
        // connection at once, which is a different failure from one that keeps silent.
        ASSERT_TRUE(jack.running()) << "jackd (package jackd2) did not start";
        jack.pause();
    }
    // GoogleTest calls this after a failed assertion too. A stopped process does not act on
    // SIGTERM until it is continued, so the server must run again before it is shut down.
    void TearDown() override { jack.resume(); }

    beluta::testing::PrivateJack jack { "paused-startup" };
};

TEST_F(PausedJackServer, ListOutputsGivesUpOnItWithinSecondsAndSaysSo)
{
    const ProgramRun run
        = RunWithoutDisplay({ QStringLiteral("--list-outputs") }, { jack.environmentEntry() });
    // RunWithoutDisplay kills a program that outlasts its timeout and leaves the exit code empty,
    // so a program that hangs on the server shows here.
    ASSERT_TRUE(run.exitCode) << "--list-outputs waited for the paused server";
    EXPECT_EQ(*run.exitCode, 0);
    EXPECT_TRUE(run.standardOutput.contains(
        QStringLiteral("JACK ports: none (JACK unavailable: the JACK server did not answer")))
        << run.standardOutput.toStdString();
}

TEST_F(PausedJackServer, JackOutputShowsTheFailureBoxWithinSecondsThenTheWindowPlays)
{
    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    // The port's opening thread stays blocked on the stopped server until the program ends; a
    // sanitized build's leak check, which stops every thread to scan it, crashed on it now and
    // then at exit. This test is about the box and the window, not about leaks.
    AppProcess app(server.display(), { QStringLiteral("--output"), QStringLiteral("jack") },
        { jack.environmentEntry(), QStringLiteral("ASAN_OPTIONS=detect_leaks=0") });
    // The program itself waits for the server before it gives up, and this limit has to be longer
    // than that wait.
    const auto box = x.findWindow(BoxTitle, 12000ms);
    ASSERT_TRUE(box) << "windows: " << x.windowTitles().join(", ").toStdString() << "\n"
                     << app.errorText().toStdString();
    EXPECT_TRUE(app.errorText().contains(QStringLiteral("JACK server did not answer")))
        << app.errorText().toStdString();

    const auto window = x.dismissBox(*box);
    ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString();
    x.requestClose(*window);
    // The server is still paused at this point, as TearDown resumes it later, so the program must
    // be able to end while its opening thread is blocked.
    EXPECT_EQ(app.waitForExit(5000ms), 0) << app.errorText().toStdString();
}

struct MissingDisplay {
    const char* name;
    QStringList environment;
    const char* named; ///< how standard error names the display
    // The default is a control character that no message is expected to hold, so a case with
    // nothing to exclude passes. Leaving it blank would not do, because contains() finds an empty
    // text in every string.
    const char* notNamed = "\x01"; ///< what it must not say
    QStringList arguments = {}; ///< more arguments, after --output dump
};

// GoogleTest finds this by the type's namespace and uses it when it prints a parameter. Without it
// the struct would appear as raw bytes with pointers that change from run to run.
void PrintTo(const MissingDisplay& display, std::ostream* out)
{
    *out << display.name;
}

class WithoutDisplay : public ::testing::TestWithParam<MissingDisplay>
{
};

TEST_P(WithoutDisplay, OneLineNamesTheDisplayThatCouldNotBeOpenedAndHowToRunTheProgram)
{
    const ProgramRun run = RunWithoutDisplay(
        QStringList { QStringLiteral("--output"), QStringLiteral("dump") } + GetParam().arguments,
        GetParam().environment);
    // Qt aborts by default when it cannot start a platform plugin. Such an end by signal leaves
    // the exit code empty, hence the word "crashed".
    ASSERT_TRUE(run.exitCode) << "crashed: " << run.standardError.toStdString();
    EXPECT_EQ(*run.exitCode, 1) << run.standardError.toStdString();
    // The newline that ends the message leaves an empty last part. With empty parts skipped, one
    // line counts as 1.
    const QStringList lines = run.standardError.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << run.standardError.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("beluta: "))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QLatin1String(GetParam().named))) << lines[0].toStdString();
    EXPECT_FALSE(lines[0].contains(QLatin1String(GetParam().notNamed))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral("DISPLAY=:0 beluta"))) << lines[0].toStdString();
    EXPECT_TRUE(run.standardOutput.isEmpty()) << run.standardOutput.toStdString();
}

// RunWithoutDisplay first removes the display variables, then sets those of the case. In
// DisplayNamedOnTheCommandLine the environment says :4094 and the -display option :4093. The
// message must hold ":4093" and must not hold ":4094", which shows that the option wins.
INSTANTIATE_TEST_SUITE_P(Displays, WithoutDisplay,
    ::testing::Values(MissingDisplay { "DisplayNotSet", {}, "DISPLAY is not set" },
        // No X server listens on a display number this high.
        MissingDisplay { "NoServerOnTheDisplay", { QStringLiteral("DISPLAY=:4093") }, "\":4093\"" },
        MissingDisplay { "DisplayNamedOnTheCommandLine", { QStringLiteral("DISPLAY=:4094") },
            "\":4093\"", ":4094", { QStringLiteral("-display"), QStringLiteral(":4093") } },
        // The compositor's socket is looked for in the runtime folder.
        MissingDisplay { "WaylandWithoutCompositor",
            { QStringLiteral("QT_QPA_PLATFORM=wayland"),
                QStringLiteral("XDG_RUNTIME_DIR=/nonexistent/beluta-test-runtime") },
            "Qt platform \"wayland\": no Wayland compositor", "DISPLAY is not set" },
        MissingDisplay { "NoSuchPlatform", { QStringLiteral("QT_QPA_PLATFORM=beluta-test-none") },
            "Qt platform \"beluta-test-none\"", "DISPLAY is not set" }),
    [](const auto& info) { return std::string(info.param.name); });

/// Every client that registers with a JACK server while this lives, as a patchbay sees them.
class ClientRegistrations
{
public:
    // JackServerName makes libjack read the argument after the status pointer as the server's
    // name, and JackNoStartServer keeps it from launching a server when none has that name. The
    // client is null on failure, which connected() reports.
    explicit ClientRegistrations(const QString& server)
        : client_(jack_client_open("registrations",
            static_cast<jack_options_t>(JackNoStartServer | JackServerName), nullptr,
            server.toLocal8Bit().constData()))
    {
        if (client_ != nullptr) {
            // JACK wants callbacks set while the client is inactive, so this comes before the
            // activation.
            jack_set_client_registration_callback(client_, &ClientRegistrations::heard, this);
            jack_activate(client_);
        }
    }
    ~ClientRegistrations()
    {
        if (client_ != nullptr) {
            // Ends the callbacks while the mutex and the list they use still exist, as members are
            // destroyed after this body.
            jack_client_close(client_);
        }
    }
    // JACK holds this object's address for the callback, and the client must be closed once, so a
    // copy would be wrong on both counts.
    ClientRegistrations(const ClientRegistrations&) = delete;
    ClientRegistrations& operator=(const ClientRegistrations&) = delete;

    bool connected() const { return client_ != nullptr; }
    /// The names of the clients that registered, in order.
    QStringList names()
    {
        // heard() adds names on a thread of libjack, so the list is copied under the lock.
        QMutexLocker lock(&mutex_);
        return names_;
    }
    /// The ports of client now.
    QStringList ports(const QString& client)
    {
        QStringList found;
        // jack_get_ports takes a regular expression. Escaping makes the name literal, and the
        // anchor and the colon make it whole: "^BELUTA:" finds "BELUTA:MIDI out" but not
        // "BELUTA-01:MIDI out".
        const QByteArray pattern = "^" + QRegularExpression::escape(client).toLocal8Bit() + ":";
        if (const char** ports = jack_get_ports(client_, pattern.constData(), nullptr, 0)) {
            for (const char** port = ports; *port != nullptr; ++port) {
                found << QString::fromLocal8Bit(*port);
            }
            // The list belongs to the caller and has to be given back through JACK's own function.
            jack_free(ports);
        }
        return found;
    }

private:
    static void heard(const char* name, int registered, void* self)
    {
        auto* registrations = static_cast<ClientRegistrations*>(self);
        // A client that leaves is not taken out of the list, so one that came and went between two
        // looks still shows in names().
        if (registered != 0) {
            QMutexLocker lock(&registrations->mutex_);
            registrations->names_ << QString::fromLocal8Bit(name);
        }
    }

    jack_client_t* client_;
    QMutex mutex_;
    QStringList names_;
};

TEST_F(EndToEndJack, EachJackOutputIsOneClientWithItsPortAndNoOtherClientComesAndGoes)
{
    // Joins before either program starts, so it hears both of them register.
    ClientRegistrations patchbay(jack.name());
    ASSERT_TRUE(patchbay.connected());
    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());

    AppProcess first(server.display(), { QStringLiteral("--output"), QStringLiteral("jack") },
        { jack.environmentEntry() });
    // The second program starts after the first has its window. The first has therefore taken the
    // plain name, and JACK gives the second one the suffix -01.
    ASSERT_TRUE(x.findWindow(MainCaption, 10000ms)) << first.errorText().toStdString();
    AppProcess second(server.display(), { QStringLiteral("--output"), QStringLiteral("jack") },
        { jack.environmentEntry() });
    QElapsedTimer timer;
    timer.start();
    // findWindow stops at the first match and cannot tell one main window from two, so the titles
    // are counted.
    while (x.windowTitles().count(MainCaption) < 2 && timer.elapsed() < 10000) {
        Pause(20ms);
    }
    ASSERT_EQ(x.windowTitles().count(MainCaption), 2) << second.errorText().toStdString();

    // The server tells its clients of others asynchronously.
    timer.restart();
    while (!patchbay.names().contains(QStringLiteral("BELUTA-01")) && timer.elapsed() < 5000) {
        Pause(20ms);
    }
    // Compares the whole list: a client opened just for a probe would add an entry, even if it had
    // gone again by now.
    EXPECT_EQ(patchbay.names().join(", ").toStdString(), "BELUTA, BELUTA-01");
    EXPECT_EQ(patchbay.ports(QStringLiteral("BELUTA")).join(", ").toStdString(), "BELUTA:MIDI out");
    EXPECT_EQ(
        patchbay.ports(QStringLiteral("BELUTA-01")).join(", ").toStdString(), "BELUTA-01:MIDI out");
}

} // namespace
