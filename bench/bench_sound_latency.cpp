// Sound latency of the embedded synthesizer: how many frames a Note-On takes to become audible when
// rendered block by block, the audio buffer each driver is configured with, and the time from a
// Note-On to the first non-silent frame on the synthesizer's JACK port (dummy driver, 48 kHz, 128).
// Also what the program costs while nothing sounds on PulseAudio: wakeups a second and CPU.

#include "audio_analysis.h"
#include "bench_support.h"
#include "e2e/x_session.h"
#include "midi/midi_out.h"
#include "outputs/probe_guard.h"
#include "player_paths.h"
#include "synth/synth_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fluidsynth.h>
#include <functional>
#include <jack/jack.h>
#include <pwd.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace beluta;
using namespace beluta::bench;

namespace
{

// Long enough for the buffer to grow on the first underruns and show whether it then holds.
constexpr int TakeSeconds = 30;

// -60 dBFS: below it a note onset is masked by any room; above it the note has begun.
constexpr float AudibleLevel = 0.001f;

std::string fontArgument(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--soundfont") {
            return argv[i + 1];
        }
    }
    return {};
}

// The latencies to try: "--latency 5,10,20", or the default alone.
std::vector<int> latencyArgument(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--latency") {
            std::vector<int> values;
            for (const QString& part : QString::fromLocal8Bit(argv[i + 1]).split(',')) {
                values.push_back(part.toInt());
            }
            return values;
        }
    }
    return { DefaultLatencyMs };
}

struct Onset {
    int firstNonZero = -1;
    int firstAudible = -1;
};

// Renders blocks of blockFrames after a Note-On sent between two blocks, as an audio driver does.
Onset renderOnset(fluid_synth_t* synth, SynthBackend& backend, int note, int blockFrames)
{
    std::vector<float> left(static_cast<std::size_t>(blockFrames));
    std::vector<float> right(static_cast<std::size_t>(blockFrames));
    backend.send(PackShortMsg(0x90, note, 127));
    Onset onset;
    for (int block = 0; block * blockFrames < 44100 && onset.firstAudible < 0; ++block) {
        fluid_synth_write_float(synth, blockFrames, left.data(), 0, 1, right.data(), 0, 1);
        for (int i = 0; i < blockFrames; ++i) {
            const float level = std::max(std::fabs(left[i]), std::fabs(right[i]));
            const int frame = block * blockFrames + i;
            if (onset.firstNonZero < 0 && level > 0.0f) {
                onset.firstNonZero = frame;
            }
            if (onset.firstAudible < 0 && level >= AudibleLevel) {
                onset.firstAudible = frame;
                break;
            }
        }
    }
    backend.send(PackShortMsg(0x80, note));
    fluid_synth_all_sounds_off(synth, 0);
    // Let the reverb and chorus tails die so the next onset starts from silence.
    for (int i = 0; i < 88200 / blockFrames; ++i) {
        fluid_synth_write_float(synth, blockFrames, left.data(), 0, 1, right.data(), 0, 1);
    }
    return onset;
}

constexpr int BlockFrames = 64; // FluidSynth renders in blocks of 64 frames whatever the stream

// The time a Note-On takes to become audible inside the synthesizer; returns its worst case.
double offlineFigures(const std::string& soundfont)
{
    SynthOptions options;
    options.soundfont = soundfont;
    options.withAudio = false;
    SynthBackend backend(options);
    std::string diagnostic;
    if (!backend.open(diagnostic)) {
        std::printf("offline: synthesizer did not open: %s\n", diagnostic.c_str());
        return -1;
    }
    const double rate = backend.sampleRate();
    std::printf("offline rendering: %s at %.0f Hz, blocks of %d frames\n",
        backend.soundfontPath().c_str(), rate, BlockFrames);
    backend.send(PackShortMsg(0xC0, 1));
    std::vector<double> nonZero;
    std::vector<double> audible;
    for (int note = 48; note <= 84; note += 3) {
        const Onset onset = renderOnset(backend.synth(), backend, note, BlockFrames);
        nonZero.push_back(onset.firstNonZero);
        audible.push_back(onset.firstAudible);
    }
    const Summary z = Summarise(nonZero);
    const Summary a = Summarise(audible);
    std::printf("  Note-On to first non-zero frame: median %.0f, max %.0f frames (%zu notes, "
                "program 1)\n",
        z.median, z.max, z.count);
    std::printf(
        "  Note-On to first frame at -60 dBFS: median %.0f, max %.0f frames = %.2f ms max\n",
        a.median, a.max, a.max * 1000.0 / rate);
    return a.max * 1000.0 / rate;
}

