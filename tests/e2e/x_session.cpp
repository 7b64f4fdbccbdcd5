/*
 * Provides the surroundings of the end-to-end tests: private X, JACK, PulseAudio and PipeWire
 * servers run as child processes, an X client that finds windows and injects input, recorders of
 * what a sink plays, and wrappers that run the program under test. A server is started first and
 * waited for until it answers; its environmentEntry() then goes through MakeEnvironment() into the
 * processes that are to use it. Most waits go through PollUntil(), which keeps Qt's events
 * running, so a QCoreApplication has to exist. The servers' destructors let a paused server
 * continue before they ask it to end, because a stopped process does not act on SIGTERM.
 */
#include "x_session.h"

#include "jack_registry.h"

#include <cstring>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace beluta::e2e
{

using namespace std::chrono_literals;

// The condition is tried before the clock is read, so even a timeout of 0 gives it one try. The
// timeout is looked at between tries and does not interrupt a slow one: a condition that runs a
// tool for 3 s can overrun by that much.
bool PollUntil(std::chrono::milliseconds timeout, const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) {
            return false;
        }
        // Lets QProcess objects notice output and the end of their processes; conditions that read
        // state() depend on it.
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
    return true;
}

// Sleeps in slices of 5 ms with events handled in between, so that child processes are still
// attended to during the pause.
void Pause(std::chrono::milliseconds time)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < time.count()) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
}

QString ProgramPath()
{
    return QStringLiteral(BELUTA_PROGRAM);
}

XvfbServer::XvfbServer()
{
    // -displayfd lets the server pick a free display number and tell us which.
    int fds[2];
    // On failure display_ stays empty, which is how a test learns that there is no server.
    if (pipe(fds) != 0) {
        return;
    }
    process_.setProgram(QStringLiteral("Xvfb"));
    // The child inherits the write end under the same number, as pipe() does not mark it
    // close-on-exec, so the number can be passed as an argument.
    process_.setArguments({ QStringLiteral("-displayfd"), QString::number(fds[1]),
        QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"),
        QStringLiteral("-nolisten"), QStringLiteral("tcp") });
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs in the child between fork and exec, where just the write end is needed.
    process_.setChildProcessModifier([fd = fds[0]] { ::close(fd); });
    process_.start();
    ::close(fds[1]);
    QByteArray number;
    char c = 0;
    // Blocks until the server has written its number and a newline, or has ended without doing so.
    // That end of file can come only because the parent closed its own copy of the write end
    // above; otherwise a failed start would hang here. "99" and a newline give the display ":99".
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    ::close(fds[0]);
    if (!number.isEmpty()) {
        display_ = QStringLiteral(":") + QString::fromLatin1(number);
    }
}

// Freezes the server: connections are still accepted by the kernel, but no request is answered
// until resume().
void XvfbServer::stop()
{
    SignalProcess(process_, SIGSTOP);
}

void XvfbServer::resume()
{
    SignalProcess(process_, SIGCONT);
}

// A server left stopped by a test would keep SIGTERM pending and use up the whole 3 s, so it
// continues first.
XvfbServer::~XvfbServer()
{
    resume();
    process_.terminate();
    if (!process_.waitForFinished(3000)) {
        process_.kill();
        process_.waitForFinished(1000);
    }
}

// Ends the server without warning, as a crash would; SIGKILL also works on a stopped process.
void XvfbServer::kill()
{
    process_.kill();
    process_.waitForFinished(3000);
}

namespace
{
// The program's windows come and go while a test looks at them; Xlib's default handler would end
// the test process on the first request about a window that has just vanished.
int IgnoreXErrors(Display*, XErrorEvent*)
{
    // Xlib ignores the value. The failed request still shows in the return value of the call that
    // waited for its reply.
    return 0;
}
} // namespace

// The error handler belongs to the whole process, not to this connection. If the display cannot be
// opened, display_ is null, and the other methods must not be called.
XClient::XClient(const QString& display)
{
    XSetErrorHandler(IgnoreXErrors);
    display_ = XOpenDisplay(display.toLocal8Bit().constData());
}

XClient::~XClient()
{
    if (display_ != nullptr) {
        XCloseDisplay(display_);
    }
}

