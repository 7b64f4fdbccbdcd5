// Start-up: from exec of the real program to its main window being mapped, under a private Xvfb,
// with the embedded synthesizer playing the full FluidR3 GM SoundFont on JACK's dummy driver; and
// the resident memory after three seconds idle.

#include "bench_support.h"
#include "e2e/x_session.h"

#include <QCoreApplication>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <cstring>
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
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && !event.xmap.override_redirect) {
                return event.xmap.window;
            }
        }
        pollfd fd { ConnectionNumber(display), POLLIN, 0 };
        poll(&fd, 1, 1);
    }
    return 0;
}

struct Run {
    double mappedMs = -1;
    ResidentMemory memory;
    std::string title;
};

Run runOnce(Display* display, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment, bool measureMemory)
{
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

    XSync(display, True);
    Run run;
    pid_t pid = -1;
    const double start = NowMicros();
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return run;
    }
    const Window window = waitForMap(display, 10000);
    const double mapped = NowMicros();
    if (window != 0) {
        run.mappedMs = (mapped - start) / 1000.0;
        run.title = windowTitle(display, window);
        if (measureMemory) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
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
    return run;
}

// Starts the program runs times and prints the median time to its window and its memory.
bool measure(Display* display, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment, int runs, const char* setting, bool jack)
{
    std::string commandLine;
    for (const auto& a : arguments) {
        commandLine += a + " ";
    }
    std::printf("%s\n  %s\n", commandLine.c_str(), setting);

    // One unmeasured run fills the page cache, as a user's second start would find it.
    runOnce(display, arguments, environment, false);
    std::vector<double> mapped;
    std::vector<double> resident;
    std::vector<double> own;
    ResidentMemory lastMemory;
    for (int i = 0; i < runs; ++i) {
        const Run run = runOnce(display, arguments, environment, i < 3);
        if (run.mappedMs < 0) {
            std::printf("  run %d: no window within 10 s\n", i + 1);
            continue;
        }
        if (run.title != MainCaption) {
            std::printf("  run %d: the first window was \"%s\", not the main window\n", i + 1,
                run.title.c_str());
            continue;
        }
        mapped.push_back(run.mappedMs);
        if (run.memory.rssKb > 0) {
            resident.push_back(static_cast<double>(run.memory.rssKb) / 1024.0);
            own.push_back(static_cast<double>(run.memory.anonKb + run.memory.fileKb) / 1024.0);
            lastMemory = run.memory;
        }
    }
    const Summary m = Summarise(mapped);
    const Summary r = Summarise(resident);
    const Summary o = Summarise(own);
    std::printf("  exec to main window mapped: median %.1f ms, max %.1f ms (%zu of %d runs; "
                "target under 70 ms)\n",
        m.median, m.max, m.count, runs);
    std::printf("  resident memory after 3 s idle (VmRSS): median %.1f MB, max %.1f MB (%zu runs; "
                "target under 60 MB)\n",
        r.median, r.max, r.count);
    std::printf("    anonymous %.1f MB + files %.1f MB = %.1f MB of its own, shared memory %.1f "
                "MB%s\n",
        lastMemory.anonKb / 1024.0, lastMemory.fileKb / 1024.0, o.median,
        lastMemory.shmemKb / 1024.0,
        jack ? " (the JACK server's segment, which libjack maps and locks in every client)" : "");
    return m.count == static_cast<std::size_t>(runs);
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback)
{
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
    const std::string serverName = "beluta-bench-" + std::to_string(getpid());
    JackServer jack(serverName, 48000, 128);
    if (!jack.ready()) {
        std::printf("jackd -d dummy did not start\n");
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
    // Arguments after "--" replace the program's own, for profiling other configurations.
    std::vector<std::string> arguments
        = { program, "--audio-driver", "jack", "--soundfont", soundfont };
    bool custom = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--") {
            arguments.assign(argv + i + 1, argv + argc);
            arguments.insert(arguments.begin(), program);
            custom = true;
            break;
        }
    }
    bool complete = measure(
        display, arguments, environment, runs, "on JACK (jackd dummy 48000 Hz, 128 frames)", true);
    if (!custom) {
        // The default driver order, as on a desktop with a sound server: PulseAudio first.
        beluta::e2e::PulseServer pulse;
        if (!pulse.running()) {
            std::printf("PulseAudio did not start; no figures for the default driver\n");
        } else {
            environment.push_back(pulse.environmentEntry().toStdString());
            complete
                = measure(display, { program, "--soundfont", soundfont }, environment, runs,
                      "with the default driver order, PulseAudio with a null sink running", false)
                && complete;
        }
    }
    XCloseDisplay(display);
    return complete ? 0 : 1;
}
