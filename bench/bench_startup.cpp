// Start-up and memory against their floor. Under a private Xvfb, with a private jackd (dummy
// driver), a private PulseAudio server (null sink) and a private PipeWire server running, a bare
// Qt window of the main window's size, the real program in each of its outputs and VMPK are
// started in turn, run after run: the time from exec to the X MapNotify of the first top-level
// window, and VmRSS after 1 s idle. The program's figures are printed beside the floor's and as
// ratios to them. Each run is followed by a traced one (startup_trace.cpp preloaded), from which
// the time to the window is split into its steps.

#include "bench_support.h"
#include "e2e/x_session.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sstream>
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
const std::string VmpkCaption = "VMPK";

// "load average 1.23 2.34 3.45 (1, 5, 15 min)", from /proc/loadavg.
std::string LoadLine()
{
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    file >> one >> five >> fifteen;
    char text[96];
    std::snprintf(
        text, sizeof text, "load average %.2f %.2f %.2f (1, 5, 15 min)", one, five, fifteen);
    return text;
}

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
// One line of the trace: "NANOSECONDS PID TID EVENT B|E|I [DETAIL]", its time in ms from the
// spawn.
struct TraceEvent {
    double ms = 0;
    int tid = 0;
    std::string event;
    char kind = 'I';
    std::string detail;
};

// A traced run: the main thread's id (the process's), its events in order, and the map.
struct Trace {
    int pid = 0;
    std::vector<TraceEvent> events;
    double mappedMs = -1;
};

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
    std::vector<std::string> environment; ///< entries added to the benchmark's own
    std::vector<Trace> traces;
    double startTarget = 0; ///< the target ratio to the floor, 0 for none
    double memoryTarget = 0;
    std::vector<double> mappedMs;
    std::vector<double> residentMb;
    std::vector<double> ownMb;
    ResidentMemory lastMemory;
    int failures = 0;
};

struct Run {
    double mappedMs = -1;
    ResidentMemory memory;
    std::string title;
    Trace trace;
};

// The descriptor the traced program writes its lines to.
constexpr int TraceFd = 3;

// Reads what the pipe holds; the lines of the program's own process, in ms from the spawn.
Trace readTrace(int fd, double startMicros, pid_t pid)
{
    std::string text;
    char buffer[65536];
    for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    Trace trace;
    trace.pid = pid;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        long long ns = 0;
        int linePid = 0;
        TraceEvent event;
        if (!(fields >> ns >> linePid >> event.tid >> event.event >> event.kind)
            || linePid != pid) {
            continue;
        }
        std::getline(fields >> std::ws, event.detail);
        event.ms = (static_cast<double>(ns) / 1000.0 - startMicros) / 1000.0;
        trace.events.push_back(std::move(event));
    }
    return trace;
}

// Starts the program and waits for its window; a traced run preloads the trace library and
// closes the window as soon as it maps, an untraced one measures the memory 1 s later.
Run runOnce(Display* display, const std::vector<std::string>& arguments,
    std::vector<std::string> environment, bool traced)
{
    int trace[2] = { -1, -1 };
    if (traced) {
        // Non-blocking: a full pipe loses lines rather than holding the program up.
        if (pipe2(trace, O_CLOEXEC | O_NONBLOCK) != 0) {
            return {};
        }
        fcntl(trace[0], F_SETPIPE_SZ, 1 << 20);
        environment.push_back("LD_PRELOAD=" BELUTA_STARTUP_TRACE);
        environment.push_back("BELUTA_BENCH_TRACE_FD=" + std::to_string(TraceFd));
    }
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
    if (traced) {
        posix_spawn_file_actions_adddup2(&actions, trace[1], TraceFd);
    }

    XSync(display, True);
    Run run;
    pid_t pid = -1;
    const double start = NowMicros();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (traced) {
        ::close(trace[1]);
    }
    if (spawned != 0) {
        if (traced) {
            ::close(trace[0]);
        }
        return run;
    }
    const Window window = waitForMap(display, 10000);
    const double mapped = NowMicros();
    if (window != 0) {
        run.mappedMs = (mapped - start) / 1000.0;
        run.title = windowTitle(display, window);
        if (!traced) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            run.memory = ReadResidentMemory(pid);
        }
        XClientMessageEvent close {};
        close.type = ClientMessage;
        close.window = window;
        close.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        close.format = 32;
        close.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        close.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, reinterpret_cast<XEvent*>(&close));
        XFlush(display);
    }
    for (int i = 0; i < 500 && waitpid(pid, nullptr, WNOHANG) != pid; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (i == 300) {
            kill(pid, SIGKILL);
        }
    }
    if (traced) {
        run.trace = readTrace(trace[0], start, pid);
        run.trace.mappedMs = run.mappedMs;
        ::close(trace[0]);
    }
    return run;
}

