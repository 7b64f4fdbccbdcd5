// Start-up and memory against their floor. Under a private Xvfb, with a private jackd (dummy
// driver) and a private PulseAudio server (null sink) running, a bare Qt window of the main
// window's size and the real program in each of its outputs are started in turn, run after run:
// the time from exec to the X MapNotify of the first top-level window, and VmRSS after 1 s idle.
// The program's figures are printed beside the floor's and as ratios to them.

#include "bench_support.h"
#include "e2e/x_session.h"

#include <QCoreApplication>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace beluta::bench;

namespace
{

const std::string MainCaption = "ぽるてー  ver.0.5";
const std::string FloorCaption = "floor";

// Asks for _NET_WM_NAME as UTF-8, so the bytes compare directly with the caption strings above.
// The length argument counts 32-bit units, so up to 4096 bytes are read. A window without the
// property yields an empty title, which record then treats as a mismatch.
std::string windowTitle(Display* display, Window window)
{
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(
            display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data)
            == Success
        && data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// Waits for the first top-level window of the display to be mapped; returns it, or 0 on time-out.
Window waitForMap(Display* display, int timeoutMs)
{
    const double deadline = NowMicros() + timeoutMs * 1000.0;
    while (NowMicros() < deadline) {
        // Xlib may already have read events off the socket into its own queue, where poll cannot
        // see them. The queue is therefore emptied before each wait on the connection.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            // Override-redirect windows, such as menus and tooltips, are passed over.
            if (event.type == MapNotify && !event.xmap.override_redirect) {
                return event.xmap.window;
            }
        }
        // Returns as soon as the server sends something, so the 1 ms limit only sets how often the
        // deadline is checked.
        pollfd fd { ConnectionNumber(display), POLLIN, 0 };
        poll(&fd, 1, 1);
    }
    return 0;
}

// One program as it is measured: its command line, the caption of the window it maps, and the
// samples gathered so far.
struct Subject {
    Subject(std::string n, std::vector<std::string> a, std::string c)
        : name(std::move(n))
        , arguments(std::move(a))
        , caption(std::move(c))
    {
    }
    std::string name;
    std::vector<std::string> arguments;
    std::string caption;
    double startTarget = 0; ///< the target ratio to the floor, 0 for none
    double memoryTarget = 0;
    std::vector<double> mappedMs;
    std::vector<double> residentMb;
    // Anonymous plus file-backed memory, without shared memory. Like residentMb, it can hold fewer
    // samples than mappedMs, because a run whose memory could not be read still counts for time.
    std::vector<double> ownMb;
    ResidentMemory lastMemory;
    int failures = 0;
};

struct Run {
    // Stays negative when the spawn fails or no window appears; record takes that as a failed run.
    double mappedMs = -1;
    ResidentMemory memory;
    std::string title;
};

// Starts the program, times its first window, reads its memory after the idle second, asks it to
// close and reaps it before returning, so that runs do not overlap. The first argument must be a
// path, since posix_spawn does not search PATH.
Run runOnce(Display* display, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment)
{
    // These vectors only borrow the strings' characters; both end in a null pointer, as exec
    // requires.
    std::vector<char*> argv;
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    // The dump output's lines are not the benchmark's.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    // Throws away events still queued from the run before, so that an old MapNotify cannot end
    // this run's wait early. It also sends main's event selection to the server before the first
    // program starts.
    XSync(display, True);
    Run run;
    pid_t pid = -1;
    const double start = NowMicros();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return run;
    }
    const Window window = waitForMap(display, 10000);
    // Taken before the title is fetched, so those round trips to the X server stay out of the
    // figure.
    const double mapped = NowMicros();
    if (window != 0) {
        run.mappedMs = (mapped - start) / 1000.0;
        run.title = windowTitle(display, window);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Has to happen before the close request, while /proc still describes the running process.
        run.memory = ReadResidentMemory(pid);
        // The message a window manager would send when the user closes the window; it lets the
        // program shut down in its own way.
        XClientMessageEvent close {};
        close.type = ClientMessage;
        close.window = window;
        close.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        close.format = 32;
        close.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        close.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, reinterpret_cast<XEvent*>(&close));
        // Without the flush the request could stay in Xlib's buffer while the loop below waits for
        // an exit.
        XFlush(display);
    }
    // Polls every 10 ms for about 5 s. A program still there after about 3 s, including one that
    // never showed a window and so got no close request, is killed, and the remaining rounds reap
    // it.
    for (int i = 0; i < 500 && waitpid(pid, nullptr, WNOHANG) != pid; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i == 300) {
            kill(pid, SIGKILL);
        }
    }
    return run;
}