// What the server itself says of the stream: its buffer and sink latency, as pactl lists them.
std::string serverLatencyLine(const QString& serverEntry)
{
    QProcess pactl;
    pactl.setProcessEnvironment(beluta::e2e::MakeEnvironment({ serverEntry }));
    pactl.start(QStringLiteral("pactl"), { QStringLiteral("list"), QStringLiteral("sink-inputs") });
    pactl.waitForFinished(3000);
    QStringList said;
    for (const QString& line : QString::fromUtf8(pactl.readAllStandardOutput()).split('\n')) {
        if (line.trimmed().contains(QStringLiteral("Latency:"))) {
            said << line.trimmed();
        }
    }
    return said.isEmpty() ? "no sink input" : said.join(QStringLiteral(", ")).toStdString();
}

// A sustained organ chord held for 10 s with every core busy, recorded at the null sink's
// monitor: the gaps a listener hears, and the latency the stream reports, at each latency asked.
template <typename Server>
void desktopFigures(const char* label, Server& server, const std::string& soundfont,
    const std::vector<int>& latencies, double onsetMs)
{
    if (!server.running()) {
        std::printf("%s: the server did not start\n", label);
        return;
    }
    setenv("PULSE_SERVER", server.socket().toLocal8Bit().constData(), 1);
    std::printf(
        "%s, null sink, a 4-note organ chord held %d s, every core busy:\n", label, TakeSeconds);
    for (int ms : latencies) {
        SynthOptions options;
        options.soundfont = soundfont;
        options.audioDriver = "pulseaudio";
        options.latencyMs = ms;
        SynthBackend backend(options);
        std::string diagnostic;
        if (!backend.open(diagnostic)) {
            std::printf("  %3d ms: did not open: %s\n", ms, diagnostic.c_str());
            continue;
        }
        beluta::e2e::MonitorRecording recording(server.environmentEntry());
        recording.take(0.2, std::chrono::seconds(2));
        backend.send(PackShortMsg(0xC0, 19));
        for (int note : { 48, 55, 60, 64 }) {
            backend.send(PackShortMsg(0x90, note, 100));
        }
        std::vector<float> heard;
        std::vector<double> reported;
        std::string serverSays;
        {
            beluta::e2e::BusyCores load;
            for (int part = 0; part < TakeSeconds; ++part) {
                auto piece = recording.take(1.0, std::chrono::seconds(3));
                heard.insert(heard.end(), piece.begin(), piece.end());
                if (auto latency = backend.outputLatencyMs()) {
                    reported.push_back(*latency);
                }
                if (part == TakeSeconds - 1) {
                    serverSays = serverLatencyLine(server.environmentEntry());
                }
            }
        }
        for (int note : { 48, 55, 60, 64 }) {
            backend.send(PackShortMsg(0x80, note));
        }
        const auto gaps = beluta::audio::SilentGaps(heard);
        std::size_t silent = 0;
        for (const auto& gap : gaps) {
            silent += gap.length;
        }
        const double minutes = heard.size() / 44100.0 / 60.0;
        const Summary r = Summarise(reported);
        // The gaps of the second half, after the buffer had the first half to grow.
        const std::size_t half = heard.size() / 2;
        const auto lateGaps = std::count_if(
            gaps.begin(), gaps.end(), [half](const auto& gap) { return gap.start >= half; });
        std::printf("  asked %3d ms: %5.1f gaps/min (%zu gaps, %.1f ms silent in %.1f s; %td in "
                    "the second half); stream latency median %.1f, max %.1f ms, ended at %.1f ms; "
                    "key to ear %.1f ms; server at the end: %s\n",
            ms, minutes > 0 ? gaps.size() / minutes : 0.0, gaps.size(), silent * 1000.0 / 44100,
            heard.size() / 44100.0, lateGaps, r.median, r.max,
            reported.empty() ? 0.0 : reported.back(), r.median + onsetMs, serverSays.c_str());
    }
    unsetenv("PULSE_SERVER");
}