// --print-traces: every traced run's lines as they came.
bool printTraces = false;

void record(Subject& subject, const Run& run, int index, bool traced)
{
    const char* what = traced ? "traced run" : "run";
    if (run.mappedMs < 0) {
        std::printf("  %s, %s %d: no window within 10 s\n", subject.name.c_str(), what, index + 1);
        ++subject.failures;
        return;
    }
    if (run.title != subject.caption) {
        std::printf("  %s, %s %d: the first window was \"%s\", not \"%s\"\n", subject.name.c_str(),
            what, index + 1, run.title.c_str(), subject.caption.c_str());
        ++subject.failures;
        return;
    }
    if (traced) {
        subject.traces.push_back(run.trace);
        if (printTraces) {
            std::printf("  %s, traced run %d, ms from the spawn (thread: m the main one, else its "
                        "id):\n",
                subject.name.c_str(), index + 1);
            for (const TraceEvent& e : run.trace.events) {
                const std::string thread = e.tid == run.trace.pid ? "m" : std::to_string(e.tid);
                std::printf("    %8.2f %7s %s %c %s\n", e.ms, thread.c_str(), e.event.c_str(),
                    e.kind, e.detail.c_str());
            }
            std::printf("    %8.2f MapNotify\n", run.mappedMs);
        }
        return;
    }
    subject.mappedMs.push_back(run.mappedMs);
    if (run.memory.rssKb > 0) {
        subject.residentMb.push_back(static_cast<double>(run.memory.rssKb) / 1024.0);
        subject.ownMb.push_back(
            static_cast<double>(run.memory.anonKb + run.memory.fileKb) / 1024.0);
        subject.lastMemory = run.memory;
    }
}

constexpr double Absent = std::numeric_limits<double>::quiet_NaN();

bool onMain(const Trace& trace, const TraceEvent& event)
{
    return event.tid == trace.pid;
}

// The time of the first event of that name and kind before the map, on the main thread when
// asked.
double firstAt(const Trace& trace, const std::string& name, char kind, bool mainThread)
{
    for (const TraceEvent& e : trace.events) {
        if (e.event == name && e.kind == kind && (!mainThread || onMain(trace, e))
            && e.ms <= trace.mappedMs) {
            return e.ms;
        }
    }
    return Absent;
}

// The time of the last such event before the map.
double lastAt(const Trace& trace, const std::string& name, char kind, bool mainThread)
{
    double last = Absent;
    for (const TraceEvent& e : trace.events) {
        if (e.event == name && e.kind == kind && (!mainThread || onMain(trace, e))
            && e.ms <= trace.mappedMs) {
            last = e.ms;
        }
    }
    return last;
}

// The calls of that name that began before the map, on the threads chosen: their count and the
// time spent in them (each begin paired with the next end on its thread).
struct Calls {
    int count = 0;
    double ms = 0;
};

Calls callsOf(const Trace& trace, const std::string& name, const std::function<bool(int)>& thread)
{
    Calls calls;
    std::map<int, std::vector<double>> open;
    for (const TraceEvent& e : trace.events) {
        if (e.event != name || !thread(e.tid)) {
            continue;
        }
        if (e.kind == 'B' && e.ms <= trace.mappedMs) {
            open[e.tid].push_back(e.ms);
        } else if (e.kind == 'E' && !open[e.tid].empty()) {
            const double began = open[e.tid].back();
            open[e.tid].pop_back();
            ++calls.count;
            calls.ms += e.ms - began;
        }
    }
    return calls;
}

// One step of the split: how it is read off a trace (Absent where the run has no such step).
struct Step {
    const char* name;
    std::function<double(const Trace&)> value;
    bool count = false; ///< a number of calls, not a time
};

