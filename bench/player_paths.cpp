#include "player_paths.h"

#include "audio_analysis.h"
#include "bench_support.h"
#include "e2e/x_session.h"
#include "sink_recorder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace beluta::bench
{

namespace
{

using namespace std::chrono_literals;
using beluta::e2e::XClient;

constexpr int Presses = 20;
constexpr auto HeldUnderLoad = 8s;

// A player that can be struck: a key press to an X window, or a command to a program.
struct Player {
    std::function<void(bool down)> note; ///< middle C down or up
    std::function<void(bool down)> chord; ///< a three-note chord down or up
};

// The null sink's own latency as the server reports it, in ms: how far ahead of its clock it
// renders, so how long after reaching the monitor a sample would leave a real device.
double sinkLatencyMs(const QString& serverEntry)
{
    QProcess pactl;
    pactl.setProcessEnvironment(beluta::e2e::MakeEnvironment({ serverEntry }));
    pactl.start(QStringLiteral("pactl"), { QStringLiteral("list"), QStringLiteral("sinks") });
    pactl.waitForFinished(3000);
    for (const QString& line : QString::fromUtf8(pactl.readAllStandardOutput()).split('\n')) {
        const QString text = line.trimmed();
        if (text.startsWith(QStringLiteral("Latency:"))) {
            return text.section(QLatin1Char(' '), 1, 1).toDouble() / 1000.0;
        }
    }
    return 0;
}

struct PathFigures {
    Summary keyToEar; ///< to the monitor
    double sinkMs = 0; ///< the sink's own latency, added for the time to its output
    int missed = 0;
    double gapsPerMinute = -1;
    std::size_t gaps = 0;
    double silentMs = 0;
};

PathFigures measure(SinkRecorder& recorder, const Player& player, const QString& serverEntry)
{
    PathFigures figures;
    std::vector<double> latencies;
    std::mt19937 random(5);
    std::uniform_int_distribution<int> pause(20, 60);
    for (int n = 0; n < Presses; ++n) {
        recorder.waitForQuiet(200ms, 3s);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        const double pressed = NowMicros();
        player.note(true);
        if (auto onset = recorder.onsetAfter(pressed, 1s)) {
            latencies.push_back((*onset - pressed) / 1000.0);
        } else {
            ++figures.missed;
        }
        std::this_thread::sleep_for(150ms);
        player.note(false);
    }
    figures.keyToEar = Summarise(latencies);
    figures.sinkMs = sinkLatencyMs(serverEntry);
    recorder.waitForQuiet(300ms, 5s);
    const double pressed = NowMicros();
    player.chord(true);
    const auto onset = recorder.onsetAfter(pressed, 1s);
    {
        beluta::e2e::BusyCores load;
        std::this_thread::sleep_for(HeldUnderLoad);
    }
    const double released = NowMicros();
    player.chord(false);
    if (onset) {
        // From just after the onset to the release: a held chord never falls to exact zeros.
        std::this_thread::sleep_for(300ms);
        const auto heard = recorder.between(*onset + 50000.0, released);
        const auto gaps = beluta::audio::SilentGaps(heard);
        figures.gaps = gaps.size();
        for (const auto& gap : gaps) {
            figures.silentMs += 1000.0 * static_cast<double>(gap.length) / RecordRate;
        }
        const double minutes = static_cast<double>(heard.size()) / RecordRate / 60.0;
        figures.gapsPerMinute = minutes > 0 ? static_cast<double>(gaps.size()) / minutes : -1;
    }
    return figures;
}

void printFigures(const char* what, const PathFigures& f, SinkRecorder& recorder)
{
    const Summary chain = recorder.chainDelay();
    std::printf("  %-36s key to ear %6.2f ms (to the monitor median %.2f, p99 %.2f ms, %zu "
                "presses, %d missed, recording chain %.2f ms taken off; plus the sink's %.2f "
                "ms); held chord, every core busy: %.1f gaps/min (%zu gaps, %.1f ms silent)\n",
        what, f.keyToEar.median + f.sinkMs, f.keyToEar.median, f.keyToEar.p99, f.keyToEar.count,
        f.missed, chain.median, f.sinkMs, f.gapsPerMinute, f.gaps, f.silentMs);
    std::fflush(stdout);
}

// A window of the X display played with its keys: z for middle C, z c b for C E G.
Player keysOf(XClient& x, unsigned long window)
{
    const unsigned z = x.keycode("z");
    const unsigned c = x.keycode("c");
    const unsigned b = x.keycode("b");
    return { [&x, window, z](bool down) {
                x.focus(window);
                down ? x.keyDown(z) : x.keyUp(z);
                x.sync();
            },
        [&x, window, z, c, b](bool down) {
            x.focus(window);
            for (unsigned key : { z, c, b }) {
                down ? x.keyDown(key) : x.keyUp(key);
            }
            x.sync();
        } };
}

// CPU time of every thread of a process in ns, and how often its threads were switched in.
struct ProcessCost {
    double cpuNs = 0;
    double switches = 0;
};

ProcessCost costOf(qint64 pid)
{
    ProcessCost cost;
    const QString task = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile sched(task + QLatin1Char('/') + tid + QStringLiteral("/schedstat"));
        if (sched.open(QIODevice::ReadOnly)) {
            const QStringList fields = QString::fromLatin1(sched.readAll()).split(QLatin1Char(' '));
            cost.cpuNs += fields.value(0).toDouble();
            // The third field counts the times the thread was put on a CPU: its wakeups.
            cost.switches += fields.value(2).toDouble();
        }
    }
    return cost;
}

struct IdleFigures {
    double cpuPercent = -1;
    double wakeupsPerSecond = -1;
};

// After 5 s without sound, 10 s of the process doing nothing.
IdleFigures idleOf(qint64 pid)
{
    std::this_thread::sleep_for(5s);
    const ProcessCost before = costOf(pid);
    const double start = NowMicros();
    std::this_thread::sleep_for(10s);
    const ProcessCost after = costOf(pid);
    const double seconds = (NowMicros() - start) / 1e6;
    return { 100.0 * (after.cpuNs - before.cpuNs) / 1e9 / seconds,
        (after.switches - before.switches) / seconds };
}

// The program on a desktop server through its PulseAudio protocol.
template <typename Server>
std::optional<PathFigures> programOn(
    Server& server, const char* what, beluta::e2e::XvfbServer& xvfb, IdleFigures* idle = nullptr)
{
    if (!server.running()) {
        std::printf("  %-34s the server did not start\n", what);
        return std::nullopt;
    }
    SinkRecorder recorder(server.socket());
    XClient x(xvfb.display());
    beluta::e2e::AppProcess app(xvfb.display(),
        { QStringLiteral("--audio-driver"), QStringLiteral("pulseaudio") },
        { server.environmentEntry() });
    const auto window = x.findWindow(beluta::e2e::MainCaption, 10000ms);
    if (!recorder.started() || !window) {
        std::printf("  %-34s did not start: %s\n", what, qPrintable(app.errorText()));
        return std::nullopt;
    }
    std::this_thread::sleep_for(300ms);
    const PathFigures figures = measure(recorder, keysOf(x, *window), server.environmentEntry());
    printFigures(what, figures, recorder);
    if (idle != nullptr) {
        *idle = idleOf(app.process().processId());
    }
    x.requestClose(*window);
    app.waitForExit();
    return figures;
}

// VMPK, Debian's virtual MIDI piano keyboard, with its default sound: its built-in synthesizer
// through PulseAudio.
std::optional<PathFigures> vmpkOn(
    beluta::e2e::PulseServer& server, beluta::e2e::XvfbServer& xvfb, IdleFigures& idle)
{
    const char* what = "VMPK, default sound";
    if (QStandardPaths::findExecutable(QStringLiteral("vmpk")).isEmpty()) {
        std::printf("  %-34s not installed: scripts/install-deps --bench\n", what);
        return std::nullopt;
    }
    QTemporaryDir home;
    SinkRecorder recorder(server.socket());
    XClient x(xvfb.display());
    QProcess vmpk;
    vmpk.setProcessEnvironment(beluta::e2e::MakeEnvironment(
        { server.environmentEntry(), QStringLiteral("DISPLAY=") + xvfb.display(),
            QStringLiteral("HOME=") + home.path(),
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bench-bus") },
        { QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("XDG_CONFIG_HOME") }));
    vmpk.setStandardOutputFile(QProcess::nullDevice());
    vmpk.setStandardErrorFile(QProcess::nullDevice());
    vmpk.start(QStringLiteral("vmpk"), {});
    auto window = x.findWindow(QStringLiteral("VMPK"), 10000ms);
    if (!window) {
        window = x.findWindow(QStringLiteral("Virtual MIDI Piano Keyboard"), 2000ms);
    }
    if (!recorder.started() || !window) {
        std::printf("  %-34s its window did not appear\n", what);
        vmpk.kill();
        vmpk.waitForFinished(3000);
        return std::nullopt;
    }
    std::this_thread::sleep_for(1s);
    const PathFigures figures = measure(recorder, keysOf(x, *window), server.environmentEntry());
    printFigures(what, figures, recorder);
    idle = idleOf(vmpk.processId());
    vmpk.terminate();
    if (!vmpk.waitForFinished(5000)) {
        vmpk.kill();
        vmpk.waitForFinished(3000);
    }
    return figures;
}

// FluidSynth's own program on the same server, struck through its command shell.
std::optional<PathFigures> fluidsynthOn(beluta::e2e::PulseServer& server)
{
    const char* what = "fluidsynth -a pulseaudio";
    const char* font = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    SinkRecorder recorder(server.socket());
    QProcess synth;
    synth.setProcessEnvironment(beluta::e2e::MakeEnvironment({ server.environmentEntry() }));
    synth.setStandardOutputFile(QProcess::nullDevice());
    synth.setStandardErrorFile(QProcess::nullDevice());
    synth.start(QStringLiteral("fluidsynth"),
        { QStringLiteral("-a"), QStringLiteral("pulseaudio"), QStringLiteral("-q"),
            QLatin1String(font) });
    if (!recorder.started() || !synth.waitForStarted(5000)) {
        std::printf("  %-34s did not start\n", what);
        return std::nullopt;
    }
    // The SoundFont loads before the shell reads commands.
    synth.write("noteon 0 60 1\n");
    synth.waitForBytesWritten(1000);
    recorder.onsetAfter(0, 5s);
    auto send = [&synth](const char* command) {
        synth.write(command);
        synth.waitForBytesWritten(1000);
    };
    const Player player { [&](bool down) { send(down ? "noteon 0 60 127\n" : "noteoff 0 60\n"); },
        [&](bool down) {
            send(down ? "noteon 0 60 100\nnoteon 0 64 100\nnoteon 0 67 100\n"
                      : "noteoff 0 60\nnoteoff 0 64\nnoteoff 0 67\n");
        } };
    send("noteoff 0 60\n");
    const PathFigures figures = measure(recorder, player, server.environmentEntry());
    printFigures(what, figures, recorder);
    synth.write("quit\n");
    synth.closeWriteChannel();
    if (!synth.waitForFinished(5000)) {
        synth.kill();
        synth.waitForFinished(3000);
    }
    return figures;
}

void ratio(const char* peer, const std::optional<PathFigures>& ours,
    const std::optional<PathFigures>& theirs)
{
    if (ours && theirs && theirs->keyToEar.median > 0) {
        const double a = ours->keyToEar.median + ours->sinkMs;
        const double b = theirs->keyToEar.median + theirs->sinkMs;
        std::printf("  BELUTA against %s: key to ear %.2f × (%.2f against %.2f ms); gaps/min "
                    "%.1f against %.1f\n",
            peer, a / b, a, b, ours->gapsPerMinute, theirs->gapsPerMinute);
    }
}

} // namespace

void PlayerPathFigures(const char* who)
{
    std::printf("what a player meets, as %s: the real program under Xvfb, XTEST keys, heard at "
                "the null sink's monitor; default latency:\n",
        who);
    beluta::e2e::XvfbServer xvfb;
    if (xvfb.display().isEmpty()) {
        std::printf("  Xvfb did not start\n");
        return;
    }
    {
        beluta::e2e::PulseServer pulse;
        IdleFigures oursIdle;
        IdleFigures vmpkIdle;
        const auto ours = programOn(pulse, "BELUTA on PulseAudio", xvfb, &oursIdle);
        const auto vmpk = vmpkOn(pulse, xvfb, vmpkIdle);
        const auto fluid = fluidsynthOn(pulse);
        ratio("VMPK", ours, vmpk);
        ratio("fluidsynth", ours, fluid);
        std::printf("  idle, window open, 5 s after the last sound: BELUTA %.2f %% of a core, %.0f "
                    "wakeups/s; VMPK %.2f %%, %.0f wakeups/s\n",
            oursIdle.cpuPercent, oursIdle.wakeupsPerSecond, vmpkIdle.cpuPercent,
            vmpkIdle.wakeupsPerSecond);
    }
    {
        beluta::e2e::PipeWireServer pipewire;
        programOn(pipewire, "BELUTA on PipeWire (pipewire-pulse)", xvfb);
    }
    // The native PipeWire output is measured here, beside PipeWire's PulseAudio server, once it
    // exists (--audio-driver pipewire, recorded with pw-record).
    // JACK: key to the program's port plus the server's playback latency (bench_sound_latency's
    // JACK section).
}

} // namespace beluta::bench
