// Sound latency of the embedded synthesizer: how many frames a Note-On takes to become audible when
// rendered block by block, the audio buffer each driver is configured with, the time from a
// Note-On to the first non-silent frame on the synthesizer's JACK port (dummy driver, 48 kHz, 128),
// and natively on PipeWire: XTEST key to the first audible sample at the sink, gaps per minute with
// every core busy beside a reference stream, and what the idle program costs.

#include "audio/pipewire_output.h"
#include "audio_analysis.h"
#include "bench_support.h"
#include "desktop_takes.h"
#include "driver_life.h"
#include "e2e/x_session.h"
#include "graph_clock.h"
#include "logs/probe_guard.h"
#include "midi/midi_out.h"
#include "player_paths.h"
#include "synth/synth_backend.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fluidsynth.h>
#include <functional>
#include <jack/jack.h>
#include <map>
#include <memory>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <pwd.h>
#include <random>
#include <sched.h>
#include <signal.h>
#include <spa/param/audio/format-utils.h>
#include <span>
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

// Returns the word after the first --soundfont. The loop stops one short of the end, so a flag
// given as the last word has no value to read and is passed over.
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
std::vector<int> latencyArgument(int argc, char** argv, std::vector<int> otherwise)
{
    // The first --latency wins and replaces the default list as a whole. The values keep the order
    // given, so "5,10,20" is measured as 5, 10 and then 20 ms.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--latency") {
            std::vector<int> values;
            for (const QString& part : QString::fromLocal8Bit(argv[i + 1]).split(',')) {
                values.push_back(part.toInt());
            }
            return values;
        }
    }
    return otherwise;
}

// Both fields count frames from the first one rendered after the Note-On, and -1 means the level
// was not reached. firstNonZero can come well before firstAudible, since an attack starts below
// the audible level.
struct Onset {
    int firstNonZero = -1;
    int firstAudible = -1;
};

// Renders blocks of blockFrames after a Note-On sent between two blocks, as an audio driver does.
Onset renderOnset(fluid_synth_t* synth, SynthBackend& backend, int note, int blockFrames)
{
    // The buffers hold one block and are overwritten by each render, so a frame's position comes
    // from the block number: with blocks of 64, index 10 of block 3 is frame 202.
    std::vector<float> left(static_cast<std::size_t>(blockFrames));
    std::vector<float> right(static_cast<std::size_t>(blockFrames));
    backend.send(PackShortMsg(0x90, note, 127));
    Onset onset;
    // Gives up after about a second at 44.1 kHz: with 64-frame blocks the last one tried is block
    // 689, which starts at frame 44096. Finding the audible frame also ends the loop.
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
    // The Note-Off alone would leave the release phase sounding, so the channel's voices are cut
    // as well before the tails are rendered away below.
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
    // With audio off, the blocks rendered by renderOnset are what moves the synthesizer forward.
    // The result is therefore counted in frames and does not depend on machine load or on a
    // driver's buffer.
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
    // Thirteen notes, three semitones apart from 48 to 84, so that the worst case covers several
    // parts of the keyboard and not one sample's attack.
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
    // Frames become milliseconds at the synthesizer's own rate: 441 frames at 44100 Hz are 10 ms.
    // desktopFigures adds this to the stream latency to estimate the time from key to ear.
    return a.max * 1000.0 / rate;
}