namespace
{
// Prefers the UTF-8 title that toolkits set and falls back to the older WM_NAME, which is what
// createWindow() sets. The result is empty if the window has neither or has just vanished.
QString windowName(Display* d, Window w)
{
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    QString name;
    // The length of 1024 counts units of 32 bits, so up to 4096 bytes are read. The count returned
    // is in units of the property's format, which for UTF8_STRING is 8 bits, hence bytes.
    if (XGetWindowProperty(
            d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
            == Success
        && data != nullptr) {
        name = QString::fromUtf8(reinterpret_cast<char*>(data), static_cast<qsizetype>(count));
    }
    // Xlib can hand out a buffer for an empty property too, so it is freed whatever the name came
    // to.
    if (data != nullptr) {
        XFree(data);
    }
    if (name.isEmpty()) {
        char* plain = nullptr;
        if (XFetchName(d, w, &plain) && plain != nullptr) {
            name = QString::fromLocal8Bit(plain);
            XFree(plain);
        }
    }
    return name;
}

// The root's children are the programs' top-level windows as long as no window manager puts them
// into frames of its own. They come in stacking order, the lowest first.
std::vector<Window> viewableTopLevels(Display* d)
{
    Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<Window> result;
    if (XQueryTree(d, root, &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            // A window can go between the query and this request; the call then fails and the
            // window is left out.
            if (XGetWindowAttributes(d, children[i], &attributes)
                && attributes.map_state == IsViewable) {
                result.push_back(children[i]);
            }
        }
        if (children != nullptr) {
            XFree(children);
        }
    }
    return result;
}
} // namespace

// Presses Return in the box and takes the main window's appearance as the sign that the program
// went on; no value means that it did not show in time.
std::optional<unsigned long> XClient::dismissBox(unsigned long box)
{
    focus(box);
    keyTap(keycode("Return"));
    return findWindow(MainCaption);
}

// The title must match exactly and the window must be viewable. Of several with the same title,
// the lowest in the stacking order is returned.
std::optional<unsigned long> XClient::findWindow(
    const QString& title, std::chrono::milliseconds timeout)
{
    std::optional<unsigned long> found;
    PollUntil(timeout, [&] {
        for (Window w : viewableTopLevels(display_)) {
            if (windowName(display_, w) == title) {
                found = w;
                return true;
            }
        }
        return false;
    });
    return found;
}

// The first of the two strings in WM_CLASS; empty if the window has no such property.
QString XClient::instanceName(unsigned long window)
{
    XClassHint hint {};
    if (XGetClassHint(display_, window, &hint) == 0) {
        return {};
    }
    QString name = QString::fromLocal8Bit(hint.res_name);
    // Xlib allocates both strings separately, so the class is freed as well although it is not
    // used.
    XFree(hint.res_name);
    XFree(hint.res_class);
    return name;
}

QStringList XClient::windowTitles()
{
    QStringList titles;
    for (Window w : viewableTopLevels(display_)) {
        titles << windowName(display_, w);
    }
    return titles;
}

// The position is that of the client area on the screen, since tests add offsets to it for the
// pointer and for pixels: an origin of 100, 50 and an offset of 381, 100 give 481, 150. The
// attributes' own x and y would be relative to the parent. Everything starts at zero, which is
// what a vanished window returns.
XClient::Geometry XClient::geometry(unsigned long window)
{
    XWindowAttributes attributes {};
    XGetWindowAttributes(display_, window, &attributes);
    Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return { x, y, attributes.width, attributes.height };
}

// The first of the pair is the minimum, the second the maximum, with x and y unused. Both limits
// must be set, else there is no value; a window of fixed size has two equal ones.
std::optional<std::pair<XClient::Geometry, XClient::Geometry>> XClient::sizeLimits(
    unsigned long window)
{
    XSizeHints hints {};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, window, &hints, &supplied) || !(hints.flags & PMinSize)
        || !(hints.flags & PMaxSize)) {
        return std::nullopt;
    }
    return std::pair { Geometry { 0, 0, hints.min_width, hints.min_height },
        Geometry { 0, 0, hints.max_width, hints.max_height } };
}

// The numeric id, which means the same to other clients of the server, unlike the Visual pointer,
// which is valid in this process alone.
unsigned long XClient::defaultVisual()
{
    return XVisualIDFromVisual(DefaultVisual(display_, DefaultScreen(display_)));
}

// Reads from the root window, so the result is what the screen shows at that point, whichever
// window drew it.
std::uint32_t XClient::rootPixel(int x, int y)
{
    XImage* image
        = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
        // Cannot be mistaken for a colour, as real pixels are cut to 24 bits below. A point
        // outside the screen ends here.
        return 0xFFFFFFFFu;
    }
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return static_cast<std::uint32_t>(pixel & 0xFFFFFFu);
}

// Leaves the work to ImageMagick's import tool. False if the tool is missing, fails or takes
// longer than 10 s.
bool XClient::screenshot(const QString& path)
{
    QProcess import;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromLocal8Bit(DisplayString(display_)));
    import.setProcessEnvironment(env);
    import.start(
        QStringLiteral("import"), { QStringLiteral("-window"), QStringLiteral("root"), path });
    return import.waitForFinished(10000) && import.exitCode() == 0;
}

// XTest feeds the event in at the server as if from a keyboard, so it goes to the window with the
// focus. Xlib buffers requests, and without the flush the key would wait for some later call. A
// key stays down until keyUp().
void XClient::keyDown(unsigned keycode)
{
    XTestFakeKeyEvent(display_, keycode, True, CurrentTime);
    XFlush(display_);
}