std::vector<Step> Steps()
{
    auto main = [](const Trace& t) { return [&t](int tid) { return tid == t.pid; }; };
    auto beside = [](const Trace& t) { return [&t](int tid) { return tid != t.pid; }; };
    auto any = [](int) { return true; };
    auto onlyIf = [](const Trace& t, const char* event, double value) {
        return std::isnan(firstAt(t, event, 'B', false)) ? Absent : value;
    };
    return {
        { "on the GUI thread, one after the other:", nullptr },
        { "exec to main() (the loader)",
            [](const Trace& t) { return firstAt(t, "loaded", 'I', true); } },
        { "loading the outputs module",
            [=](const Trace& t) {
                const Calls c = callsOf(t, "module", main(t));
                return c.count > 0 ? c.ms : Absent;
            } },
        { "main() to QApplication, less the module",
            [=](const Trace& t) {
                return firstAt(t, "qapplication", 'B', true) - firstAt(t, "loaded", 'I', true)
                    - callsOf(t, "module", main(t)).ms;
            } },
        { "QApplication (platform plugin, X connection)",
            [](const Trace& t) {
                return firstAt(t, "qapplication", 'E', true)
                    - firstAt(t, "qapplication", 'B', true);
            } },
        { "building the window (QApplication to show())",
            [](const Trace& t) {
                return firstAt(t, "show", 'B', true) - firstAt(t, "qapplication", 'E', true);
            } },
        { "  of it waiting for the synthesizer",
            [=](const Trace& t) {
                return onlyIf(t, "synthesizer", callsOf(t, "wait", main(t)).ms);
            } },
        { "  of it start-up's Program-Change",
            [=](const Trace& t) {
                return onlyIf(t, "program", callsOf(t, "program", main(t)).ms);
            } },
        { "show() to MapNotify",
            [](const Trace& t) { return t.mappedMs - firstAt(t, "show", 'B', true); } },
        { "beside it, from the spawn or as long as it took:", nullptr },
        { "fontconfig's FcInit on its own thread",
            [=](const Trace& t) {
                const Calls c = callsOf(t, "fontconfig", beside(t));
                return c.count > 0 ? c.ms : Absent;
            } },
        { "the synthesizer's worker begins, at",
            [](const Trace& t) { return firstAt(t, "synthesizer", 'B', false); } },
        { "finding the SoundFont (to the audio connect)",
            [](const Trace& t) {
                return firstAt(t, "connect", 'B', false) - firstAt(t, "synthesizer", 'B', false);
            } },
        { "audio connect (to new_fluid_synth)",
            [](const Trace& t) {
                return firstAt(t, "new_fluid_synth", 'B', false)
                    - firstAt(t, "connect", 'B', false);
            } },
        { "  of it pw_context_new",
            [=](const Trace& t) {
                const Calls c = callsOf(t, "pw_context_new", any);
                return c.count > 0 ? c.ms : Absent;
            } },
        { "new_fluid_synth",
            [=](const Trace& t) {
                const Calls c = callsOf(t, "new_fluid_synth", any);
                return c.count > 0 ? c.ms : Absent;
            } },
        { "SoundFont parse (fluid_synth_sfload)",
            [=](const Trace& t) {
                const Calls c = callsOf(t, "sfload", any);
                return c.count > 0 ? c.ms : Absent;
            } },
        { "new_fluid_synth to the parse (threads, the stream's start)",
            [](const Trace& t) {
                return firstAt(t, "sfload", 'B', false) - firstAt(t, "new_fluid_synth", 'E', false);
            } },
        { "the parse to the hand-over",
            [](const Trace& t) {
                return lastAt(t, "wait", 'E', true) - firstAt(t, "sfload", 'E', false);
            } },
        { "stream asked, at", [](const Trace& t) { return firstAt(t, "stream", 'B', false); } },
        { "synthesizer handed over to the GUI thread, at",
            [=](const Trace& t) {
                return onlyIf(t, "synthesizer", lastAt(t, "wait", 'E', true));
            } },
        { "threads started before the map",
            [=](const Trace& t) { return static_cast<double>(callsOf(t, "thread", any).count); },
            true },
        { "  time in pthread_create",
            [=](const Trace& t) { return callsOf(t, "thread", any).ms; } },
        { "dlopen calls on the GUI thread before the map (Qt's plugins)",
            [=](const Trace& t) {
                return static_cast<double>(callsOf(t, "dlopen", main(t)).count);
            },
            true },
        { "  time in them", [=](const Trace& t) { return callsOf(t, "dlopen", main(t)).ms; } },
        { "dlopen calls on other threads before the map",
            [=](const Trace& t) {
                return static_cast<double>(callsOf(t, "dlopen", beside(t)).count);
            },
            true },
        { "  time in them", [=](const Trace& t) { return callsOf(t, "dlopen", beside(t)).ms; } },
    };
}

// The step's median over the subject's traces that have it, and how many have it.
std::pair<double, std::size_t> stepMedian(const Step& step, const Subject& s)
{
    std::vector<double> values;
    for (const Trace& t : s.traces) {
        const double v = step.value(t);
        if (!std::isnan(v)) {
            values.push_back(v);
        }
    }
    return { values.empty() ? Absent : Summarise(values).median, values.size() };
}

