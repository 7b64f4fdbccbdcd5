// Sound latency of the embedded synthesizer: how many frames a Note-On takes to become audible when
// rendered block by block, the audio buffer each driver is configured with, and the time from a
// Note-On to the first non-silent frame on the synthesizer's JACK port (dummy driver, 48 kHz, 128).

#include "bench_support.h"
#include "e2e/x_session.h"
#include "midi/midi_out.h"
#include "midi/synth_backend.h"

#include <QCoreApplication>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fluidsynth.h>
#include <functional>
#include <jack/jack.h>
#include <random>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace beluta;
using namespace beluta::bench;

namespace
{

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
    std::printf("offline rendering: %s at %.0f Hz, blocks of %d frames (audio.period-size)\n",
        backend.soundfontPath().c_str(), rate, options.periodSize);
    backend.send(PackShortMsg(0xC0, 1));
    std::vector<double> nonZero;
    std::vector<double> audible;
    for (int note = 48; note <= 84; note += 3) {
        const Onset onset = renderOnset(backend.synth(), backend, note, options.periodSize);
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
    std::printf("  a Note-On arriving while a block renders waits for the next: at most %d frames "
                "= %.2f ms\n",
        options.periodSize, options.periodSize * 1000.0 / rate);

    std::printf("configured audio buffer per driver at the defaults (period-size %d, periods %d, "
                "%.0f Hz):\n",
        options.periodSize, options.periods, rate);
    const double buffered = options.periodSize * options.periods * 1000.0 / rate;
    for (const auto& driver : DefaultAudioDrivers()) {
        if (driver == "jack") {
            std::printf(
                "  %-10s the JACK server's period x its periods (see below)\n", driver.c_str());
            continue;
        }
        std::printf("  %-10s %d x %d / %.0f = %.2f ms%s\n", driver.c_str(), options.periodSize,
            options.periods, rate, buffered,
            driver == "pulseaudio" ? " (FluidSynth asks PulseAudio for a target length of one "
                                     "period; the server may keep more)"
                                   : "");
    }
    const double total = a.max * 1000.0 / rate + buffered;
    std::printf("  onset + buffer at the defaults: %.2f ms (target under 6 ms)\n", total);
    return total;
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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::printf("bench_sound_latency\n%s\n", MachineLine().c_str());
    const std::string soundfont = fontArgument(argc, argv);
    offlineFigures(soundfont);
    jackFigures(soundfont);
    return 0;
}