// A JACK client with one input port that notes the first frame at or above AudibleLevel.
class PortListener
{
public:
    explicit PortListener(const std::string& server)
    {
        jack_status_t status {};
        client_ = jack_client_open("bench-listener",
            static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
            server.c_str());
        if (client_ == nullptr) {
            return;
        }
        rate_ = jack_get_sample_rate(client_);
        port_ = jack_port_register(
            client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput | JackPortIsTerminal, 0);
        jack_set_process_callback(client_, &PortListener::process, this);
        jack_activate(client_);
    }
    ~PortListener()
    {
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    PortListener(const PortListener&) = delete;
    PortListener& operator=(const PortListener&) = delete;

    bool connect(const char* source)
    {
        return client_ != nullptr && jack_connect(client_, source, jack_port_name(port_)) == 0;
    }

    /// Forgets the last onset and waits for the next one.
    void arm()
    {
        detectedAt_.store(0);
        armed_.store(true);
    }
    /// Microseconds on JACK's clock when the onset frame was read, 0 while none was.
    jack_time_t detectedAt() const { return detectedAt_.load(); }
    /// Consecutive cycles in which the port stayed below AudibleLevel.
    int quietCycles() const { return quietCycles_.load(); }
    jack_nframes_t playbackLatency(const char* port) const
    {
        jack_port_t* p = jack_port_by_name(client_, port);
        jack_latency_range_t range {};
        if (p != nullptr) {
            jack_port_get_latency_range(p, JackPlaybackLatency, &range);
        }
        return range.max;
    }
    jack_client_t* client() const { return client_; }

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto* self = static_cast<PortListener*>(arg);
        const jack_time_t entered = jack_get_time();
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self->port_, frames));
        bool loud = false;
        jack_nframes_t first = 0;
        for (jack_nframes_t i = 0; i < frames; ++i) {
            if (std::fabs(in[i]) >= AudibleLevel) {
                loud = true;
                first = i;
                break;
            }
        }
        self->quietCycles_.store(loud ? 0 : self->quietCycles_.load() + 1);
        if (loud && self->armed_.exchange(false)) {
            // The frame's own time: when this cycle ran, plus its offset in the buffer. The
            // server's frame-time estimate is not used: on the dummy driver it can run ahead of
            // the clock and put an onset before the Note-On that caused it.
            self->detectedAt_.store(
                entered + static_cast<jack_time_t>(first) * 1000000u / self->rate_);
        }
        return 0;
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    jack_nframes_t rate_ = 48000;
    std::atomic<bool> armed_ { false };
    std::atomic<jack_time_t> detectedAt_ { 0 };
    std::atomic<int> quietCycles_ { 0 };
};

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    for (int i = 0; i < timeoutMs; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

void keyToPortFigures(const std::string& serverName, PortListener& listener);

void jackFigures(const std::string& soundfont)
{
    const std::string serverName = "beluta-bench-" + std::to_string(getpid());
    JackServer server(serverName, 48000, 128);
    if (!server.ready()) {
        std::printf("jack: jackd -d dummy did not start; is jackd2 installed?\n");
        return;
    }
    setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);

    SynthOptions options;
    options.soundfont = soundfont;
    options.audioDriver = "jack";
    SynthBackend backend(options);
    std::string diagnostic;
    if (!backend.open(diagnostic)) {
        std::printf("jack: synthesizer did not open: %s\n", diagnostic.c_str());
        return;
    }
    PortListener listener(serverName);
    if (!listener.connect("BELUTA:left")) {
        std::printf("jack: cannot connect to BELUTA:left\n");
        return;
    }
    const jack_nframes_t rate = jack_get_sample_rate(listener.client());
    const jack_nframes_t period = jack_get_buffer_size(listener.client());
    const jack_nframes_t playback = listener.playbackLatency("system:playback_1");
    std::printf("jack (dummy driver, %u Hz, period %u): synthesizer at %.0f Hz, playback latency "
                "%u frames = %.2f ms\n",
        rate, period, backend.sampleRate(), playback, playback * 1000.0 / rate);

    backend.send(PackShortMsg(0xC0, 1));
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(5, 25);
    std::vector<double> latencies;
    int missed = 0;
    for (int n = 0; n < 100; ++n) {
        waitFor([&] { return listener.quietCycles() > 20; }, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        listener.arm();
        const jack_time_t sent = jack_get_time();
        backend.send(PackShortMsg(0x90, 60, 127));
        if (waitFor([&] { return listener.detectedAt() != 0; }, 1000)) {
            latencies.push_back(static_cast<double>(listener.detectedAt() - sent) / 1000.0);
        } else {
            ++missed;
        }
        backend.send(PackShortMsg(0x80, 60));
        fluid_synth_all_sounds_off(backend.synth(), 0);
    }
    const Summary s = Summarise(latencies);
    std::printf("  Note-On through the port to first frame at -60 dBFS on BELUTA:left: "
                "median %.2f, p99 %.2f, max %.2f ms (%zu notes, %d missed)\n",
        s.median, s.p99, s.max, s.count, missed);
    std::printf("  plus the playback latency: median %.2f, max %.2f ms to the output\n",
        s.median + playback * 1000.0 / rate, s.max + playback * 1000.0 / rate);
    backend.close();
    PortListener programListener(serverName);
    keyToPortFigures(serverName, programListener);
}

// The real program under Xvfb: an XTEST key press to the first audible frame on its JACK port.
void keyToPortFigures(const std::string& serverName, PortListener& listener)
{
    beluta::e2e::XvfbServer xvfb;
    if (xvfb.display().isEmpty()) {
        std::printf("key to port: Xvfb did not start\n");
        return;
    }
    beluta::e2e::XClient x(xvfb.display());
    beluta::e2e::AppProcess app(xvfb.display(),
        { QStringLiteral("--audio-driver"), QStringLiteral("jack") },
        { QStringLiteral("JACK_DEFAULT_SERVER=") + QString::fromStdString(serverName) });
    const auto window = x.findWindow(beluta::e2e::MainCaption);
    if (!window) {
        std::printf(
            "key to port: the program's window did not appear: %s\n", qPrintable(app.errorText()));
        return;
    }
    x.focus(*window);
    // The benchmark's own synthesizer has closed, so the program's client takes the plain name.
    const char* port = "BELUTA:left";
    if (!waitFor([&] { return listener.connect(port); }, 3000)) {
        std::printf("key to port: cannot connect to %s\n", port);
        return;
    }
    beluta::e2e::Pause(std::chrono::milliseconds(200));
    const unsigned z = x.keycode("z");
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pause(5, 25);
    std::vector<double> latencies;
    int missed = 0;
    for (int n = 0; n < 30; ++n) {
        waitFor([&] { return listener.quietCycles() > 20; }, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        listener.arm();
        const jack_time_t sent = jack_get_time();
        x.keyDown(z);
        if (waitFor([&] { return listener.detectedAt() != 0; }, 1000)) {
            latencies.push_back(static_cast<double>(listener.detectedAt() - sent) / 1000.0);
        } else {
            ++missed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        x.keyUp(z);
        QCoreApplication::processEvents();
    }
    x.requestClose(*window);
    app.waitForExit();
    const Summary s = Summarise(latencies);
    std::printf("  XTEST key press (Xvfb) through the real program to first frame at -60 dBFS on "
                "its JACK port: median %.2f, p99 %.2f, max %.2f ms (%zu notes, %d missed)\n",
        s.median, s.p99, s.max, s.count, missed);
    const double playbackMs = listener.playbackLatency("system:playback_1") * 1000.0
        / jack_get_sample_rate(listener.client());
    std::printf("  plus the playback latency: median %.2f, max %.2f ms from key to output\n",
        s.median + playbackMs, s.max + playbackMs);
}

// Context switches (wakeups) and CPU ticks of all threads of a process so far.
std::pair<long long, long long> processWakeupsAndTicks(qint64 pid)
{
    long long wakeups = 0;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks + QLatin1Char('/') + task + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:")
                || line.startsWith("nonvoluntary_ctxt_switches:")) {
                wakeups += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
            }
        }
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    long long ticks = 0;
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
        if (fields.size() > 12) {
            ticks = fields[11].toLongLong() + fields[12].toLongLong();
        }
    }
    return { wakeups, ticks };
}