// What the server itself says of the stream: its buffer and sink latency, as pactl lists them.
std::string serverLatencyLine(const QString& serverEntry)
{
    // The child gets the server through its own environment, so the answer comes from the server
    // under test and not from the user's desktop. The wait is bounded at 3 s; when no latency line
    // was read, the text "no sink input" goes into the report instead.
    QProcess pactl;
    pactl.setProcessEnvironment(beluta::e2e::MakeEnvironment({ serverEntry }));
    pactl.start(QStringLiteral("pactl"), { QStringLiteral("list"), QStringLiteral("sink-inputs") });
    pactl.waitForFinished(3000);
    QStringList said;
    for (const QString& line : QString::fromUtf8(pactl.readAllStandardOutput()).split('\n')) {
        // The match on "Latency:" takes in both the buffer and the sink line of a sink input, and
        // they are joined in the order printed.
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
    // Works with any server type that offers running(), socket() and environmentEntry(); main uses
    // it for PulseAudio and for PipeWire's PulseAudio server. This check comes before PULSE_SERVER
    // is set, so leaving here has nothing to undo.
    if (!server.running()) {
        std::printf("%s: the server did not start\n", label);
        return;
    }
    // The synthesizer runs inside this process, so its PulseAudio client finds the server through
    // this process's environment. The variable is removed at the end, so that later measurements
    // do not inherit a server that is about to stop.
    setenv("PULSE_SERVER", server.socket().toLocal8Bit().constData(), 1);
    std::printf(
        "%s, null sink, a 4-note organ chord held %d s, every core busy:\n", label, TakeSeconds);
    for (int ms : latencies) {
        SynthOptions options;
        options.soundfont = soundfont;
        options.audioDriver = "pulseaudio";
        options.latencyMs = ms;
        // A new backend for each latency, so a buffer that grew during one take does not carry
        // over into the next.
        SynthBackend backend(options);
        std::string diagnostic;
        if (!backend.open(diagnostic)) {
            std::printf("  %3d ms: did not open: %s\n", ms, diagnostic.c_str());
            continue;
        }
        beluta::e2e::MonitorRecording recording(server.environmentEntry());
        // The result is dropped on purpose: it gets the recorder going before the first note, so
        // that its own start does not fall into the take.
        recording.take(0.2, std::chrono::seconds(2));
        backend.send(PackShortMsg(0xC0, 19));
        for (int note : { 48, 55, 60, 64 }) {
            backend.send(PackShortMsg(0x90, note, 100));
        }
        std::vector<float> heard;
        std::vector<double> reported;
        std::string serverSays;
        {
            // The load lives as long as this block. It covers the whole take and ends before the
            // notes are released and the gaps are counted.
            beluta::e2e::BusyCores load;
            for (int part = 0; part < TakeSeconds; ++part) {
                auto piece = recording.take(1.0, std::chrono::seconds(3));
                heard.insert(heard.end(), piece.begin(), piece.end());
                // Sampled once per recorded second, at most 30 times a take, which shows whether
                // the latency grew: the report gives its median, its maximum and the last value
                // seen.
                if (auto latency = backend.outputLatencyMs()) {
                    reported.push_back(*latency);
                }
                // The server is asked during the last second, while the chord still sounds and the
                // cores are still busy. After the backend closes there would be no stream left to
                // list.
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
        // The rate is taken over the audio actually recorded and not over the time asked for. For
        // example, 1,323,000 samples are 30 s or 0.5 min, so 3 gaps make 6 gaps/min. An empty
        // recording would give 0 minutes, hence the test before the division below.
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
    // JackNoStartServer makes a missing server an error instead of launching one, and
    // JackServerName is what makes the extra server argument count. port_ and rate_ are set before
    // the callback is registered and the client activated, because process reads both on JACK's
    // thread as soon as it runs.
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
        // Deactivating first stops the process callback, which holds a pointer to this object,
        // before the client and then the members go away. That pointer is also why the class
        // cannot be copied.
        if (client_ != nullptr) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    PortListener(const PortListener&) = delete;
    PortListener& operator=(const PortListener&) = delete;

    bool connect(const char* source)
    {
        // Returns false when the client did not open or the source port does not exist yet. It may
        // be called again, and keyToPortFigures does so until the program's port appears.
        return client_ != nullptr && jack_connect(client_, source, jack_port_name(port_)) == 0;
    }

    /// Forgets the last onset and waits for the next one.
    void arm()
    {
        // The old time is cleared before arming. In the other order the audio thread could store a
        // new onset between the two lines and have it wiped, and the note would count as missed.
        detectedAt_.store(0);
        armed_.store(true);
    }
    /// Microseconds on JACK's clock when the onset frame was read, 0 while none was.
    jack_time_t detectedAt() const { return detectedAt_.load(); }
    /// Consecutive cycles in which the port stayed below AudibleLevel.
    int quietCycles() const { return quietCycles_.load(); }
    jack_nframes_t playbackLatency(const char* port) const
    {
        // The name is looked up at each call, and a port that does not exist gives 0. Of the
        // latency range the maximum is returned, the worst case for the listener.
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
        // Read at the top of the cycle, before the scan, because the onset is this time plus the
        // frame's offset. The time spent searching the buffer must not be added to it.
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
        // A plain load and store is enough, because this thread alone writes the counter; the main
        // thread only reads it to wait for silence.
        self->quietCycles_.store(loud ? 0 : self->quietCycles_.load() + 1);
        // The exchange runs only in a loud cycle and succeeds once per arm(), so the later cycles
        // of the same note cannot overwrite the onset. With the first loud sample at index 96 and
        // a rate of 48000, the stored time is 2000 µs after the cycle began.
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
    // Replaced by the server's rate when the client opens. The callback divides by it, so it must
    // not be 0.
    jack_nframes_t rate_ = 48000;
    std::atomic<bool> armed_ { false };
    std::atomic<jack_time_t> detectedAt_ { 0 };
    std::atomic<int> quietCycles_ { 0 };
};

// Polls about once a millisecond, then looks one last time after the final sleep. Scheduling can
// stretch the total beyond timeoutMs. The polling step does not blur the latencies, since those
// use times stored by the audio callbacks and not the moment this returns.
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

// Declared here because jackFigures calls it as its last step, on the same server, once its own
// synthesizer has closed.
void keyToPortFigures(const std::string& serverName, PortListener& listener);

void jackFigures(const std::string& soundfont)
{
    // The process id in the name lets two runs, or a server already on the machine, exist side by
    // side.
    const std::string serverName = "beluta-bench-" + std::to_string(getpid());
    JackServer server(serverName, 48000, 128);
    if (!server.ready()) {
        std::printf("jack: jackd -d dummy did not start; is jackd2 installed?\n");
        return;
    }
    // The synthesizer options carry no server name, so the JACK client inside the backend has to
    // find the server through the default one in the environment.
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
    // At 48 kHz a period of 128 frames is 2.67 ms, which is the grain to expect in the figures
    // that follow.
    std::printf("jack (dummy driver, %u Hz, period %u): synthesizer at %.0f Hz, playback latency "
                "%u frames = %.2f ms\n",
        rate, period, backend.sampleRate(), playback, playback * 1000.0 / rate);

    backend.send(PackShortMsg(0xC0, 1));
    // The fixed seed gives the same series of pauses in each run. The pauses themselves vary from
    // 5 to 25 ms so that the Note-On falls at different points of the audio period; a constant
    // wait could keep hitting the same phase and hide the spread.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(5, 25);
    std::vector<double> latencies;
    int missed = 0;
    for (int n = 0; n < 100; ++n) {
        // More than 20 quiet cycles of 128 frames is at least 56 ms of silence, so the tail of the
        // last note cannot be taken for the onset of the next.
        waitFor([&] { return listener.quietCycles() > 20; }, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        // The order matters: arm, then read the clock, then send. Arming after the send could miss
        // a fast onset, and reading the clock after it would make the latency too short.
        listener.arm();
        const jack_time_t sent = jack_get_time();
        backend.send(PackShortMsg(0x90, 60, 127));
        if (waitFor([&] { return listener.detectedAt() != 0; }, 1000)) {
            latencies.push_back(static_cast<double>(listener.detectedAt() - sent) / 1000.0);
        } else {
            ++missed;
        }
        // Released and then cut off, also after a missed note, so that the next round's wait for
        // silence can end.
        backend.send(PackShortMsg(0x80, 60));
        fluid_synth_all_sounds_off(backend.synth(), 0);
    }
    const Summary s = Summarise(latencies);
    std::printf("  Note-On through the port to first frame at -60 dBFS on BELUTA:left: "
                "median %.2f, p99 %.2f, max %.2f ms (%zu notes, %d missed)\n",
        s.median, s.p99, s.max, s.count, missed);
    std::printf("  plus the playback latency: median %.2f, max %.2f ms to the output\n",
        s.median + playback * 1000.0 / rate, s.max + playback * 1000.0 / rate);
    // Closing frees the client name that the real program takes next. The second listener asks for
    // the same name as the first, which is still open; without JackUseExactName the server gives
    // it a unique one.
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
    // The program runs as its own process with the server's name in its environment, so the figure
    // covers X event delivery, the key handler, the synthesizer and the JACK client together.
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
    // The window can be there before the audio client has registered its port, so the connection
    // is retried for up to 3 s.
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
        // JACK's clock is used on both sides, here and in the listener's callback, so the
        // difference needs no conversion between clocks.
        const jack_time_t sent = jack_get_time();
        x.keyDown(z);
        if (waitFor([&] { return listener.detectedAt() != 0; }, 1000)) {
            latencies.push_back(static_cast<double>(listener.detectedAt() - sent) / 1000.0);
        } else {
            ++missed;
        }
        // The key is held a little so that press and release do not reach the program back to
        // back. It is released after a miss too, since a key left down would not give a fresh
        // press in the next round.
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
    // The onset was seen at the program's port, before the device. The server's playback latency
    // for the output port is added to estimate when the sound leaves the machine.
    const double playbackMs = listener.playbackLatency("system:playback_1") * 1000.0
        / jack_get_sample_rate(listener.client());
    std::printf("  plus the playback latency: median %.2f, max %.2f ms from key to output\n",
        s.median + playbackMs, s.max + playbackMs);
}

// Monotonic time in microseconds, the clock of both the key press and the listener.
std::int64_t monotonicUs()
{
    // Whole seconds and nanoseconds join into one integer: 12 s and 345,678,000 ns give 12,345,678
    // µs. The monotonic clock does not jump when the system time is set, so differences between
    // two readings stay valid.
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Two native streams of the benchmark's own in one PipeWire context: a listener on the "null"
// sink's output that notes when the first sample at AudibleLevel was played there, and a click
// player whose clicks have a known time, to measure the listener's own delay in the same run.
class PipeWireProbe
{
public:
    // The runtime folder must be in the environment before the context connects, because that is
    // where PipeWire looks for the server's socket. Once the loop's thread runs, PipeWire objects
    // may be touched only under its lock, hence the lock around connecting and creating the
    // streams. Without a connection both streams stay null and ready() returns false.
    explicit PipeWireProbe(const QString& runtimeDir)
    {
        setenv("PIPEWIRE_RUNTIME_DIR", runtimeDir.toLocal8Bit().constData(), 1);
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("bench", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_ != nullptr) {
            listener_ = makeStream("bench-listener", PW_DIRECTION_INPUT, &listenEvents());
            player_ = makeStream("bench-click", PW_DIRECTION_OUTPUT, &clickEvents());
        }
        pw_thread_loop_unlock(loop_);
    }
    ~PipeWireProbe()
    {
        // Streams and connection are taken down under the lock. It must be released before the
        // loop is stopped, because stopping waits for the loop's thread, which may itself need the
        // lock. The context uses the loop and so goes before it.
        pw_thread_loop_lock(loop_);
        for (pw_stream* stream : { listener_, player_ }) {
            if (stream != nullptr) {
                pw_stream_destroy(stream);
            }
        }
        if (core_ != nullptr) {
            pw_core_disconnect(core_);
        }
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    PipeWireProbe(const PipeWireProbe&) = delete;
    PipeWireProbe& operator=(const PipeWireProbe&) = delete;

    // True once both streams were created. It does not mean that the graph has already linked them
    // to the sink.
    bool ready() const { return listener_ != nullptr && player_ != nullptr; }
    void arm()
    {
        // Cleared first and armed second, for the same reason as in PortListener: a sound heard in
        // between must not be erased.
        heardAt_ = 0;
        armed_ = true;
    }
    std::int64_t heardAt() const { return heardAt_; }
    int quietCycles() const { return quietCycles_; }
    /// Plays one click; returns when it reached the sink's output (µs, monotonic), 0 if never.
    std::int64_t click()
    {
        // The request is only a flag; play() fills the click into its next buffer on PipeWire's
        // thread and stores the time it will be heard. That time can lie slightly in the future
        // when this returns. After a second without a cycle the result is 0.
        clickAt_ = 0;
        clickWanted_ = true;
        waitFor([this] { return clickAt_.load() != 0; }, 1000);
        return clickAt_;
    }

private:
    pw_stream* makeStream(const char* name, pw_direction direction, const pw_stream_events* events)
    {
        // Longer than any cycle the program asks, so that the graph runs at the program's.
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_LATENCY,
            "2048/48000", PW_KEY_TARGET_OBJECT, "null", nullptr);
        // An input stream would normally record from a source. This property links it to the
        // sink's monitor, so the probe hears what the program plays.
        if (direction == PW_DIRECTION_INPUT) {
            pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
        }
        pw_stream* stream = pw_stream_new(core_, name, props);
        spa_hook* hook = direction == PW_DIRECTION_INPUT ? &listenHook_ : &clickHook_;
        pw_stream_add_listener(stream, hook, events, this);
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info {};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = 48000;
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[1]
            = { spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info) };
        // With RT_PROCESS the callbacks run on PipeWire's data thread and not under the loop's
        // lock, which is why they share nothing but atomics with the main thread. MAP_BUFFERS lets
        // them read and write the samples through a plain pointer.
        pw_stream_connect(stream, direction, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                | PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
        return stream;
    }

    static const pw_stream_events& listenEvents()
    {
        // Static because the stream's hook keeps a pointer to this table for as long as the stream
        // lives. The lambda captures nothing, so it converts to the C callback; the object arrives
        // through the data pointer given to pw_stream_add_listener.
        static const pw_stream_events events = [] {
            pw_stream_events e {};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* data) { static_cast<PipeWireProbe*>(data)->listen(); };
            return e;
        }();
        return events;
    }
    static const pw_stream_events& clickEvents()
    {
        static const pw_stream_events events = [] {
            pw_stream_events e {};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* data) { static_cast<PipeWireProbe*>(data)->play(); };
            return e;
        }();
        return events;
    }

    // The frame's time at the sink: this cycle's start plus its offset in the buffer, less what
    // the graph says the capture lags the sink by.
    void listen()
    {
        // The time stored is this cycle's start plus the sample's offset: index 240 at 48 kHz adds
        // 5000 µs. Whatever the capture path itself adds stays in the value, and keysToEar
        // measures that share with clicks so that callers can subtract it.
        const std::int64_t entered = monotonicUs();
        pw_buffer* b = pw_stream_dequeue_buffer(listener_);
        if (b == nullptr) {
            return;
        }
        const spa_data& d = b->buffer->datas[0];
        const auto* in = static_cast<const float*>(d.data);
        const std::uint32_t frames = d.chunk->size / sizeof(float);
        std::int64_t first = -1;
        for (std::uint32_t i = 0; in != nullptr && i < frames; ++i) {
            if (std::fabs(in[i]) >= AudibleLevel) {
                first = i;
                break;
            }
        }
        // A cycle without sample data counts as quiet, because first is still -1. This thread is
        // the counter's only writer.
        quietCycles_ = first < 0 ? quietCycles_ + 1 : 0;
        if (first >= 0 && armed_.exchange(false)) {
            heardAt_ = entered + first * 1000000 / 48000;
        }
        // The buffer goes back to the stream in each cycle that took one; buffers kept here would
        // run the stream dry.
        pw_stream_queue_buffer(listener_, b);
    }

    // Writes a click at the start of a buffer; it reaches the sink's output when PipeWire's time
    // report says: after this cycle's buffer, plus the stream's delay to the device.
    void play()
    {
        const std::int64_t entered = monotonicUs();
        pw_buffer* b = pw_stream_dequeue_buffer(player_);
        if (b == nullptr) {
            return;
        }
        spa_data& d = b->buffer->datas[0];
        auto* out = static_cast<float*>(d.data);
        std::uint32_t frames = d.maxsize / sizeof(float);
        // The graph's own request bounds the frame count when it gives one; otherwise the whole
        // buffer is filled. Writing more than asked would queue sound ahead and make the computed
        // click time wrong.
        if (b->requested != 0) {
            frames = std::min(frames, static_cast<std::uint32_t>(b->requested));
        }
        std::fill(out, out + frames, 0.0f);
        if (clickWanted_.exchange(false)) {
            // The click is 48 samples or 1 ms at half of full scale, far above AudibleLevel, so
            // its first sample is the one the listener finds.
            std::fill(out, out + std::min<std::uint32_t>(frames, 48), 0.5f);
            pw_time time {};
            pw_stream_get_time_n(player_, &time, sizeof time);
            // The delay comes in units of time.rate, and a zero denominator means there is no
            // report yet. A delay of 480 at 1/48000 is 10,000 µs; with a buffer of 256 frames,
            // 5,333 µs more, the click is placed 15,333 µs after this cycle began.
            const double delayUs = time.rate.denom != 0
                ? 1e6 * static_cast<double>(time.delay) * time.rate.num / time.rate.denom
                : 0.0;
            // The buffer written now plays over the next cycle.
            clickAt_ = entered + static_cast<std::int64_t>(delayUs)
                + static_cast<std::int64_t>(frames) * 1000000 / 48000;
        }
        d.chunk->offset = 0;
        d.chunk->stride = sizeof(float);
        // The size is in bytes and tells the graph how much of the buffer is valid, so it must
        // follow the reduced frame count.
        d.chunk->size = frames * sizeof(float);
        pw_stream_queue_buffer(player_, b);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* listener_ = nullptr;
    pw_stream* player_ = nullptr;
    spa_hook listenHook_ {};
    spa_hook clickHook_ {};
    // The main thread sets the two flags, and the callbacks clear them with an exchange so that
    // each request is served once. The times and the quiet counter go the other way, from the
    // callbacks to the main thread.
    std::atomic<bool> armed_ { false };
    std::atomic<bool> clickWanted_ { false };
    std::atomic<std::int64_t> heardAt_ { 0 };
    std::atomic<std::int64_t> clickAt_ { 0 };
    std::atomic<int> quietCycles_ { 0 };
};

// Voluntary context switches of all of a process's threads, and its CPU time in ticks.
std::pair<long, long> wakeupsAndTicks(qint64 pid)
{
    // Summed over the threads alive at the moment of the call. Callers take two readings and
    // divide the difference by the time between them, so neither number means much alone.
    long switches = 0;
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // A thread can end between the listing and this open, in which case it is skipped.
        QFile status(base + '/' + task + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly)) {
            continue;
        }
        for (const QByteArray& line : status.readAll().split('\n')) {
            // Matching from the start of the line keeps out the nonvoluntary counter, whose name
            // contains the same text. The prefix is 24 characters long, so mid(24) leaves the
            // number.
            if (line.startsWith("voluntary_ctxt_switches:")) {
                switches += line.mid(24).trimmed().toLong();
            }
        }
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    long ticks = 0;
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        // The program's name stands in parentheses and may itself contain spaces, so the split
        // starts after the last closing one. Field 0 is then the process state, and 11 and 12 are
        // the user and system time in clock ticks.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12) {
            ticks = fields[11].toLong() + fields[12].toLong();
        }
    }
    return { switches, ticks };
}

// The gaps between a recording's first and last sound.
std::pair<std::size_t, double> gapsOf(const std::vector<float>& samples, int rate)
{
    // Silence before the first note and after the last is not a dropout, so the search is cut to
    // the stretch between the first and last sample above 0.01. The reverse search's base() points
    // one past the last loud sample. In a recording with no loud sample, first is the end and last
    // the beginning, and the result is no gaps.
    auto loud = [](float v) { return std::fabs(v) > 0.01f; };
    const auto first = std::find_if(samples.begin(), samples.end(), loud);
    const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
    if (first >= last) {
        return { 0, 0.0 };
    }
    const auto gaps = beluta::audio::SilentGaps(
        std::span<const float>(&*first, static_cast<std::size_t>(last - first)));
    std::size_t silent = 0;
    for (const auto& gap : gaps) {
        silent += gap.length;
    }
    return { gaps.size(), silent * 1000.0 / rate };
}

// A held organ chord for seconds with every core busy, recorded natively at the "null" sink,
// while a real-time sine plays into the "reference" sink of the same server, recorded too.
void pipeWireGapFigures(beluta::e2e::PipeWireServer& server, const std::string& soundfont,
    std::optional<int> latencyMs, double seconds)
{
    // Without a latency the option stays unset and the driver uses its own default, which the
    // report line then calls "default".
    SynthOptions options;
    options.soundfont = soundfont;
    options.audioDriver = "pipewire";
    options.latencyMs = latencyMs;
    SynthBackend backend(options);
    std::string diagnostic;
    if (!backend.open(diagnostic)) {
        std::printf("  did not open: %s\n", diagnostic.c_str());
        return;
    }
    QTemporaryDir dir;
    const QString sine = dir.path() + QStringLiteral("/sine.wav");
    // The sine is 4 s longer than the take, so the reference does not end while the chord is still
    // being recorded.
    if (!WriteSine(sine, seconds + 4)) {
        std::printf("  could not write %s\n", sine.toLocal8Bit().constData());
        return;
    }
    const QString rt = QStringLiteral("PIPEWIRE_CONFIG_NAME=client-rt.conf");
    // The reference has its own sink, player and recorder on the same server. Gaps that show up
    // there too point to the machine or the server, and gaps in the chord alone point to the
    // synthesizer's stream. The recorder starts before the player so that the beginning of the
    // sine is not needed for its start-up.
    QProcess refRecorder;
    refRecorder.setProcessEnvironment(beluta::e2e::MakeEnvironment({ server.nativeEntry(), rt }));
    refRecorder.setStandardOutputFile(dir.path() + QStringLiteral("/reference.raw"));
    refRecorder.start(QStringLiteral("pw-record"),
        { QStringLiteral("--target"), QStringLiteral("reference"), QStringLiteral("-P"),
            QStringLiteral("stream.capture.sink=true"), QStringLiteral("--format"),
            QStringLiteral("f32"), QStringLiteral("--rate"), QStringLiteral("48000"),
            QStringLiteral("--channels"), QStringLiteral("1"), QStringLiteral("-") });
    QProcess refPlayer;
    refPlayer.setProcessEnvironment(beluta::e2e::MakeEnvironment({ server.nativeEntry(), rt }));
    refPlayer.start(QStringLiteral("pw-play"),
        { QStringLiteral("--target"), QStringLiteral("reference"), QStringLiteral("--latency"),
            QStringLiteral("256"), sine });
    beluta::e2e::MonitorRecording recording(server.nativeEntry(), QStringLiteral("null"), 48000);
    recording.take(0.2, std::chrono::seconds(2));
    backend.send(PackShortMsg(0xC0, 19));
    for (int note : { 48, 55, 60, 64 }) {
        backend.send(PackShortMsg(0x90, note, 100));
    }
    std::vector<float> heard;
    {
        beluta::e2e::BusyCores load;
        const int programs[] = { 48, 19, 52, 19, 40, 19 };
        for (int part = 0; part < static_cast<int>(seconds); ++part) {
            // An instrument change now and then: the synthesizer loads samples meanwhile.
            if (part % 5 == 2) {
                backend.send(PackShortMsg(0xC0, programs[(part / 5) % 6]));
            }
            auto piece = recording.take(1.0, std::chrono::seconds(3));
            heard.insert(heard.end(), piece.begin(), piece.end());
        }
    }
    for (int note : { 48, 55, 60, 64 }) {
        backend.send(PackShortMsg(0x80, note));
    }
    // Both are simply ended, since the sine is longer than the take. Silence left at either end of
    // the recording does no harm, because gapsOf trims it.
    for (QProcess* process : { &refPlayer, &refRecorder }) {
        process->kill();
        process->waitForFinished(2000);
    }
    QFile raw(dir.path() + QStringLiteral("/reference.raw"));
    raw.open(QIODevice::ReadOnly);
    const QByteArray bytes = raw.readAll();
    // The division drops an incomplete sample at the end, which a killed recorder can leave: 10
    // bytes give 2 floats. The copy also avoids reading floats from a byte array that need not be
    // aligned for them.
    std::vector<float> reference(static_cast<std::size_t>(bytes.size()) / sizeof(float));
    std::memcpy(reference.data(), bytes.constData(), reference.size() * sizeof(float));
    const auto [gaps, silentMs] = gapsOf(heard, 48000);
    const auto [refGaps, refSilentMs] = gapsOf(reference, 48000);
    const double minutes = heard.size() / 48000.0 / 60.0;
    // The reference ran for a different time than the chord, so its rate is taken over its own
    // length.
    const double refMinutes = reference.size() / 48000.0 / 60.0;
    const auto latency = backend.outputLatencyMs();
    // The text built for the latency is a temporary, but it lives until the end of this whole
    // call, so its c_str() stays valid while printf reads it.
    std::printf("  %s: %5.1f gaps/min (%zu gaps, %.1f ms silent in %.1f s); reference sine %5.1f "
                "gaps/min (%zu, %.1f ms in %.1f s); stream latency %.2f ms\n",
        latencyMs ? (std::to_string(*latencyMs) + " ms").c_str() : "default",
        minutes > 0 ? gaps / minutes : 0.0, gaps, silentMs, heard.size() / 48000.0,
        refMinutes > 0 ? refGaps / refMinutes : 0.0, refGaps, refSilentMs,
        reference.size() / 48000.0, latency.value_or(0.0));
}

// The two summaries are kept apart so that callers can subtract chain.median from the key figures
// and still show the delay itself.
struct KeyFigures {
    Summary chain; ///< the listener's own delay, from clicks of known time
    Summary keys; ///< key press to detection at the sink, that delay not yet taken off
    int missed = 0;
};

// Clicks of known time interleaved with XTEST presses of "z" on the focused window, each
// after a silence, heard by the probe at the sink's output.
KeyFigures keysToEar(PipeWireProbe& probe, beluta::e2e::XClient& x, int count)
{
    // Clicks and keys alternate so that both are measured under the same load and graph cycle; a
    // delay measured once beforehand could have drifted by the time of the keys.
    const unsigned z = x.keycode("z");
    std::mt19937 random(13);
    std::uniform_int_distribution<int> pause(5, 25);
    std::vector<double> chain;
    std::vector<double> keyToSink;
    KeyFigures figures;
    for (int n = 0; n < count; ++n) {
        // Alternate: a click of known time, then a key.
        waitFor([&] { return probe.quietCycles() > 40; }, 5000);
        probe.arm();
        const std::int64_t clicked = probe.click();
        // A click that was not played or not heard is left out of the delay and does not count as
        // missed, which refers to keys. The wait stands first in the test so that it runs in
        // either case.
        if (waitFor([&] { return probe.heardAt() != 0; }, 1000) && clicked != 0) {
            chain.push_back(static_cast<double>(probe.heardAt() - clicked) / 1000.0);
        }
        waitFor([&] { return probe.quietCycles() > 40; }, 5000);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        probe.arm();
        // Read on the same monotonic clock as the probe's callback, right before the key event is
        // sent, so the two times can be subtracted directly.
        const std::int64_t pressed = monotonicUs();
        x.keyDown(z);
        if (waitFor([&] { return probe.heardAt() != 0; }, 1000)) {
            keyToSink.push_back(static_cast<double>(probe.heardAt() - pressed) / 1000.0);
        } else {
            ++figures.missed;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        x.keyUp(z);
        QCoreApplication::processEvents();
    }
    figures.chain = Summarise(chain);
    figures.keys = Summarise(keyToSink);
    return figures;
}

// The real program under Xvfb on the native driver: XTEST key to the first audible sample at
// the sink's output, less the listener's own delay measured with clicks in the same run; then
// its idle cost.
void pipeWireKeyFigures(beluta::e2e::PipeWireServer& server)
{
    // The probe exists before the program starts, so its streams are already part of the graph
    // when the program opens its own. Its long latency request leaves the cycle to the program.
    PipeWireProbe probe(server.runtimeDir());
    if (!probe.ready()) {
        std::printf("  key to ear: the probe streams did not connect\n");
        return;
    }
    beluta::e2e::XvfbServer xvfb;
    beluta::e2e::XClient x(xvfb.display());
    beluta::e2e::AppProcess app(xvfb.display(),
        { QStringLiteral("--audio-driver"), QStringLiteral("pipewire") }, { server.nativeEntry() });
    const auto window = x.findWindow(beluta::e2e::MainCaption);
    if (!window) {
        std::printf("  key to ear: the window did not appear: %s\n", qPrintable(app.errorText()));
        return;
    }
    x.focus(*window);
    beluta::e2e::Pause(std::chrono::milliseconds(500));
    const unsigned z = x.keycode("z");
    const KeyFigures keys = keysToEar(probe, x, 40);
    const Summary& c = keys.chain;
    const Summary& k = keys.keys;
    const int missed = keys.missed;
    std::printf("  listener's own delay (click of known time to its detection): median %.2f, "
                "max %.2f ms (%zu clicks)\n",
        c.median, c.max, c.count);
    // A key detected after 30 ms with a median click delay of 10 ms is reported as 20 ms. The
    // median is taken off the p99 and the maximum too, so those keep the listener's own jitter.
    std::printf("  XTEST key to first sample at -60 dBFS at the sink's output, less that delay: "
                "median %.2f, p99 %.2f, max %.2f ms (%zu keys, %d missed; as detected %.2f)\n",
        k.median - c.median, k.p99 - c.median, k.max - c.median, k.count, missed, k.median);

    // Pauses of a phrase's length and longer: what the program costs over each, from 2 s after
    // the last note (the release's tail has died) or, past the idle time, from once the node is
    // inactive, and how fast the key that ends it sounds.
    const qint64 pid = app.process().processId();
    // Clock ticks per second, needed to turn the tick counts of /proc into a share of a core.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const int pauseSeconds : { 5, 12, beluta::PipeWireOutput::IdleSeconds + 15 }) {
        // The key that ended the previous pause is still down here, so releasing it starts the new
        // pause. In the first pass the key is already up.
        x.keyUp(z);
        // The cost is measured over part of the pause only, so that the release tail, or the step
        // into the idle state, stays out of it. The last pause, IdleSeconds + 15, is measured from
        // IdleSeconds + 3, which leaves 12 s.
        const int from = pauseSeconds > beluta::PipeWireOutput::IdleSeconds
            ? beluta::PipeWireOutput::IdleSeconds + 3
            : 2;
        beluta::e2e::Pause(std::chrono::seconds(from));
        const auto before = wakeupsAndTicks(pid);
        beluta::e2e::Pause(std::chrono::seconds(pauseSeconds - from));
        const auto after = wakeupsAndTicks(pid);
        const int measured = pauseSeconds - from;
        probe.arm();
        const std::int64_t pressed = monotonicUs();
        x.keyDown(z);
        // Holds the text for a key that was not heard; a measured time overwrites it.
        char first[64] = "not heard within 1 s";
        if (waitFor([&] { return probe.heardAt() != 0; }, 1000)) {
            std::snprintf(first, sizeof first, "%.2f ms",
                static_cast<double>(probe.heardAt() - pressed) / 1000.0 - c.median);
        }
        // Both costs are differences divided by the measured seconds. With 100 ticks a second, 3
        // ticks over 3 s are 1 % of a core.
        std::printf("  pause of %d s (the node goes inactive after %d s of silence): first key "
                    "to the sink %s, less the listener's delay (warm median %.2f); over the "
                    "pause from %d s on (%d s): %.1f wakeups/s (voluntary context switches, all "
                    "threads), %.2f %% of a core\n",
            pauseSeconds, beluta::PipeWireOutput::IdleSeconds, first, k.median - c.median, from,
            measured, static_cast<double>(after.first - before.first) / measured,
            100.0 * static_cast<double>(after.second - before.second) / tick / measured);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    x.keyUp(z);
    x.requestClose(*window);
    app.waitForExit();
}

// What a miss costs the listener at each step of the cycle, fixed with --latency: key to ear,
// and the gaps heard at the sink's output when the program is kept from running (SIGSTOP) for
// 1.2 cycles, so that the graph finds its node unfinished at least once, while chords sound.
void pipeWireMissFigures(beluta::e2e::PipeWireServer& server, int keyCount, int misses)
{
    // Probe, graph clock and X server are shared by the three latency steps, while the program is
    // started afresh for each because its latency is fixed on the command line.
    PipeWireProbe probe(server.runtimeDir());
    GraphClock clock(server.runtimeDir());
    beluta::e2e::XvfbServer xvfb;
    beluta::e2e::XClient x(xvfb.display());
    if (!probe.ready()) {
        std::printf("  the probe streams did not connect\n");
        return;
    }
    // --latency in ms; PipeWire runs the graph at the power of two at or below what is asked.
    for (const auto& [latencyMs, frames] : { std::pair { 6, 256 }, { 11, 512 }, { 22, 1024 } }) {
        // At 48 frames a millisecond, 6 ms ask for 288 frames and run at 256, 11 ms ask for 528
        // and run at 512, and 22 ms ask for 1056 and run at 1024. The second number of each pair
        // sets the length of the stops below; the cycle reported is the one read from the graph.
        beluta::e2e::AppProcess app(xvfb.display(),
            { QStringLiteral("--audio-driver"), QStringLiteral("pipewire"),
                QStringLiteral("--latency"), QString::number(latencyMs) },
            { server.nativeEntry() });
        const auto window = x.findWindow(beluta::e2e::MainCaption);
        if (!window) {
            std::printf("  --latency %d: no window: %s\n", latencyMs, qPrintable(app.errorText()));
            continue;
        }
        x.focus(*window);
        beluta::e2e::Pause(std::chrono::milliseconds(500));
        const QString load = LoadAverage();
        const KeyFigures keys = keysToEar(probe, x, keyCount);
        // Read while the program is still playing into the graph. The value is in frames, and the
        // divisions by the cycle below are guarded in case it is 0.
        const std::uint64_t cycle = clock.now();
        const double cycleMs = 1000.0 * static_cast<double>(cycle) / 48000.0;
        const double keyMs = keys.keys.median - keys.chain.median;
        std::printf(
            "  --latency %d (asks %d frames), graph at %llu frames = %.2f ms (load %s): key "
            "to ear median %.2f ms = %.2f cycles, p99 %.2f, max %.2f ms (%zu keys, %d "
            "missed; listener's own delay %.2f ms taken off)\n",
            latencyMs, latencyMs * 48, static_cast<unsigned long long>(cycle), cycleMs,
            qPrintable(load), keyMs, cycleMs > 0 ? keyMs / cycleMs : 0.0,
            keys.keys.p99 - keys.chain.median, keys.keys.max - keys.chain.median, keys.keys.count,
            keys.missed, keys.chain.median);
        std::fflush(stdout);

        // Begun after the key figures, so the recording holds the chords and the stops but not the
        // single keys or the clicks.
        beluta::e2e::MonitorRecording recording(
            server.nativeEntry(), QStringLiteral("null"), 48000);
        recording.take(0.2, std::chrono::seconds(2));
        // The two chords share no key, so one can be pressed while the other is still held.
        const char* const chords[2][3] = { { "z", "c", "b" }, { "x", "v", "n" } };
        auto strike = [&](int chord, bool down) {
            for (const char* key : chords[chord]) {
                down ? x.keyDown(x.keycode(key)) : x.keyUp(x.keycode(key));
            }
            x.sync();
        };
        int chord = 0;
        strike(chord, true);
        beluta::e2e::Pause(std::chrono::milliseconds(500));
        const auto pid = static_cast<pid_t>(app.process().processId());
        // 1.2 cycles of the requested size: 6.4 ms for 256 frames, 25.6 ms for 1024.
        const auto stop = std::chrono::microseconds(
            static_cast<long>(1.2 * 1e6 * static_cast<double>(frames) / 48000.0));
        std::vector<double> stopped;
        // The stops are timed from a real-time thread, so that they last what they should.
        sched_param realTime {};
        realTime.sched_priority = 70;
        // Real-time scheduling needs a right the user may lack. A refusal does not end the run; it
        // is noted in the report, since the stops may then last longer than planned.
        const bool precise = pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) == 0;
        std::mt19937 random(19);
        std::uniform_int_distribution<int> between(150, 250);
        for (int n = 0; n < misses; ++n) {
            // The stop is timed from outside, around both signals, and what is reported is its
            // real length and not the one asked for.
            const double from = NowMicros();
            ::kill(pid, SIGSTOP);
            std::this_thread::sleep_for(stop);
            ::kill(pid, SIGCONT);
            stopped.push_back((NowMicros() - from) / 1000.0);
            // The random 150 to 250 ms let the graph settle, so each stop makes its own gap, and
            // keep the stops from falling in step with the cycle.
            std::this_thread::sleep_for(std::chrono::milliseconds(between(random)));
            // Every eighth stop the chord changes, so that the sound does not decay into silence
            // that would look like a gap. The new chord is struck before the old one is released,
            // which keeps sound going throughout.
            if (n % 8 == 7) {
                strike(1 - chord, true);
                strike(chord, false);
                chord = 1 - chord;
            }
        }
        // Back to normal scheduling before the recording is read and analysed, so that this work
        // does not run ahead of other threads.
        sched_param normal {};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        beluta::e2e::Pause(std::chrono::milliseconds(300));
        strike(chord, false);
        const std::vector<float> heard = recording.take(600, std::chrono::milliseconds(1000));
        auto loud = [](float v) { return std::fabs(v) > 0.01f; };
        const auto first = std::find_if(heard.begin(), heard.end(), loud);
        const auto last = std::find_if(heard.rbegin(), heard.rend(), loud).base();
        std::vector<double> lengths;
        // Trimmed to the sounding part as in gapsOf, which is not used here because the length of
        // each single gap is needed.
        if (first < last) {
            for (const auto& gap : beluta::audio::SilentGaps(
                     std::span<const float>(&*first, static_cast<std::size_t>(last - first)))) {
                lengths.push_back(1000.0 * static_cast<double>(gap.length) / 48000.0);
            }
        }
        std::map<long, int> inCycles;
        for (double ms : lengths) {
            // Gap lengths are rounded to whole cycles: with a cycle of 5.33 ms, a gap of 5.4 ms
            // counts as 1 and one of 8.1 ms as 2. The map keeps the counts in order of length for
            // the text below.
            ++inCycles[cycleMs > 0 ? std::lround(ms / cycleMs) : 0];
        }
        std::string histogram;
        for (const auto& [n, times] : inCycles) {
            histogram += " " + std::to_string(times) + " of " + std::to_string(n) + " cycle"
                + (n == 1 ? "" : "s") + ";";
        }
        const Summary g = Summarise(lengths);
        const Summary st = Summarise(stopped);
        std::printf("    %d stops of the program (median %.2f ms, max %.2f ms%s) while chords "
                    "sound: %zu gaps at the sink, length median %.2f ms = %.2f cycles, min %.2f, "
                    "max %.2f ms;%s graph at %llu frames at the end (load %s)\n",
            misses, st.median, st.max, precise ? "" : ", timed without real-time priority", g.count,
            g.median, cycleMs > 0 ? g.median / cycleMs : 0.0,
            lengths.empty() ? 0.0 : *std::min_element(lengths.begin(), lengths.end()), g.max,
            histogram.c_str(), static_cast<unsigned long long>(clock.now()),
            qPrintable(LoadAverage()));
        std::fflush(stdout);
        x.requestClose(*window);
        app.waitForExit();
    }
}

// First-note time against pause length, the real program on the native driver beside VMPK's
// default sound (through PipeWire's PulseAudio server) on the same sink, one after the other in
// each round: a few warm keys, then each pause in turn and the key that ends it, heard by the
// probe at the sink's output.
void pipeWirePauseFigures(
    beluta::e2e::PipeWireServer& server, const std::vector<int>& pauses, int rounds)
{
    PipeWireProbe probe(server.runtimeDir());
    GraphClock clock(server.runtimeDir());
    beluta::e2e::XvfbServer xvfb;
    beluta::e2e::XClient x(xvfb.display());
    if (!probe.ready()) {
        std::printf("  the probe streams did not connect\n");
        return;
    }
    // Without VMPK the rounds still run and measure the program alone.
    const bool withVmpk = !QStandardPaths::findExecutable(QStringLiteral("vmpk")).isEmpty();
    if (!withVmpk) {
        std::printf("  VMPK is not installed (scripts/install-deps --bench)\n");
    }
    // name: pause: first-key times; and the warm medians.
    std::map<std::string, std::map<int, std::vector<double>>> firsts;
    std::map<std::string, std::vector<double>> warm;
    for (int round = 1; round <= rounds; ++round) {
        // The two programs take turns within a round instead of running in two long series, so a
        // slow change in the machine's load affects both alike.
        for (const bool vmpk : { false, true }) {
            if (vmpk && !withVmpk) {
                continue;
            }
            const std::string name = vmpk ? "VMPK" : "BELUTA";
            // Declared before the processes, so it is destroyed after them and the folder still
            // exists while VMPK shuts down. As VMPK's home it keeps the user's own settings from
            // affecting the run.
            QTemporaryDir home;
            std::unique_ptr<beluta::e2e::AppProcess> app;
            QProcess peer;
            std::optional<unsigned long> window;
            if (vmpk) {
                peer.setProcessEnvironment(beluta::e2e::MakeEnvironment(
                    { server.environmentEntry(), QStringLiteral("DISPLAY=") + xvfb.display(),
                        QStringLiteral("HOME=") + home.path(),
                        QStringLiteral(
                            "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bench-bus") },
                    { QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("XDG_CONFIG_HOME") }));
                peer.setStandardOutputFile(QProcess::nullDevice());
                peer.setStandardErrorFile(QProcess::nullDevice());
                peer.start(QStringLiteral("vmpk"), {});
                window = x.findWindow(QStringLiteral("VMPK"), std::chrono::seconds(10));
            } else {
                app = std::make_unique<beluta::e2e::AppProcess>(xvfb.display(),
                    QStringList { QStringLiteral("--audio-driver"), QStringLiteral("pipewire") },
                    QStringList { server.nativeEntry() });
                window = x.findWindow(beluta::e2e::MainCaption);
            }
            if (!window) {
                std::printf("  round %d, %s: no window\n", round, name.c_str());
                // Only this program is left out of this round; its medians are then taken over
                // fewer values.
                continue;
            }
            x.focus(*window);
            beluta::e2e::Pause(std::chrono::milliseconds(1000));
            const KeyFigures keys = keysToEar(probe, x, 6);
            // The warm median is the yardstick for each first key after a pause, and the
            // listener's delay is taken off both, so their ratio compares like with like.
            const double warmMs = keys.keys.median - keys.chain.median;
            warm[name].push_back(warmMs);
            std::printf("  round %d, %s: warm key to ear median %.2f ms (6 keys, %d missed; load "
                        "%s)\n",
                round, name.c_str(), warmMs, keys.missed, qPrintable(LoadAverage()));
            const unsigned z = x.keycode("z");
            for (const int pause : pauses) {
                beluta::e2e::Pause(std::chrono::seconds(pause));
                // A peer's release tail may outlast a short pause: the key comes on silence.
                waitFor([&] { return probe.quietCycles() > 40; }, 5000);
                const std::uint64_t cycle = clock.now();
                probe.arm();
                const std::int64_t pressed = monotonicUs();
                x.keyDown(z);
                std::string first = "not heard within 2 s";
                // Waits 2 s, twice as long as for warm keys, because a stream that went idle may
                // need longer to start again. A key not heard leaves no entry in firsts, and its
                // pause then has fewer values.
                if (waitFor([&] { return probe.heardAt() != 0; }, 2000)) {
                    const double ms = static_cast<double>(probe.heardAt() - pressed) / 1000.0
                        - keys.chain.median;
                    firsts[name][pause].push_back(ms);
                    char text[96];
                    std::snprintf(text, sizeof text, "%.2f ms = %.2f x warm", ms,
                        warmMs > 0 ? ms / warmMs : 0.0);
                    first = text;
                }
                std::printf("    after %2d s: first key to the sink %s (graph at %llu frames "
                            "before the key; load %s)\n",
                    pause, first.c_str(), static_cast<unsigned long long>(cycle),
                    qPrintable(LoadAverage()));
                std::fflush(stdout);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                x.keyUp(z);
            }
            x.requestClose(*window);
            // app is set for the program alone; for VMPK it is null and the peer process is
            // awaited instead, then stopped if it has not closed within 5 s.
            if (app) {
                app->waitForExit();
            } else if (!peer.waitForFinished(5000)) {
                beluta::e2e::StopProcess(peer);
            }
        }
    }
    std::printf("  first key after a pause, median over %d rounds (ratio to the same program's "
                "warm median):\n",
        rounds);
    // A program with no first key heard in any round has no row. A single pause without a value
    // shows "n/a", while a ratio is formed only with a warm median above 0.
    for (const auto& [name, byPause] : firsts) {
        const double warmMs = Summarise(warm[name]).median;
        std::string row;
        for (const int pause : pauses) {
            const auto found = byPause.find(pause);
            char cell[64] = " n/a;";
            if (found != byPause.end()) {
                const Summary f = Summarise(found->second);
                std::snprintf(cell, sizeof cell, " %d s %.2f ms (%.2f x);", pause, f.median,
                    warmMs > 0 ? f.median / warmMs : 0.0);
            }
            row += cell;
        }
        std::printf("    %-7s warm %.2f ms;%s\n", name.c_str(), warmMs, row.c_str());
    }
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
    // One key makes the program open and use its audio path, so what follows is the cost of a
    // program that has played and not of one just started.
    x.keyTap(x.keycode("z"));
    beluta::e2e::Pause(std::chrono::seconds(5));
    const qint64 pid = app.process().processId();
    const auto [wakeups0, ticks0] = wakeupsAndTicks(pid);
    constexpr int Seconds = 10;
    beluta::e2e::Pause(std::chrono::seconds(Seconds));
    const auto [wakeups1, ticks1] = wakeupsAndTicks(pid);
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    // 250 voluntary switches over the 10 s are reported as 25 wakeups/s.
    std::printf("%s idle, window open, 5 s after the last note: %.1f wakeups/s, %.2f %% of a core "
                "(over %d s)\n",
        label, static_cast<double>(wakeups1 - wakeups0) / Seconds,
        100.0 * static_cast<double>(ticks1 - ticks0) / tick / Seconds, Seconds);
    x.requestClose(*window);
    app.waitForExit();
}

void pipeWireFigures(const std::string& soundfont, const std::vector<int>& latencies)
{
    beluta::e2e::PipeWireServer server;
    if (!server.running()) {
        std::printf("PipeWire (native): the server did not start\n");
        return;
    }
    // Needed for the synthesizer that pipeWireGapFigures opens inside this process; the child
    // processes get the server through their own environments.
    setenv("PIPEWIRE_RUNTIME_DIR", server.runtimeDir().toLocal8Bit().constData(), 1);
    std::printf("PipeWire (native), null sink, a 4-note organ chord held 30 s through instrument "
                "changes, every core busy, recorded natively:\n");
    // The driver's default is measured in any case; the loop adds the latencies asked for and does
    // nothing when the list is empty.
    pipeWireGapFigures(server, soundfont, std::nullopt, 30);
    for (int ms : latencies) {
        pipeWireGapFigures(server, soundfont, ms, 30);
    }
    std::printf("PipeWire (native), the real program under Xvfb at its default:\n");
    pipeWireKeyFigures(server);
}

bool hasFlag(int argc, char** argv, const char* flag)
{
    // Looks at all words including the last, unlike flagValue, which needs a word after the flag.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == flag) {
            return true;
        }
    }
    return false;
}

// The value after a flag, or otherwise.
QString flagValue(int argc, char** argv, const char* flag, const QString& otherwise = {})
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == flag) {
            return QString::fromLocal8Bit(argv[i + 1]);
        }
    }
    return otherwise;
}