// Adds a run to the subject's samples, or counts it as a failure and keeps none of its figures.
// The index starts at 0 and is printed from 1.
void record(Subject& subject, const Run& run, int index)
{
    if (run.mappedMs < 0) {
        std::printf("  %s, run %d: no window within 10 s\n", subject.name.c_str(), index + 1);
        ++subject.failures;
        return;
    }
    // Guards against timing some other window that came up first, such as a message box.
    if (run.title != subject.caption) {
        std::printf("  %s, run %d: the first window was \"%s\", not \"%s\"\n", subject.name.c_str(),
            index + 1, run.title.c_str(), subject.caption.c_str());
        ++subject.failures;
        return;
    }
    subject.mappedMs.push_back(run.mappedMs);
    if (run.memory.rssKb > 0) {
        subject.residentMb.push_back(static_cast<double>(run.memory.rssKb) / 1024.0);
        // For example, 20480 kB anonymous and 40960 kB of files give 60.0 MB, whatever the shared
        // memory.
        subject.ownMb.push_back(
            static_cast<double>(run.memory.anonKb + run.memory.fileKb) / 1024.0);
        subject.lastMemory = run.memory;
    }
}

std::string ratio(double value, double floor, double target)
{
    char text[96];
    // A floor without samples has a median of 0, which cannot be divided by.
    if (floor <= 0) {
        return "no floor";
    }
    // A value of 150 against a floor of 100 with target 1.5 reads "1.50 x the floor (target 1.5
    // x)". The target is only printed, not enforced.
    if (target > 0) {
        std::snprintf(text, sizeof text, "%.2f x the floor (target %.1f x)", value / floor, target);
    } else {
        std::snprintf(text, sizeof text, "%.2f x the floor", value / floor);
    }
    return text;
}