void XClient::keyUp(unsigned keycode)
{
    XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    XFlush(display_);
}

// The pauses give the program time to see the press and the release as two moments, and separate
// this tap from the next.
void XClient::keyTap(unsigned keycode)
{
    keyDown(keycode);
    Pause(30ms);
    keyUp(keycode);
    Pause(30ms);
}

// Takes Xlib's name of a keysym, such as "z" or "Return", and looks it up in the server's current
// keyboard map. The result is 0 for an unknown name or a symbol that no key carries.
unsigned XClient::keycode(const char* keysymName)
{
    return XKeysymToKeycode(display_, XStringToKeysym(keysymName));
}

// Coordinates are those of the root window; -1 stands for the screen the pointer is on.
void XClient::pointerMove(int x, int y)
{
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
}

void XClient::buttonDown(unsigned button)
{
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XFlush(display_);
}

void XClient::buttonUp(unsigned button)
{
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XFlush(display_);
}

// Sets the focus directly, without a window manager's help. The window must be viewable, else the
// server refuses and the focus stays where it was. The request is merely sent, so tests pause
// before they rely on it.
void XClient::focus(unsigned long window)
{
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XFlush(display_);
}

// Sends what a window manager sends when its close button is pressed, so the program goes through
// its normal closing and may also decline.
void XClient::requestClose(unsigned long window)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
}

// Makes a foreign window for the program to share the screen with. The sync means that it is
// mapped on the server before the id is returned, so other clients can find it at once.
unsigned long XClient::createWindow(const QString& title, int x, int y, int width, int height)
{
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), x, y,
        static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 0, 0xFFFFFF);
    XStoreName(display_, w, title.toLocal8Bit().constData());
    XMapRaised(display_, w);
    XSync(display_, False);
    return w;
}

void XClient::destroyWindow(unsigned long window)
{
    XDestroyWindow(display_, window);
    XSync(display_, False);
}

// Returns once the server has processed everything sent so far. False keeps the events that are
// waiting in the queue.
void XClient::sync()
{
    XSync(display_, False);
}

// From here until ungrabServer() the server handles no requests of other connections, so a program
// that needs a reply waits. The sync makes sure that the grab is in force on return.
void XClient::grabServer()
{
    XGrabServer(display_);
    XSync(display_, False);
}

void XClient::ungrabServer()
{
    XUngrabServer(display_);
    XSync(display_, False);
}

// Names are removed before entries are added, so an extra entry wins over a removal of the same
// name.
QProcessEnvironment MakeEnvironment(const QStringList& extraEnvironment, const QStringList& removed)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : removed) {
        env.remove(name);
    }
    for (const QString& entry : extraEnvironment) {
        // Splits at the first equals sign, as values contain more of them:
        // DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus gives the value unix:path=/tmp/bus. An entry
        // has to have the form NAME=value.
        const auto eq = entry.indexOf(QLatin1Char('='));
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return env;
}

void SignalProcess(QProcess& process, int number)
{
    // processId() is 0 once the process has gone, and kill(0, ...) would hit the whole group.
    // A process just started may still show as Starting.
    if (process.state() == QProcess::NotRunning || process.processId() <= 0) {
        return;
    }
    ::kill(static_cast<pid_t>(process.processId()), number);
    // Other signals are sent and not waited for.
    if (number != SIGSTOP) {
        return;
    }
    // The signal arrives a moment later, thread by thread: waits until all show as stopped.
    const QString tasks = QStringLiteral("/proc/%1/task").arg(process.processId());
    // After 2 s it returns even if some thread has not stopped.
    PollUntil(2000ms, [&] {
        for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks + QLatin1Char('/') + task + QStringLiteral("/stat"));
            // The thread ended after the folder was listed, so there is nothing left to stop.
            if (!stat.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QByteArray line = stat.readAll();
            // The state letter follows the command name, which stands in parentheses and may
            // itself contain some, so the last one counts. In "4711 (a) b) T" it is at index 10,
            // and the letter at 10 + 2.
            const auto end = line.lastIndexOf(')');
            // T is stopped by a signal, t is stopped by a tracer; anything else means another try.
            if (end >= 0 && line.mid(end + 2, 1) != "T" && line.mid(end + 2, 1) != "t") {
                return false;
            }
        }
        return true;
    });
}

namespace
{
// The process id keeps test programs that run side by side apart, the serial number the servers
// within one of them: beluta-test-jack-4711-1, then beluta-test-jack-4711-2.
QString uniqueName(const char* prefix)
{
    static int serial = 0;
    return QStringLiteral("%1-%2-%3")
        .arg(QLatin1String(prefix))
        .arg(QCoreApplication::applicationPid())
        .arg(++serial);
}
} // namespace