// The real program on PulseAudio with its window open: one key played, then 5 s of nothing,
// then wakeups a second and CPU over the next 10 s.
void idleFigures(const char* label, const QString& serverEntry)
{
    beluta::e2e::XvfbServer xvfb;
    beluta::e2e::XClient x(xvfb.display());
    beluta::e2e::AppProcess app(xvfb.display(),
        { QStringLiteral("--audio-driver"), QStringLiteral("pulseaudio") }, { serverEntry });
    const auto window = x.findWindow(beluta::e2e::MainCaption, std::chrono::seconds(10));
    if (!window) {
        std::printf("%s idle: the window did not appear: %s\n", label, qPrintable(app.errorText()));
        return;
    }
    x.focus(*window);
    x.keyTap(x.keycode("z"));
    beluta::e2e::Pause(std::chrono::seconds(5));
    const qint64 pid = app.process().processId();
    const auto [wakeups0, ticks0] = processWakeupsAndTicks(pid);
    constexpr int Seconds = 10;
    beluta::e2e::Pause(std::chrono::seconds(Seconds));
    const auto [wakeups1, ticks1] = processWakeupsAndTicks(pid);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::printf("%s idle, window open, 5 s after the last note: %.1f wakeups/s, %.2f %% of a core "
                "(over %d s)\n",
        label, static_cast<double>(wakeups1 - wakeups0) / Seconds,
        100.0 * static_cast<double>(ticks1 - ticks0) / tick / Seconds, Seconds);
    x.requestClose(*window);
    app.waitForExit();
}

