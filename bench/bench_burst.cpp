// Burst: 10,000 key events within one second at the main window, playing the embedded
// synthesizer on JACK's dummy driver. Counts what reaches the synthesizer and measures how long
// the window takes to answer, both for the key events and for a timer of its own.

#include "bench_support.h"
#include "logs/probe_guard.h"
#include "midi/midi_mapper.h"
#include "synth/synth_backend.h"
#include "ui/fmain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QInputDevice>
#include <QKeyEvent>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <cstdio>
#include <fluidsynth.h>
#include <memory>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace beluta;
using namespace beluta::bench;

namespace
{

struct Counts {
    std::vector<double> arrivals;
    std::vector<std::uint32_t> messages;
    int accepted = 0;
    fluid_synth_t* synth = nullptr;
};

// The embedded synthesizer with a count of what it was given and what it took.
class CountingSynth : public MidiBackend
{
public:
    CountingSynth(std::shared_ptr<Counts> counts, SynthOptions options)
        : counts_(std::move(counts))
        , synth_(std::move(options))
    {
    }
    bool open(beluta::OpenFailure& failure) override
    {
        const bool opened = synth_.open(failure);
        counts_->synth = synth_.synth();
        return opened;
    }
    bool send(std::uint32_t message) override
    {
        const bool ok = synth_.send(message);
        counts_->arrivals.push_back(NowMicros());
        counts_->messages.push_back(message);
        counts_->accepted += ok ? 1 : 0;
        return ok;
    }
    void close() override { synth_.close(); }

private:
    std::shared_ptr<Counts> counts_;
    SynthBackend synth_;
};

struct Key {
    quint32 scanCode;
    int qtKey;
};

constexpr Key Keys[] = { { 52, Qt::Key_Z }, { 39, Qt::Key_S }, { 53, Qt::Key_X }, { 40, Qt::Key_D },
    { 54, Qt::Key_C }, { 55, Qt::Key_V }, { 42, Qt::Key_G }, { 56, Qt::Key_B }, { 43, Qt::Key_H },
    { 57, Qt::Key_N }, { 44, Qt::Key_J }, { 58, Qt::Key_M } };

} // namespace

int main(int argc, char** argv)
{
    beluta::KeepJackFromStartingServer();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("bench_burst\n%s\n", MachineLine().c_str());
    constexpr int Events = 10000;
    constexpr int PerMillisecond = 10;

    const std::string serverName = "beluta-bench-" + std::to_string(getpid());
    JackServer jack(serverName, 48000, 128);
    if (!jack.ready()) {
        std::printf("jackd -d dummy did not start\n");
        return 1;
    }
    setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    SynthOptions options;
    options.audioDriver = "jack";
    options.soundfont = argc > 1 ? argv[1] : "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    auto counts = std::make_shared<Counts>();
    counts->arrivals.reserve(Events + 16);
    counts->messages.reserve(Events + 16);
    SetMidiMapper([counts, options] { return std::make_unique<CountingSynth>(counts, options); });

    bool opened = true;
    FMain window([&](const QString&, const QString&, const QString&) { opened = false; });
    if (!opened || counts->synth == nullptr) {
        std::printf("the embedded synthesizer did not open\n");
        return 1;
    }
    window.show();
    window.activateWindow();
    QApplication::processEvents();
    QWindow* target = window.windowHandle();
    counts->arrivals.clear();
    counts->messages.clear();
    counts->accepted = 0;

    // The window's own heartbeat: a 5 ms timer whose lateness shows how long the loop was busy.
    std::vector<double> lateness;
    QElapsedTimer clock;
    double lastBeat = -1;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(5);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const double now = clock.nsecsElapsed() / 1000.0;
        if (lastBeat >= 0) {
            lateness.push_back(now - lastBeat - 5000.0);
        }
        lastBeat = now;
    });

    // Posted from another thread at a steady 10 events per millisecond, as a queue of input would
    // fill while the window is busy; postEvent is thread-safe.
    // A key event names the primary keyboard, which Qt creates on first use as a child of the
    // application; create it here, on the GUI thread, not on the posting thread.
    QInputDevice::primaryKeyboard();
    std::vector<double> posted(Events);
    std::atomic<bool> done { false };
    clock.start();
    heartbeat.start();
    std::unique_ptr<QThread> poster(QThread::create([&] {
        const auto begin = std::chrono::steady_clock::now();
        for (int n = 0; n < Events; ++n) {
            if (n % PerMillisecond == 0) {
                std::this_thread::sleep_until(
                    begin + std::chrono::milliseconds(n / PerMillisecond));
            }
            const Key& key = Keys[(n / 2) % std::size(Keys)];
            posted[static_cast<std::size_t>(n)] = NowMicros();
            QCoreApplication::postEvent(target,
                new QKeyEvent(n % 2 == 0 ? QEvent::KeyPress : QEvent::KeyRelease, key.qtKey,
                    Qt::NoModifier, key.scanCode, 0, 0));
        }
        done = true;
    }));
    poster->start();
    while (!done || counts->messages.size() < Events) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        if (clock.elapsed() > 20000) {
            break;
        }
    }
    poster->wait();
    const double spanMs = (posted.back() - posted.front()) / 1000.0;
    const double drainedMs
        = counts->arrivals.empty() ? 0 : (counts->arrivals.back() - posted.front()) / 1000.0;
    heartbeat.stop();

    std::vector<double> queued;
    int noteOns = 0, noteOffs = 0;
    for (std::size_t i = 0; i < counts->messages.size() && i < posted.size(); ++i) {
        queued.push_back((counts->arrivals[i] - posted[i]) / 1000.0);
        noteOns += (counts->messages[i] & 0xF0u) == 0x90u ? 1 : 0;
        noteOffs += (counts->messages[i] & 0xF0u) == 0x80u ? 1 : 0;
    }
    // A lost Note-Off leaves a voice on; released voices only ring out their tails.
    QApplication::processEvents();
    std::vector<fluid_voice_t*> voices(1024, nullptr);
    fluid_synth_get_voicelist(counts->synth, voices.data(), static_cast<int>(voices.size()), -1);
    int sounding = 0, held = 0;
    for (fluid_voice_t* voice : voices) {
        if (voice != nullptr) {
            ++sounding;
            held += fluid_voice_is_on(voice) ? 1 : 0;
        }
    }

    const Summary q = Summarise(queued);
    const Summary b = Summarise(lateness);
    std::printf("FluidR3 on JACK dummy 48000 Hz/128, offscreen platform\n");
    std::printf("  %d key events posted over %.1f ms; the last message reached the synthesizer "
                "%.1f ms after the first event\n",
        Events, spanMs, drainedMs);
    std::printf("  messages: %zu of %d (%d Note-On, %d Note-Off), %d accepted by FluidSynth, %d "
                "lost\n",
        counts->messages.size(), Events, noteOns, noteOffs, counts->accepted,
        Events - static_cast<int>(counts->messages.size()));
    std::printf("  key event posted to message at the synthesizer: median %.3f, p99 %.3f, max "
                "%.3f ms\n",
        q.median, q.p99, q.max);
    std::printf("  5 ms heartbeat timer lateness: median %.3f, p99 %.3f, max %.3f ms (%zu beats)\n",
        b.median / 1000.0, b.p99 / 1000.0, b.max / 1000.0, b.count);
    std::printf("  voices after the last release: %d ringing out, %d still held\n", sounding, held);
    window.close();
    SetMidiMapper({});
    return counts->messages.size() == Events ? 0 : 1;
}
