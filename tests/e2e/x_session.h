#pragma once

// End-to-end test support: a private Xvfb server, the real program in it, and XTEST input.

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace beluta::e2e
{

/// The main window's caption, by which the tests find it.
inline const QString MainCaption = QStringLiteral("ぽるてー  ver.0.5");

/// A private Xvfb server on a display number of its own choosing; stopped on destruction.
class XvfbServer
{
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    /// ":N", or empty when the server did not start.
    const QString& display() const { return display_; }
    /// Ends the server at once, as a crash would: its clients lose their connection.
    void kill();
    /// Stops the server with SIGSTOP, as a hung display behaves: its clients' connections stay
    /// open and nothing answers. resume() continues it; the destructor does too.
    void stop();
    void resume();

private:
    QProcess process_;
    QString display_;
};

/// A client connection to an X display, with the few requests the tests need.
class XClient
{
public:
    explicit XClient(const QString& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const { return display_ != nullptr; }

    /// The first viewable window whose WM_NAME (or _NET_WM_NAME) is exactly title.
    std::optional<unsigned long> findWindow(
        const QString& title, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    /// The instance name of the window's WM_CLASS.
    QString instanceName(unsigned long window);
    /// All viewable top-level windows' titles, for diagnostics.
    QStringList windowTitles();

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    /// The window's size and its position on the root window.
    Geometry geometry(unsigned long window);
    /// WM_NORMAL_HINTS min and max size, if the window sets them.
    std::optional<std::pair<Geometry, Geometry>> sizeLimits(unsigned long window);

    /// The id of the default visual of the display's default screen.
    unsigned long defaultVisual();
    /// The colour of one pixel of the root window as 0xRRGGBB.
    std::uint32_t rootPixel(int x, int y);
    /// Writes a PNG of the whole screen (needs ImageMagick's import).
    bool screenshot(const QString& path);

    /// XTEST key events by X keycode (evdev code + 8).
    void keyDown(unsigned keycode);
    void keyUp(unsigned keycode);
    void keyTap(unsigned keycode);
    /// The X keycode of a key symbol name such as "z", "Tab" or "space".
    unsigned keycode(const char* keysymName);

    /// XTEST pointer events: move to root coordinates, press and release a button (1 to 3).
    void pointerMove(int x, int y);
    void buttonDown(unsigned button);
    void buttonUp(unsigned button);

    /// Gives a window the keyboard focus.
    void focus(unsigned long window);
    /// Asks a window to close, as its close button does (WM_DELETE_WINDOW).
    void requestClose(unsigned long window);
    /// Answers a message box with Return, as its user does; the main window that then shows.
    std::optional<unsigned long> dismissBox(unsigned long box);
    /// Makes a plain window of another client, for focus tests; returns its id.
    unsigned long createWindow(const QString& title, int x, int y, int width, int height);
    void destroyWindow(unsigned long window);

    void sync();
    /// Holds every other client's requests until ungrabServer(), while this client's requests
    /// and XTEST input go on and events still reach the other clients: what they ask of the
    /// server afterwards sees everything done meanwhile.
    void grabServer();
    void ungrabServer();

private:
    _XDisplay* display_ = nullptr;
};

/// The real program, started in the given X display with extra arguments.
class AppProcess
{
public:
    /// standardOutputFile, when given, receives standard output instead of this object;
    /// program, when given, is started instead of the program under test.
    AppProcess(const QString& display, const QStringList& arguments,
        const QStringList& extraEnvironment = {}, const QString& standardOutputFile = {},
        const QString& program = {});
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    /// Waits until standard output holds at least count lines; returns them all.
    QStringList waitForLines(
        int count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    /// Everything printed so far on standard output and standard error.
    QStringList outputLines();
    QString errorText();
    /// Waits until standard error holds text; returns all of it, with or without.
    QString waitForError(
        const QString& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    /// Waits for the process to end; returns its exit code, or nothing on time-out or crash.
    std::optional<int> waitForExit(
        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    QProcess& process() { return process_; }
    /// The backtraces of the running program's threads, from gdb, for the message of a test
    /// that found it stuck; empty when gdb cannot tell.
    QString threadStacks();

private:
    QProcess process_;
    QByteArray out_;
    QByteArray err_;
    void drain();
};

/// A private JACK server with the dummy driver, under a server name of its own; clients reach it
/// with JACK_DEFAULT_SERVER=name(). Stopped on destruction.
class JackServer
{
public:
    /// playbackPorts: the dummy driver's playback ports, none for a server nothing is heard on.
    explicit JackServer(int sampleRate = 48000, int periodFrames = 256, int playbackPorts = 2);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    /// True once the server answers jack_lsp.
    bool running() const { return running_; }
    /// Ends the server at once, as a crash would.
    void kill();
    /// Stops the server in its tracks (SIGSTOP), as a debugger or an overloaded machine would,
    /// and lets it go on (SIGCONT).
    void pause();
    void resume();
    /// Starts the server (again) under the same name, at another sample rate if given; true
    /// once it answers.
    bool start(std::optional<int> sampleRate = std::nullopt);
    const QString& name() const { return name_; }
    /// "JACK_DEFAULT_SERVER=name", for a client's environment.
    QString environmentEntry() const;
    /// The server's ports as jack_lsp lists them.
    QStringList ports();
    /// Starts a JACK client program on this server and waits until it offers port; a client the
    /// server refused (seen on loaded machines) is started again, up to three times.
    bool startClient(QProcess& client, const QString& program, const QStringList& arguments,
        const QString& port);
    /// What the server printed so far, and how it ended if it did.
    QString log();
    /// Waits until a port of that exact name exists.
    bool waitForPort(
        const QString& port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    QProcess process_;
    QTemporaryFile logFile_;
    QString name_;
    int sampleRate_;
    int periodFrames_;
    int playbackPorts_;
    bool running_ = false;
};

/// jack_midi_dump on a JackServer, its port "midi-monitor:input" waiting for a sender; what it
/// prints is kept. Ended on destruction.
class JackMidiMonitor
{
public:
    explicit JackMidiMonitor(JackServer& jack);
    ~JackMidiMonitor();
    JackMidiMonitor(const JackMidiMonitor&) = delete;
    JackMidiMonitor& operator=(const JackMidiMonitor&) = delete;

    /// True once the port is on the server.
    bool started() const { return started_; }
    /// Waits until the monitor has printed text (e.g. "90 3c 7f").
    bool waitFor(
        const QByteArray& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// All the monitor has printed so far.
    const QByteArray& received() const { return received_; }

private:
    QProcess process_;
    QByteArray received_;
    bool started_ = false;
};

/// A private PulseAudio server with one null sink named "null", in a runtime folder of its own;
/// clients reach it with PULSE_SERVER=socket(). Stopped on destruction.
class PulseServer
{
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool running() const { return running_; }
    /// Ends the server at once, as a crash would; its socket stays where it was.
    void kill();
    /// Stops the server in its tracks (SIGSTOP) and lets it go on (SIGCONT).
    void pause();
    void resume();
    /// Starts the server (again) on the same socket; true once it answers.
    bool start();
    /// "unix:PATH" of the server's socket.
    QString socket() const;
    /// "PULSE_SERVER=unix:PATH", for a client's environment.
    QString environmentEntry() const;

private:
    QProcess process_;
    QString runtimeDir_;
    bool running_ = false;
};

/// A private PipeWire server with its session manager and its PulseAudio server, in a runtime
/// folder and a D-Bus session of its own, with one null sink named "null" as the default sink:
/// the sound server of current desktops. Clients reach it with PULSE_SERVER=socket().
class PipeWireServer
{
public:
    PipeWireServer();
    ~PipeWireServer();
    PipeWireServer(const PipeWireServer&) = delete;
    PipeWireServer& operator=(const PipeWireServer&) = delete;

    bool running() const { return running_; }
    /// Ends the daemon at once, as a crash would; its session manager and PulseAudio server
    /// end with it.
    void kill();
    /// Starts the daemon, its session manager and PulseAudio server (again), with the null sinks
    /// "null" (the default) and "reference", its graph at sampleRate if given (48 kHz
    /// otherwise); true once they answer.
    bool start(std::optional<int> sampleRate = std::nullopt);
    /// Sends the daemon a signal (SIGSTOP, SIGCONT).
    void signalDaemon(int signal);
    QString socket() const;
    QString environmentEntry() const;
    /// "PIPEWIRE_RUNTIME_DIR=DIR", for a native client's environment.
    QString nativeEntry() const;
    QString runtimeDir() const { return runtimeDir_; }

private:
    bool pactl(const QStringList& arguments);
    QProcess bus_, pipewire_, sessionManager_, pulse_;
    QString runtimeDir_;
    bool running_ = false;
};

/// What a listener hears from a sound server's null sink: its monitor, recorded with parec as
/// 44.1 kHz mono floats from construction on.
class MonitorRecording
{
public:
    explicit MonitorRecording(const QString& serverEntry);
    /// What PipeWire's sink plays, recorded natively (pw-record) as mono floats at rate.
    MonitorRecording(const QString& nativeEntry, const QString& sink, int rate);
    ~MonitorRecording();
    MonitorRecording(const MonitorRecording&) = delete;
    MonitorRecording& operator=(const MonitorRecording&) = delete;

    bool started() const { return started_; }
    int rate() const { return rate_; }
    /// Reads until the recording holds the given time, or the deadline passes; returns it and
    /// starts the next take where it ends.
    std::vector<float> take(double seconds, std::chrono::milliseconds deadline);

private:
    QProcess rec_;
    QByteArray raw_;
    QTemporaryDir dir_; ///< a native recording goes to a file here, never into a pipe
    QFile file_;
    int rate_ = 44100;
    bool started_ = false;
};

/// A busy loop on every core for as long as it lives: the load a shared machine or a build in
/// the background puts on an audio thread.
class BusyCores
{
public:
    BusyCores();
    ~BusyCores();
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop_ { false };
    std::vector<std::thread> threads_;
};

/// A process environment: the test's own with entries ("NAME=value") added and names removed.
QProcessEnvironment MakeEnvironment(
    const QStringList& extraEnvironment, const QStringList& removed = {});

/// What a program printed and how it ended.
struct ProgramRun {
    std::optional<int> exitCode; ///< empty on crash or time-out
    QString standardOutput;
    QString standardError;
};

/// Runs the program under test to its end with no X display at all.
ProgramRun RunWithoutDisplay(const QStringList& arguments, const QStringList& extraEnvironment = {},
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

/// Path of the program under test.
QString ProgramPath();

/// Polls done() until it holds or timeout passes, letting Qt's events run; true when it held.
bool PollUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done);

/// Ends a process: SIGTERM, then SIGKILL if it has not ended within 4 s.
void StopProcess(QProcess& process);
/// Sends a signal to the process while it runs, never to the whole process group (what kill()
/// does with the 0 of a process that has gone); a SIGSTOP returns once every thread has stopped.
void SignalProcess(QProcess& process, int number);

/// Pauses for the given time while letting the process objects collect output.
void Pause(std::chrono::milliseconds time);

} // namespace beluta::e2e