bool hasFlag(int argc, char** argv, const char* flag)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == flag) {
            return true;
        }
    }
    return false;
}

std::string userName()
{
    passwd entry {};
    passwd* found = nullptr;
    std::array<char, 4096> buffer {};
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0
        || found == nullptr) {
        return "uid " + std::to_string(geteuid());
    }
    return entry.pw_name;
}

// The player paths again as the unprivileged user "player" (created when missing), with a
// runtime folder and home of its own: a desktop user without real-time rights.
void playerPathsAsUser(const char* self)
{
    bool known = false;
    {
        passwd entry {};
        passwd* found = nullptr;
        std::array<char, 4096> buffer {};
        known = getpwnam_r("player", &entry, buffer.data(), buffer.size(), &found) == 0
            && found != nullptr;
    }
    if (!known
        && QProcess::execute(QStringLiteral("useradd"),
               { QStringLiteral("-M"), QStringLiteral("-r"), QStringLiteral("player") })
            != 0) {
        std::printf("as a normal user: useradd could not create the user \"player\"\n");
        return;
    }
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/beluta-bench-user-XXXXXX"));
    if (!folder.isValid()
        || QProcess::execute(
               QStringLiteral("chown"), { QStringLiteral("player:player"), folder.path() })
            != 0) {
        std::printf("as a normal user: no runtime folder\n");
        return;
    }
    std::fflush(stdout);
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    run.start(QStringLiteral("setpriv"),
        { QStringLiteral("--reuid=player"), QStringLiteral("--regid=player"),
            QStringLiteral("--clear-groups"), QStringLiteral("env"),
            QStringLiteral("XDG_RUNTIME_DIR=") + folder.path(),
            QStringLiteral("HOME=") + folder.path(), QString::fromLocal8Bit(self),
            QStringLiteral("--player-paths-only") });
    run.waitForFinished(15 * 60 * 1000);
}

} // namespace

int main(int argc, char** argv)
{
    beluta::KeepJackFromStartingServer();
    QCoreApplication app(argc, argv);
    std::printf("bench_sound_latency\n%s\n", MachineLine().c_str());
    const std::string soundfont = fontArgument(argc, argv);
    if (hasFlag(argc, argv, "--player-paths-only")) {
        PlayerPathFigures(userName().c_str());
        jackFigures(soundfont);
        return 0;
    }
    const double onsetMs = offlineFigures(soundfont);
    const std::vector<int> latencies = latencyArgument(argc, argv);
    {
        beluta::e2e::PulseServer pulse;
        desktopFigures("PulseAudio", pulse, soundfont, latencies, onsetMs);
        idleFigures("PulseAudio", pulse.environmentEntry());
    }
    {
        beluta::e2e::PipeWireServer pipewire;
        desktopFigures("PipeWire (pipewire-pulse)", pipewire, soundfont, latencies, onsetMs);
        idleFigures("PipeWire (pipewire-pulse)", pipewire.environmentEntry());
    }
    jackFigures(soundfont);
    PlayerPathFigures(userName().c_str());
    if (geteuid() == 0 && !hasFlag(argc, argv, "--no-user")) {
        playerPathsAsUser(argv[0]);
    }
    return 0;
}