// Asks first and kills after 4 s, so it can take about 6 s. A process that was paused must be
// resumed before, or the request stays pending.
void StopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    if (!process.waitForFinished(4000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

JackServer::JackServer(int sampleRate, int periodFrames, int playbackPorts)
    : name_(uniqueName("beluta-test-jack"))
    , sampleRate_(sampleRate)
    , periodFrames_(periodFrames)
    , playbackPorts_(playbackPorts)
{
    // The server says little after its start; a file keeps it for diagnostics without a reader.
    logFile_.open();
    start();
}

// Also starts the server again after kill(), under the same name, so that clients can find it once
// more. A rate given here is kept: after start(48000), a plain start() uses 48000 too.
bool JackServer::start(std::optional<int> sampleRate)
{
    if (sampleRate) {
        sampleRate_ = *sampleRate;
    }
    test::ForgetDeadJackServers();
    process_.setProcessEnvironment(MakeEnvironment({ QStringLiteral("JACK_NO_START_SERVER=1") }));
    // Appending keeps the output of earlier runs of the same server for log().
    process_.setStandardOutputFile(logFile_.fileName(), QIODevice::Append);
    process_.setStandardErrorFile(logFile_.fileName(), QIODevice::Append);
    // The dummy driver keeps time without any sound hardware.
    process_.start(QStringLiteral("jackd"),
        { QStringLiteral("-n"), name_, QStringLiteral("-d"), QStringLiteral("dummy"),
            QStringLiteral("-r"), QString::number(sampleRate_), QStringLiteral("-p"),
            QString::number(periodFrames_), QStringLiteral("-P"),
            QString::number(playbackPorts_) });
    running_ = false;
    if (!process_.waitForStarted(5000)) {
        return false;
    }
    // A running process does not yet serve clients; it counts as up once jack_lsp lists a port.
    // Should jackd end early, the wait runs to its limit and the result is false.
    running_ = PollUntil(
        5000ms, [&] { return process_.state() == QProcess::Running && !ports().isEmpty(); });
    return running_;
}

void JackServer::kill()
{
    process_.kill();
    process_.waitForFinished(5000);
    running_ = false;
}

void JackServer::pause()
{
    SignalProcess(process_, SIGSTOP);
}

void JackServer::resume()
{
    SignalProcess(process_, SIGCONT);
}

JackServer::~JackServer()
{
    resume();
    StopProcess(process_);
}

// Starts a JACK client and returns once its port is registered, with up to three attempts. The
// process stays the caller's, who has to end it.
bool JackServer::startClient(
    QProcess& client, const QString& program, const QStringList& arguments, const QString& port)
{
    client.setProcessEnvironment(
        MakeEnvironment({ environmentEntry(), QStringLiteral("JACK_NO_START_SERVER=1") }));
    for (int attempt = 0; attempt < 3; ++attempt) {
        client.start(program, arguments);
        // A program that cannot be started at all is not tried again.
        if (!client.waitForStarted(5000)) {
            return false;
        }
        // The wait ends early if the client exits, so a failed attempt does not cost the full 5 s.
        // The second look at the state tells that case from the port's appearance.
        if (PollUntil(5000ms,
                [&] { return client.state() != QProcess::Running || ports().contains(port); })
            && client.state() == QProcess::Running) {
            return true;
        }
        // QProcess refuses to start while its process is still running, so a client that never
        // showed its port has to go first.
        StopProcess(client);
    }
    return false;
}

// The initialiser of started_ already uses process_, so process_ must be declared before it in the
// class.
JackMidiMonitor::JackMidiMonitor(JackServer& jack)
    : started_(jack.startClient(
        process_, QStringLiteral("jack_midi_dump"), {}, QStringLiteral("midi-monitor:input")))
{
}

JackMidiMonitor::~JackMidiMonitor()
{
    process_.terminate();
    process_.waitForFinished(3000);
}

// Searches everything received since the monitor started and consumes nothing, so a text that came
// earlier matches at once. Tests that care about order compare positions in received(). The text
// is in the tool's form, such as "90 3c 7f".
bool JackMidiMonitor::waitFor(const QByteArray& text, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!received_.contains(text) && timer.elapsed() < timeout.count()) {
        process_.waitForReadyRead(20);
        received_ += process_.readAllStandardOutput();
    }
    return received_.contains(text);
}

// Reads the file anew each time and adds the exit code if jackd is no longer running, so that a
// failed start explains itself in a test's message.
QString JackServer::log()
{
    QFile file(logFile_.fileName());
    file.open(QIODevice::ReadOnly);
    return QString::fromLocal8Bit(file.readAll())
        + (process_.state() == QProcess::NotRunning
                ? QStringLiteral("[jackd exited with %1]\n").arg(process_.exitCode())
                : QString());
}

QString JackServer::environmentEntry() const
{
    return QStringLiteral("JACK_DEFAULT_SERVER=") + name_;
}

// Runs jack_lsp for each call, which can take up to 5 s. A server that does not answer gives the
// same empty list as one without ports.
QStringList JackServer::ports()
{
    QProcess lsp;
    // Without the second entry, libjack might start a server of its own when this one is down.
    lsp.setProcessEnvironment(
        MakeEnvironment({ environmentEntry(), QStringLiteral("JACK_NO_START_SERVER=1") }));
    lsp.start(QStringLiteral("jack_lsp"), {});
    if (!lsp.waitForFinished(5000) || lsp.exitCode() != 0) {
        return {};
    }
    return QString::fromLocal8Bit(lsp.readAllStandardOutput())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool JackServer::waitForPort(const QString& port, std::chrono::milliseconds timeout)
{
    return PollUntil(timeout, [&] { return ports().contains(port); });
}

PulseServer::PulseServer()
{
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/beluta-test-pulse-XXXXXX"));
    if (!dir.isValid()) {
        return;
    }
    // The QTemporaryDir is local and would delete the folder on leaving the constructor; the
    // server's destructor removes it instead.
    dir.setAutoRemove(false);
    runtimeDir_ = dir.path();
    QFile::setPermissions(runtimeDir_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    start();
}

bool PulseServer::start()
{
    // With the runtime folder and HOME moved, the user's own PulseAudio, its settings and its
    // socket are left alone.
    process_.setProcessEnvironment(
        MakeEnvironment({ QStringLiteral("XDG_RUNTIME_DIR=") + runtimeDir_,
            QStringLiteral("HOME=") + runtimeDir_ }));
    process_.setStandardOutputFile(QProcess::nullDevice());
    process_.setStandardErrorFile(QProcess::nullDevice());
    // -n skips the default script, so just the two modules named here are loaded. The null sink
    // needs no hardware, and its monitor, null.monitor, is what MonitorRecording records. The idle
    // time of -1 keeps the daemon alive while no client is connected.
    process_.start(QStringLiteral("pulseaudio"),
        { QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
            QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
            QStringLiteral("--use-pid-file=no"), QStringLiteral("-L"),
            QStringLiteral("module-null-sink sink_name=null"), QStringLiteral("-L"),
            QStringLiteral("module-native-protocol-unix") });
    running_ = false;
    if (!process_.waitForStarted(5000)) {
        return false;
    }
    // The condition also ends the wait when the daemon has died; the check of the state after it
    // turns that case into false. Until the socket is there pactl fails, so each try runs a new
    // one.
    running_ = PollUntil(10000ms, [&] {
        if (process_.state() != QProcess::Running) {
            return true;
        }
        QProcess info;
        info.setProcessEnvironment(MakeEnvironment({ environmentEntry() }));
        info.start(QStringLiteral("pactl"), { QStringLiteral("info") });
        return info.waitForFinished(3000) && info.exitCode() == 0;
    }) && process_.state() == QProcess::Running;
    return running_;
}

void PulseServer::kill()
{
    process_.kill();
    process_.waitForFinished(5000);
    running_ = false;
}

void PulseServer::pause()
{
    SignalProcess(process_, SIGSTOP);
}

void PulseServer::resume()
{
    SignalProcess(process_, SIGCONT);
}

PulseServer::~PulseServer()
{
    resume();
    StopProcess(process_);
    // The folder goes last, when the daemon no longer uses it.
    if (!runtimeDir_.isEmpty()) {
        QDir(runtimeDir_).removeRecursively();
    }
}

QString PulseServer::socket() const
{
    return QStringLiteral("unix:") + runtimeDir_ + QStringLiteral("/pulse/native");
}

QString PulseServer::environmentEntry() const
{
    return QStringLiteral("PULSE_SERVER=") + socket();
}

PipeWireServer::PipeWireServer()
{
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/beluta-test-pipewire-XXXXXX"));
    if (!dir.isValid()) {
        return;
    }
    dir.setAutoRemove(false);
    runtimeDir_ = dir.path();
    QFile::setPermissions(runtimeDir_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString bus = QStringLiteral("unix:path=") + runtimeDir_ + QStringLiteral("/bus");
    bus_.setProcessEnvironment(MakeEnvironment({}));
    bus_.setStandardOutputFile(QProcess::nullDevice());
    bus_.setStandardErrorFile(QProcess::nullDevice());
    bus_.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
            QStringLiteral("--address=") + bus });
    // A started daemon has not yet bound its socket, so the wait is for the file; the session
    // manager started later needs the bus. If it does not come, start() is not called.
    if (!bus_.waitForStarted(5000) || !PollUntil(5000ms, [&] {
            return QFile::exists(runtimeDir_ + QStringLiteral("/bus"));
        })) {
        return;
    }
    start();
}

// Can be called again after kill(). Unlike JackServer, it does not remember the rate: without one
// the drop-in is removed and PipeWire's own default applies.
bool PipeWireServer::start(std::optional<int> sampleRate)
{
    const QString bus = QStringLiteral("unix:path=") + runtimeDir_ + QStringLiteral("/bus");
    // The graph's rate, from a configuration drop-in of this server's own.
    const QString config = runtimeDir_ + QStringLiteral("/config");
    const QString dropIns = config + QStringLiteral("/pipewire/pipewire.conf.d");
    QFile rateFile(dropIns + QStringLiteral("/rate.conf"));
    rateFile.remove();
    if (sampleRate) {
        const QByteArray rate = QByteArray::number(*sampleRate);
        // For 48000 the file sets the clock's rate to 48000 and allows no other, so the graph does
        // not switch to the rate of a stream that asks for a different one.
        if (!QDir().mkpath(dropIns) || !rateFile.open(QIODevice::WriteOnly)
            || rateFile.write("context.properties = {\n    default.clock.rate = " + rate
                   + "\n    default.clock.allowed-rates = [ " + rate + " ]\n}\n")
                < 0) {
            return false;
        }
        // Writes out what is still buffered before the daemon reads the file.
        rateFile.close();
    }
    // The removed variables could lead the daemons to another server that the tester's environment
    // names.
    const QProcessEnvironment environment = MakeEnvironment(
        { QStringLiteral("XDG_RUNTIME_DIR=") + runtimeDir_, QStringLiteral("HOME=") + runtimeDir_,
            QStringLiteral("XDG_CONFIG_HOME=") + config,
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + bus },
        { QStringLiteral("PULSE_SERVER"), QStringLiteral("PIPEWIRE_REMOTE"),
            QStringLiteral("PIPEWIRE_RUNTIME_DIR") });
    // True means that the program was executed, not that it is ready; that is waited for
    // separately.
    auto launch = [&](QProcess& process, const QString& program, const QStringList& arguments) {
        process.setProcessEnvironment(environment);
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(program, arguments);
        return process.waitForStarted(5000);
    };
    running_ = false;
    // A daemon that was killed leaves its socket behind, which must not pass for the new one's.
    QFile::remove(runtimeDir_ + QStringLiteral("/pipewire-0"));
    // The session manager and the PulseAudio server give up at once when the daemon's socket is
    // not there yet, which on a loaded machine takes a while.
    if (!launch(pipewire_, QStringLiteral("pipewire"), {})
        || !PollUntil(
            20000ms, [&] { return QFile::exists(runtimeDir_ + QStringLiteral("/pipewire-0")); })
        || !launch(sessionManager_, QStringLiteral("wireplumber"), {})
        || !launch(pulse_, QStringLiteral("pipewire-pulse"), {})) {
        return false;
    }
    // Generous bounds: on a loaded machine the session manager takes seconds to publish a sink.
    running_ = PollUntil(20000ms, [&] { return pactl({ QStringLiteral("info") }); })
        && pactl({ QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
            QStringLiteral("sink_name=null") })
        && pactl({ QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
            QStringLiteral("sink_name=reference") })
        && PollUntil(20000ms, [&] {
               // Fails until the session manager has published the sink, so it is repeated. The
               // load-module calls above are made once each, as every success would add another
               // sink.
               return pactl({ QStringLiteral("set-default-sink"), QStringLiteral("null") });
           });
    return running_;
}

// The daemon dies abruptly, the two that depend on it are ended in the normal way so that start()
// can launch them again. The bus keeps running and is used again.
void PipeWireServer::kill()
{
    pipewire_.kill();
    pipewire_.waitForFinished(5000);
    for (QProcess* process : { &pulse_, &sessionManager_ }) {
        StopProcess(*process);
    }
    running_ = false;
}

// The dependants end before the daemon and the bus last. A stopped daemon has to continue first,
// or it would not act on the request to end.
PipeWireServer::~PipeWireServer()
{
    signalDaemon(SIGCONT);
    for (QProcess* process : { &pulse_, &sessionManager_, &pipewire_, &bus_ }) {
        StopProcess(*process);
    }
    if (!runtimeDir_.isEmpty()) {
        QDir(runtimeDir_).removeRecursively();
    }
}

// Succeeds only if the command ends by itself with status 0 within 10 s; its output is thrown
// away.
bool PipeWireServer::pactl(const QStringList& arguments)
{
    QProcess command;
    command.setProcessEnvironment(MakeEnvironment({ environmentEntry() }));
    command.setStandardOutputFile(QProcess::nullDevice());
    command.setStandardErrorFile(QProcess::nullDevice());
    command.start(QStringLiteral("pactl"), arguments);
    return command.waitForFinished(10000) && command.exitStatus() == QProcess::NormalExit
        && command.exitCode() == 0;
}

QString PipeWireServer::socket() const
{
    return QStringLiteral("unix:") + runtimeDir_ + QStringLiteral("/pulse/native");
}

QString PipeWireServer::environmentEntry() const
{
    return QStringLiteral("PULSE_SERVER=") + socket();
}

// Unlike SignalProcess(), it does not wait for a SIGSTOP to take effect. The check matters because
// a process id of 0 would address the test's own process group.
void PipeWireServer::signalDaemon(int signal)
{
    if (pipewire_.processId() > 0) {
        ::kill(static_cast<pid_t>(pipewire_.processId()), signal);
    }
}

// For clients that speak PipeWire's own protocol and look for the pipewire-0 socket in this
// folder; environmentEntry() is for those that speak PulseAudio's.
QString PipeWireServer::nativeEntry() const
{
    return QStringLiteral("PIPEWIRE_RUNTIME_DIR=") + runtimeDir_;
}

// Records the null sink's monitor through a pipe; file_ stays closed, which is how take() knows.
// The rate and the single channel must agree with rate_ and the 4 bytes per moment that take()
// reckons with.
MonitorRecording::MonitorRecording(const QString& serverEntry)
{
    rec_.setProcessEnvironment(MakeEnvironment({ serverEntry }));
    rec_.start(QStringLiteral("parec"),
        { QStringLiteral("-d"), QStringLiteral("null.monitor"), QStringLiteral("--raw"),
            QStringLiteral("--format=float32le"), QStringLiteral("--rate=44100"),
            QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20") });
    started_ = rec_.waitForStarted(5000);
}

// file_ is built from dir_, so dir_ must be declared before it in the class.
MonitorRecording::MonitorRecording(const QString& nativeEntry, const QString& sink, int rate)
    : file_(dir_.path() + QStringLiteral("/take.raw"))
    , rate_(rate)
{
    // A recorder whose pipe fills stalls the graph it records from, and the sink then plays
    // silence: it writes to a file, in PipeWire's real-time cycle as the players do.
    rec_.setProcessEnvironment(
        MakeEnvironment({ nativeEntry, QStringLiteral("PIPEWIRE_CONFIG_NAME=client-rt.conf") }));
    rec_.setStandardOutputFile(file_.fileName());
    // The property makes the stream record what the sink plays instead of a source, and the final
    // "-" sends the samples to standard output, hence into the file.
    rec_.start(QStringLiteral("pw-record"),
        { QStringLiteral("--target"), sink, QStringLiteral("-P"),
            QStringLiteral("stream.capture.sink=true"), QStringLiteral("--format"),
            QStringLiteral("f32"), QStringLiteral("--rate"), QString::number(rate),
            QStringLiteral("--channels"), QStringLiteral("1"), QStringLiteral("-") });
    started_ = rec_.waitForStarted(5000)
        && PollUntil(5000ms, [&] { return file_.exists() && file_.open(QIODevice::ReadOnly); });
}

MonitorRecording::~MonitorRecording()
{
    rec_.kill();
    rec_.waitForFinished(2000);
}

// Returns the next stretch of the recording, in order and without gaps between calls: what arrives
// beyond the request is kept for the next one. If the deadline passes first, the result is shorter
// or even empty.
std::vector<float> MonitorRecording::take(double seconds, std::chrono::milliseconds deadline)
{
    // The cast comes before the multiplication, so the number of bytes is a whole number of
    // samples: 0.5 s at 44100 is 22050 samples, or 88200 bytes.
    const auto wanted = static_cast<qsizetype>(seconds * rate_) * 4;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (raw_.size() < wanted && std::chrono::steady_clock::now() < end) {
        if (file_.isOpen()) {
            const QByteArray more = file_.readAll();
            raw_ += more;
            // The end of the file as it is now; the recorder is still writing, so more will
            // follow.
            if (more.isEmpty()) {
                QThread::msleep(10);
            }
        } else {
            rec_.waitForReadyRead(100);
            raw_ += rec_.readAllStandardOutput();
        }
    }
    // The division drops an incomplete sample at the end. Of 10 bytes, 8 become two samples and 2
    // stay in raw_ until the rest arrives.
    std::vector<float> samples(static_cast<std::size_t>(std::min(raw_.size(), wanted)) / 4);
    if (!samples.empty()) {
        std::memcpy(samples.data(), raw_.constData(), samples.size() * 4);
    }
    raw_.remove(0, static_cast<qsizetype>(samples.size() * 4));
    return samples;
}

// Loads the machine for as long as the object lives, for tests of how the program copes with a
// busy processor.
BusyCores::BusyCores()
{
    // hardware_concurrency() may return 0 when the number is unknown; one thread is started then.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        threads_.emplace_back([this] {
            // Being volatile, the counter has to be written on each pass, so the loop does real
            // work.
            volatile unsigned long spin = 0;
            while (!stop_) {
                spin = spin + 1;
            }
        });
    }
}

BusyCores::~BusyCores()
{
    // The threads use this object, so they are joined before its members go.
    stop_ = true;
    for (auto& thread : threads_) {
        thread.join();
    }
}

// Runs the program to its end with no display to connect to. The exit code is set only after a
// normal end, so a timeout, a crash and a failed start leave it at its initial value; the output
// is collected in each case.
ProgramRun RunWithoutDisplay(const QStringList& arguments, const QStringList& extraEnvironment,
    std::chrono::milliseconds timeout)
{
    QProcess process;
    process.setProcessEnvironment(MakeEnvironment(extraEnvironment,
        { QStringLiteral("DISPLAY"), QStringLiteral("WAYLAND_DISPLAY"),
            QStringLiteral("QT_QPA_PLATFORM") }));
    process.start(ProgramPath(), arguments);
    ProgramRun run;
    if (process.waitForFinished(static_cast<int>(timeout.count()))
        && process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    } else {
        process.kill();
        process.waitForFinished(2000);
    }
    run.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
    run.standardError = QString::fromLocal8Bit(process.readAllStandardError());
    return run;
}

// Returns when the program has been executed, not when its window shows; tests wait for that with
// findWindow(). With an output file, outputLines() stays empty. Another program, such as a shell,
// can be run in its place.
AppProcess::AppProcess(const QString& display, const QStringList& arguments,
    const QStringList& extraEnvironment, const QString& standardOutputFile, const QString& program)
{
    if (!standardOutputFile.isEmpty()) {
        process_.setStandardOutputFile(standardOutputFile);
    }
    QProcessEnvironment env
        = MakeEnvironment(extraEnvironment, { QStringLiteral("QT_QPA_PLATFORM") });
    // Set after the extra entries, so the display passed in wins over one among them.
    env.insert(QStringLiteral("DISPLAY"), display);
    // Without a session bus, Qt's accessibility bridge has libdbus fork to autolaunch one, and
    // the child allocates before its exec. AddressSanitizer's allocator is not fork-safe: when
    // another of the program's threads allocated at that moment, the child waited forever and
    // the window never came. An address that refuses at once makes no child, as on a desktop,
    // whose bus answers.
    if (!env.contains(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"))) {
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
            QStringLiteral("unix:path=/nonexistent/beluta-test-session-bus"));
    }
    process_.setProcessEnvironment(env);
    process_.start(program.isEmpty() ? ProgramPath() : program, arguments);
    process_.waitForStarted(5000);
}

// Kills at once, as a test that wants an orderly end has asked for it before.
AppProcess::~AppProcess()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

// Moves what has arrived into out_ and err_, which keep everything since the start. Readers
// therefore see the whole text each time, not just what is new.
void AppProcess::drain()
{
    out_ += process_.readAllStandardOutput();
    err_ += process_.readAllStandardError();
}

// Waits for at least this many newlines, so a line still being written does not count. The result
// holds everything so far, more lines than asked for or, after a timeout, fewer.
QStringList AppProcess::waitForLines(int count, std::chrono::milliseconds timeout)
{
    PollUntil(timeout, [&] {
        process_.waitForReadyRead(10);
        drain();
        return out_.count('\n') >= count;
    });
    return outputLines();
}

QString AppProcess::waitForError(const QString& text, std::chrono::milliseconds timeout)
{
    PollUntil(timeout, [&] {
        process_.waitForReadyRead(10);
        drain();
        return QString::fromUtf8(err_).contains(text);
    });
    return errorText();
}

// Empty lines are left out, and an unfinished last line is included.
QStringList AppProcess::outputLines()
{
    drain();
    return QString::fromUtf8(out_).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString AppProcess::errorText()
{
    drain();
    return QString::fromUtf8(err_);
}

// Shows where a hanging program stands, for a test's message. gdb stops the program while
// attached; its error output is merged in, so a failure to attach is visible too.
QString AppProcess::threadStacks()
{
    if (process_.state() != QProcess::Running) {
        return {};
    }
    QProcess gdb;
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    gdb.start(QStringLiteral("gdb"),
        { QStringLiteral("-p"), QString::number(process_.processId()), QStringLiteral("-batch"),
            QStringLiteral("-ex"), QStringLiteral("thread apply all bt") });
    if (!gdb.waitForFinished(60000)) {
        gdb.kill();
        gdb.waitForFinished(1000);
    }
    return QString::fromLocal8Bit(gdb.readAll());
}

// No value on a timeout and none on an end by a signal; process().exitStatus() tells them apart.
// Output is drained before the status is judged, so the text of a crashed program is kept as well.
std::optional<int> AppProcess::waitForExit(std::chrono::milliseconds timeout)
{
    if (!process_.waitForFinished(static_cast<int>(timeout.count()))) {
        return std::nullopt;
    }
    drain();
    if (process_.exitStatus() != QProcess::NormalExit) {
        return std::nullopt;
    }
    return process_.exitCode();
}

} // namespace beluta::e2e