// How the traced runs' time to the window splits, in ms and as ratios to the floor's time (the
// untraced runs' median), and against another subject's traced runs where given.
void reportSplit(const Subject& s, double floorMs, const Subject* dump, const std::string& against)
{
    if (s.traces.empty()) {
        return;
    }
    std::vector<double> mapped;
    for (const Trace& t : s.traces) {
        mapped.push_back(t.mappedMs);
    }
    std::printf("  traced (%zu runs): exec to window mapped, median %.1f ms, %.2f x the floor; "
                "split (medians, ms; x the floor's %.1f ms%s):\n",
        s.traces.size(), Summarise(mapped).median, Summarise(mapped).median / floorMs, floorMs,
        dump != nullptr ? ("; against the traced runs of " + against).c_str() : "");
    for (const Step& step : Steps()) {
        if (!step.value) {
            std::printf("    %s\n", step.name);
            continue;
        }
        const auto [value, count] = stepMedian(step, s);
        if (std::isnan(value)) {
            continue;
        }
        std::string line;
        char text[160];
        if (step.count) {
            std::snprintf(text, sizeof text, "      %-58s %6.0f", step.name, value);
            line = text;
        } else {
            std::snprintf(text, sizeof text, "      %-58s %6.1f ms %5.2f x", step.name, value,
                value / floorMs);
            line = text;
            if (dump != nullptr) {
                const double other = stepMedian(step, *dump).first;
                std::snprintf(
                    text, sizeof text, "  %+6.1f ms", value - (std::isnan(other) ? 0.0 : other));
                line += text;
            }
        }
        if (count != s.traces.size()) {
            line += " (" + std::to_string(count) + " runs)";
        }
        std::printf("%s\n", line.c_str());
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

// The subject's figures, with their ratios to the floor's and, where given, to another
// program's (VMPK's) of the same run.
void report(const Subject& s, const Subject& floor, double timeTarget, double memoryTarget,
    const Subject* other)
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
    if (&s != &floor) {
        std::printf(", %s", ratio(m.median, floorMs, timeTarget).c_str());
    }
    if (other != nullptr && !other->mappedMs.empty()) {
        std::printf(", %.2f x VMPK's (target 0.7 x)", m.median / Summarise(other->mappedMs).median);
    }
    std::printf("\n  VmRSS after 1 s: median %.1f MB, max %.1f MB", r.median, r.max);
    if (&s != &floor) {
        std::printf(", %s", ratio(r.median, floorMb, memoryTarget).c_str());
    }
    if (other != nullptr && !other->residentMb.empty()) {
        std::printf(
            ", %.2f x VMPK's (target 0.6 x)", r.median / Summarise(other->residentMb).median);
    }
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
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        printTraces = printTraces || std::string(argv[i]) == "--print-traces";
    }
    const std::string soundfont
        = option(argc, argv, "--soundfont", "/usr/share/sounds/sf2/FluidR3_GM.sf2");
    const std::string program = option(argc, argv, "--program", BELUTA_PROGRAM);

    beluta::e2e::XvfbServer xvfb;
    if (xvfb.display().isEmpty()) {
        std::printf("Xvfb did not start\n");
        return 1;
    }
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
    beluta::e2e::PipeWireServer pipewire;
    if (!pipewire.running()) {
        std::printf("PipeWire did not start\n");
        return 1;
    }
    Display* display = XOpenDisplay(xvfb.display().toLocal8Bit().constData());
    if (display == nullptr) {
        std::printf("cannot connect to %s\n", xvfb.display().toLocal8Bit().constData());
        return 1;
    }
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);

    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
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
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr && mkdtemp(runtimeDir) != nullptr) {
        environment.push_back(std::string("XDG_RUNTIME_DIR=") + runtimeDir);
    }

    std::vector<Subject> subjects;
    subjects.emplace_back("floor (a bare QWidget of 402 x 297)",
        std::vector<std::string> { BELUTA_FLOOR }, FloorCaption);
    // Arguments after "--" replace the program's own three configurations, for profiling others;
    // "--versus OTHER" runs another build of the program with each configuration too,
    // interleaved, for a before-and-after figure from one run.
    const std::string versus = option(argc, argv, "--versus", "");
    auto add = [&](const std::string& name, std::vector<std::string> arguments, double startTarget,
                   double memoryTarget, std::vector<std::string> extraEnvironment = {}) {
        arguments.insert(arguments.begin(), program);
        subjects.emplace_back(
            versus.empty() ? name : program + ": " + name, arguments, MainCaption);
        subjects.back().startTarget = startTarget;
        subjects.back().memoryTarget = memoryTarget;
        subjects.back().environment = extraEnvironment;
        if (!versus.empty()) {
            arguments.front() = versus;
            subjects.emplace_back(versus + ": " + name, arguments, MainCaption);
            subjects.back().startTarget = startTarget;
            subjects.back().memoryTarget = memoryTarget;
            subjects.back().environment = extraEnvironment;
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
        // Targets: the dump output within 1.5 x in time and memory, the synthesizer within 2.2 x
        // in time (and 0.7 x VMPK's) and 0.6 x VMPK's memory.
        add("beluta, dump output", { "--output", "dump" }, 1.5, 1.5);
        add("beluta, synthesizer, default driver order (native PipeWire, null sink)",
            { "--soundfont", soundfont }, 2.2, 0,
            { pipewire.nativeEntry().toStdString(), pipewire.environmentEntry().toStdString() });
        add("beluta, synthesizer, default driver order (PulseAudio null sink)",
            { "--soundfont", soundfont }, 2.2, 0);
        add("beluta, synthesizer on JACK (jackd dummy 48000 Hz, 128 frames)",
            { "--audio-driver", "jack", "--soundfont", soundfont }, 0, 0);
    }
    // VMPK with its default sound, on the PulseAudio server, as a player's other choice.
    const std::string vmpk = "/usr/bin/vmpk";
    char vmpkHome[] = "/tmp/beluta-bench-vmpk-XXXXXX";
    const bool withVmpk = !custom && QFileInfo(QString::fromStdString(vmpk)).isExecutable()
        && mkdtemp(vmpkHome) != nullptr;
    if (withVmpk) {
        subjects.emplace_back("VMPK, default sound (PulseAudio null sink)",
            std::vector<std::string> { vmpk }, VmpkCaption);
        subjects.back().environment = { std::string("HOME=") + vmpkHome };
    } else if (!custom) {
        std::printf("VMPK is not installed (scripts/install-deps --bench): no figures beside it\n");
    }

    // "--only TEXT" keeps the floor and the configurations whose name contains TEXT.
    if (const std::string only = option(argc, argv, "--only", ""); !only.empty()) {
        std::vector<Subject> kept;
        for (std::size_t i = 0; i < subjects.size(); ++i) {
            if (i == 0 || subjects[i].name.find(only) != std::string::npos) {
                kept.push_back(subjects[i]);
            }
        }
        subjects = kept;
    }
    auto environmentOf = [&](const Subject& s) {
        std::vector<std::string> all;
        for (const std::string& entry : environment) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& extra : s.environment) {
                replaced = replaced || extra.rfind(name, 0) == 0;
            }
            if (!replaced) {
                all.push_back(entry);
            }
        }
        all.insert(all.end(), s.environment.begin(), s.environment.end());
        return all;
    };
    std::printf("%d interleaved runs of each after one unmeasured run (page cache warm), each "
                "followed by a traced run\n%s\n",
        runs, LoadLine().c_str());
    for (Subject& s : subjects) {
        runOnce(display, s.arguments, environmentOf(s), false);
    }
    for (int i = 0; i < runs; ++i) {
        for (Subject& s : subjects) {
            record(s, runOnce(display, s.arguments, environmentOf(s), false), i, false);
            record(s, runOnce(display, s.arguments, environmentOf(s), true), i, true);
        }
    }
    std::printf("%s\n", LoadLine().c_str());
    const Subject& floor = subjects.front();
    const double floorMs = Summarise(floor.mappedMs).median;
    const Subject* other = nullptr;
    const Subject* dump = nullptr;
    for (const Subject& s : subjects) {
        other = s.caption == VmpkCaption ? &s : other;
        dump = dump == nullptr && s.arguments.size() > 2 && s.arguments[2] == "dump" ? &s : dump;
    }
    report(floor, floor, 0, 0, nullptr);
    reportSplit(floor, floorMs, nullptr, "");
    for (std::size_t i = 1; i < subjects.size(); ++i) {
        const Subject& s = subjects[i];
        const bool ours = &s != other;
        report(s, floor, s.startTarget, s.memoryTarget, ours ? other : nullptr);
        // With --versus, each of the other build's configurations against this build's.
        const bool paired = !versus.empty() && ours && s.arguments.front() == versus;
        if (paired) {
            reportSplit(s, floorMs, &subjects[i - 1], "this configuration of " + program);
        } else {
            reportSplit(s, floorMs, ours && &s != dump ? dump : nullptr, "the dump output");
        }
    }
    XCloseDisplay(display);
    rmdir(runtimeDir);
    if (withVmpk) {
        std::filesystem::remove_all(vmpkHome);
    }
    bool complete = true;
    for (const Subject& s : subjects) {
        complete = complete && s.failures == 0;
    }
    return complete ? 0 : 1;
}