void report(const Subject& s, const Subject& floor, double timeTarget, double memoryTarget)
{
    const Summary m = Summarise(s.mappedMs);
    const Summary r = Summarise(s.residentMb);
    const Summary o = Summarise(s.ownMb);
    const double floorMs = Summarise(floor.mappedMs).median;
    const double floorMb = Summarise(floor.residentMb).median;
    std::string commandLine;
    for (std::size_t i = 1; i < s.arguments.size(); ++i) {
        commandLine += " " + s.arguments[i];
    }
    std::printf("%s:%s\n", s.name.c_str(), commandLine.c_str());
    std::printf("  exec to window mapped: median %.1f ms, max %.1f ms (%zu runs)", m.median, m.max,
        m.count);
    // Compared by address: main passes the floor as its own reference, and a ratio to itself would
    // say nothing.
    if (&s != &floor) {
        std::printf(", %s", ratio(m.median, floorMs, timeTarget).c_str());
    }
    std::printf("\n  VmRSS after 1 s: median %.1f MB, max %.1f MB", r.median, r.max);
    if (&s != &floor) {
        std::printf(", %s", ratio(r.median, floorMb, memoryTarget).c_str());
    }
    // The split comes from the last run whose memory could be read, while the median in brackets
    // covers all such runs, so the two totals can differ.
    std::printf("\n    anonymous %.1f MB + files %.1f MB = %.1f MB of its own (median %.1f MB), "
                "shared memory %.1f MB\n",
        s.lastMemory.anonKb / 1024.0, s.lastMemory.fileKb / 1024.0,
        (s.lastMemory.anonKb + s.lastMemory.fileKb) / 1024.0, o.median,
        s.lastMemory.shmemKb / 1024.0);
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback)
{
    // Stops one short of the end, so a name given last, with no value after it, falls back.
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == name) {
            return argv[i + 1];
        }
    }
    return fallback;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::printf("bench_startup\n%s\n", MachineLine().c_str());
    const int runs = std::stoi(option(argc, argv, "--runs", "10"));
    const std::string soundfont
        = option(argc, argv, "--soundfont", "/usr/share/sounds/sf2/FluidR3_GM.sf2");
    const std::string program = option(argc, argv, "--program", BELUTA_PROGRAM);

    beluta::e2e::XvfbServer xvfb;
    if (xvfb.display().isEmpty()) {
        std::printf("Xvfb did not start\n");
        return 1;
    }
    // The process id keeps the JACK server's name apart from that of another benchmark running at
    // the same time.
    const std::string serverName = "beluta-bench-" + std::to_string(getpid());
    JackServer jack(serverName, 48000, 128);
    if (!jack.ready()) {
        std::printf("jackd -d dummy did not start\n");
        return 1;
    }
    beluta::e2e::PulseServer pulse;
    if (!pulse.running()) {
        std::printf("PulseAudio did not start\n");
        return 1;
    }
    Display* display = XOpenDisplay(xvfb.display().toLocal8Bit().constData());
    if (display == nullptr) {
        std::printf("cannot connect to %s\n", xvfb.display().toLocal8Bit().constData());
        return 1;
    }
    // Delivers MapNotify for direct children of the root window, the events waitForMap depends on.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Inherited entries are dropped so that the private servers' entries below have no
        // duplicates. QT_QPA_PLATFORM is not replaced, because a value such as offscreen would
        // leave no X window to wait for.
        if (entry.rfind("DISPLAY=", 0) != 0 && entry.rfind("JACK_DEFAULT_SERVER=", 0) != 0
            && entry.rfind("PULSE_SERVER=", 0) != 0 && entry.rfind("QT_QPA_PLATFORM=", 0) != 0) {
            environment.push_back(entry);
        }
    }
    environment.push_back("DISPLAY=" + xvfb.display().toStdString());
    environment.push_back("JACK_DEFAULT_SERVER=" + serverName);
    environment.push_back(pulse.environmentEntry().toStdString());
    // Qt complains on every start when there is no runtime directory.
    char runtimeDir[] = "/tmp/beluta-bench-runtime-XXXXXX";
    // mkdtemp fills in the template in place, so runtimeDir holds the real path afterwards. It is
    // not called when the variable is already set.
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr && mkdtemp(runtimeDir) != nullptr) {
        environment.push_back(std::string("XDG_RUNTIME_DIR=") + runtimeDir);
    }

    // The floor must stay first: the reports take the front element as the reference and start the
    // others at index 1.
    std::vector<Subject> subjects;
    subjects.emplace_back("floor (a bare QWidget of 402 x 297)",
        std::vector<std::string> { BELUTA_FLOOR }, FloorCaption);
    // Arguments after "--" replace the program's own three configurations, for profiling others;
    // "--versus OTHER" runs another build of the program with each configuration too,
    // interleaved, for a before-and-after figure from one run.
    const std::string versus = option(argc, argv, "--versus", "");
    // Puts the program's path before the arguments. With --versus, the same configuration follows
    // directly under the other path, so both builds run back to back in each round.
    auto add = [&](const std::string& name, std::vector<std::string> arguments, double startTarget,
                   double memoryTarget) {
        arguments.insert(arguments.begin(), program);
        subjects.emplace_back(
            versus.empty() ? name : program + ": " + name, arguments, MainCaption);
        subjects.back().startTarget = startTarget;
        subjects.back().memoryTarget = memoryTarget;
        if (!versus.empty()) {
            arguments.front() = versus;
            subjects.emplace_back(versus + ": " + name, arguments, MainCaption);
            subjects.back().startTarget = startTarget;
            subjects.back().memoryTarget = memoryTarget;
        }
    };
    bool custom = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            add("custom", std::vector<std::string>(argv + i + 1, argv + argc), 0, 0);
            custom = true;
            break;
        }
    }
    if (!custom) {
        // Targets: the dump output within 1.5 x in time and memory, the synthesizer on
        // PulseAudio within 1.8 x in time and 2.2 x in memory.
        add("beluta, dump output", { "--output", "dump" }, 1.5, 1.5);
        add("beluta, synthesizer, default driver order (PulseAudio null sink)",
            { "--soundfont", soundfont }, 1.8, 2.2);
        add("beluta, synthesizer on JACK (jackd dummy 48000 Hz, 128 frames)",
            { "--audio-driver", "jack", "--soundfont", soundfont }, 0, 0);
    }

    std::printf("%d interleaved runs of each after one unmeasured run (page cache warm)\n", runs);
    for (Subject& s : subjects) {
        runOnce(display, s.arguments, environment);
    }
    // Each round runs every subject once, so a slow drift in the machine's load falls on all of
    // them rather than on one.
    for (int i = 0; i < runs; ++i) {
        for (Subject& s : subjects) {
            record(s, runOnce(display, s.arguments, environment), i);
        }
    }
    const Subject& floor = subjects.front();
    report(floor, floor, 0, 0);
    for (std::size_t i = 1; i < subjects.size(); ++i) {
        report(subjects[i], floor, subjects[i].startTarget, subjects[i].memoryTarget);
    }
    XCloseDisplay(display);
    rmdir(runtimeDir);
    bool complete = true;
    // The exit status reflects failed measured runs only; a missed target does not change it.
    for (const Subject& s : subjects) {
        complete = complete && s.failures == 0;
    }
    return complete ? 0 : 1;
}