std::string userName()
{
    passwd entry {};
    passwd* found = nullptr;
    // The strings of the passwd entry lie in this buffer, so the name must be copied out before it
    // goes; the returned std::string does that. When the user has no entry, the numeric id serves
    // as the name.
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
    // The account is created only when the lookup found none, as a system user without a home
    // folder. It stays after the run, so the next one finds it.
    if (!known
        && QProcess::execute(QStringLiteral("useradd"),
               { QStringLiteral("-M"), QStringLiteral("-r"), QStringLiteral("player") })
            != 0) {
        std::printf("as a normal user: useradd could not create the user \"player\"\n");
        return;
    }
    // The temporary folder belongs to the user running this, so it is handed over to "player", who
    // could not write to it otherwise. It serves as both home and runtime folder and is removed
    // when this function returns.
    QTemporaryDir folder(QDir::tempPath() + QStringLiteral("/beluta-bench-user-XXXXXX"));
    if (!folder.isValid()
        || QProcess::execute(
               QStringLiteral("chown"), { QStringLiteral("player:player"), folder.path() })
            != 0) {
        std::printf("as a normal user: no runtime folder\n");
        return;
    }
    // The child writes straight to the same output. Text still buffered here would appear after
    // the child's lines, so it is flushed first.
    std::fflush(stdout);
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedChannels);
    // setpriv drops user, group and extra groups, env sets the two folders, and then this same
    // program runs in its player-paths-only mode, which returns from main before it could reach
    // this function again.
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
    // Comes first so that it is in force before any of the measurements can open a JACK client.
    beluta::KeepJackFromStartingServer();
    QCoreApplication app(argc, argv);
    std::printf("bench_sound_latency\n%s\n", MachineLine().c_str());
    const std::string soundfont = fontArgument(argc, argv);
    // "--only pipewire" runs the native PipeWire figures alone.
    bool onlyPipeWire = false;
    for (int i = 1; i + 1 < argc; ++i) {
        onlyPipeWire = onlyPipeWire
            || (std::string(argv[i]) == "--only" && std::string(argv[i + 1]) == "pipewire");
    }
    // Each --only mode and --player-paths-only returns from main itself, so the full sequence
    // below runs only when none of them was asked for.
    if (flagValue(argc, argv, "--only") == QLatin1String("takes")) {
        TakeOptions options;
        options.takes = flagValue(argc, argv, "--takes", QStringLiteral("5")).toInt();
        options.seconds = flagValue(argc, argv, "--seconds", QStringLiteral("30")).toInt();
        options.seats = flagValue(argc, argv, "--as", QStringLiteral("root,user,rtkit"))
                            .split(QLatin1Char(','));
        DesktopTakeFigures(options);
        return 0;
    }
    if (flagValue(argc, argv, "--only") == QLatin1String("misses")) {
        beluta::e2e::PipeWireServer server;
        std::printf("PipeWire (native), what a miss costs at each step of the cycle:\n");
        pipeWireMissFigures(server, flagValue(argc, argv, "--keys", QStringLiteral("30")).toInt(),
            flagValue(argc, argv, "--misses", QStringLiteral("30")).toInt());
        return 0;
    }
    if (flagValue(argc, argv, "--only") == QLatin1String("pauses")) {
        beluta::e2e::PipeWireServer server;
        std::vector<int> pauses;
        for (const QString& part :
            flagValue(argc, argv, "--pauses", QStringLiteral("5,10,15,20,30")).split(',')) {
            pauses.push_back(part.toInt());
        }
        std::printf("PipeWire (native), the first key after a pause, beside VMPK:\n");
        pipeWirePauseFigures(
            server, pauses, flagValue(argc, argv, "--rounds", QStringLiteral("3")).toInt());
        return 0;
    }
    if (flagValue(argc, argv, "--only") == QLatin1String("life")) {
        DriverLifeFigures(flagValue(argc, argv, "--runs", QStringLiteral("5")).toInt(),
            flagValue(argc, argv, "--stalls", QStringLiteral("3")).toInt());
        return 0;
    }
    if (onlyPipeWire) {
        pipeWireFigures(soundfont, latencyArgument(argc, argv, {}));
        return 0;
    }
    // The mode in which playerPathsAsUser starts this program again; the JACK figures follow here
    // too, so they are also taken without root's rights.
    if (hasFlag(argc, argv, "--player-paths-only")) {
        PlayerPathFigures(userName().c_str());
        jackFigures(soundfont);
        return 0;
    }
    const double onsetMs = offlineFigures(soundfont);
    const std::vector<int> latencies = latencyArgument(argc, argv, { DefaultLatencyMs });
    {
        // Each server lives in its own block, so the first has shut down before the next one
        // starts and the two do not load the machine together.
        beluta::e2e::PulseServer pulse;
        desktopFigures("PulseAudio", pulse, soundfont, latencies, onsetMs);
        idleFigures("PulseAudio", pulse.environmentEntry());
    }
    {
        beluta::e2e::PipeWireServer pipewire;
        desktopFigures("PipeWire (pipewire-pulse)", pipewire, soundfont, latencies, onsetMs);
        idleFigures("PipeWire (pipewire-pulse)", pipewire.environmentEntry());
    }
    // An empty default is passed here, unlike for the desktop servers above, so without --latency
    // the native figures cover the driver's own default alone.
    pipeWireFigures(soundfont, latencyArgument(argc, argv, {}));
    jackFigures(soundfont);
    PlayerPathFigures(userName().c_str());
    // Creating the user, changing the folder's owner and switching to another user need root, so
    // the second pass is left out otherwise.
    if (geteuid() == 0 && !hasFlag(argc, argv, "--no-user")) {
        playerPathsAsUser(argv[0]);
    }
    return 0;
}
