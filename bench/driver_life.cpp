/*
 * Measures how long a freshly started program takes to sound its first key, and what comes out
 * after its audio server has been stopped for three seconds while keys were struck.
 * DriverLifeFigures brings up PipeWire, PulseAudio and JACK in turn and hands each to serverRows,
 * which starts a new Subject for each trial, strikes its keys and listens through an Ear. The Ear
 * hides whether the sound comes from a SinkRecorder or a JackEar. Key presses, recorded samples
 * and results share one clock, the microseconds of NowMicros, so they can be subtracted from one
 * another directly.
 */
#include "driver_life.h"

#include "bench_support.h"
#include "desktop_takes.h"
#include "e2e/x_session.h"
#include "sink_recorder.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <functional>
#include <jack/jack.h>
#include <memory>
#include <string>

namespace beluta::bench
{

namespace
{

using namespace std::chrono_literals;
using beluta::e2e::XClient;

/// What is heard: the first audible sample after a time, and the samples between two times.
struct Ear {
    // Times are in microseconds on the NowMicros scale, while the timeout is in milliseconds. The
    // result is empty if nothing audible came in time.
    std::function<std::optional<double>(double since, std::chrono::milliseconds timeout)>
        onsetAfter;
    std::function<std::vector<float>(double from, double to)> between;
    // Turns sample counts into milliseconds in audible(), so it must be the rate of the samples
    // that between returns. JackEar overwrites it with its server's rate.
    int rate = RecordRate;
};

// Both functions hold a reference to the recorder, so it must outlive the Ear. The rate isn't
// given here and keeps its default.
Ear earOf(SinkRecorder& recorder)
{
    return { [&recorder](double since, std::chrono::milliseconds timeout) {
                return recorder.onsetAfter(since, timeout);
            },
        [&recorder](double from, double to) { return recorder.between(from, to); } };
}

/// A JACK client of the benchmark's own that records one port, each cycle stamped with the
/// steady clock when it ran.
class JackEar
{
public:
    // Buffers are sized and the port registered before activation, because process() may run on
    // JACK's thread from then on and must neither allocate nor find a null port. If the server
    // can't be reached, client_ stays null and connect() returns false.
    explicit JackEar(const QString& server)
    {
        // Room for 600 s at 48 kHz, 28.8 million floats or about 115 MB, shared by all programs
        // heard through this one ear.
        samples_.resize(static_cast<std::size_t>(48000) * 600);
        // One entry per cycle, enough for 600 s even with cycles of 16 frames. At 256 frames the
        // samples would run out first, after 112,500 cycles.
        blocks_.resize(600 * 48000 / 16);
        jack_status_t status {};
        const QByteArray name = server.toLocal8Bit();
        // JackNoStartServer makes the call fail rather than launch a server of its own, and
        // JackServerName makes it read the name passed as the last argument.
        client_ = jack_client_open("bench-ear",
            static_cast<jack_options_t>(JackNoStartServer | JackServerName), &status,
            name.constData());
        if (client_ == nullptr) {
            return;
        }
        rate_ = static_cast<int>(jack_get_sample_rate(client_));
        port_ = jack_port_register(
            client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput | JackPortIsTerminal, 0);
        jack_set_process_callback(client_, &JackEar::process, this);
        jack_activate(client_);
    }
    ~JackEar()
    {
        if (client_ != nullptr) {
            // Deactivating ends the calls to process() before the buffers it writes to are
            // destroyed.
            jack_deactivate(client_);
            jack_client_close(client_);
        }
    }
    JackEar(const JackEar&) = delete;
    JackEar& operator=(const JackEar&) = delete;

    // The client must already be active, as it is after a successful construction. A program's
    // ports vanish when it exits, so each newly started program has to be connected again.
    bool connect(const QString& source)
    {
        return client_ != nullptr
            && jack_connect(client_, source.toLocal8Bit().constData(), jack_port_name(port_)) == 0;
    }

    // The functions capture this, so the JackEar must outlive the Ear it hands out.
    Ear ear()
    {
        Ear ear;
        ear.rate = rate_;
        ear.onsetAfter = [this](double since, std::chrono::milliseconds timeout) {
            const double end = NowMicros() + 1000.0 * static_cast<double>(timeout.count());
            std::optional<double> found;
            while (!found && NowMicros() < end) {
                std::this_thread::sleep_for(1ms);
                // Each pass searches the whole recording again with no upper time limit. The time
                // found is the sample's own, so the 1 ms poll delays the answer but doesn't
                // coarsen it.
                scan(since, 1e300, [&](double t, float v) {
                    if (!found && std::fabs(v) >= AudibleLevel) {
                        found = t;
                    }
                });
            }
            return found;
        };
        ear.between = [this](double from, double to) {
            std::vector<float> out;
            scan(from, to, [&](double, float v) { out.push_back(v); });
            return out;
        };
        return ear;
    }

private:
    // One process cycle: where its samples begin in samples_, how many there are, and the time in
    // microseconds of the first.
    struct Block {
        std::size_t start;
        std::size_t frames;
        double at;
    };

    // Runs on JACK's real-time thread, so it only copies into memory sized beforehand and never
    // locks or waits for the reader.
    static int process(jack_nframes_t frames, void* arg)
    {
        auto* self = static_cast<JackEar*>(arg);
        const double now = NowMicros();
        const auto* in = static_cast<const float*>(jack_port_get_buffer(self->port_, frames));
        const std::size_t start = self->size_.load();
        const std::size_t block = self->blockCount_.load();
        // When either buffer is full the cycle is dropped and the recording stays as it is.
        // Returning 0 keeps the client running in the graph.
        if (start + frames > self->samples_.size() || block >= self->blocks_.size()) {
            return 0;
        }
        std::copy(in, in + frames, self->samples_.begin() + static_cast<long>(start));
        self->blocks_[block] = { start, frames, now };
        self->size_.store(start + frames);
        // Stored last: a reader that sees the new count also sees the samples and the block entry
        // written before it. Raising it earlier would let scan() read a half-written block.
        self->blockCount_.store(block + 1);
        return 0;
    }

    // Safe to call while recording goes on, since the count is read once and blocks below it
    // aren't written again. The range includes from and excludes to.
    void scan(double from, double to, const std::function<void(double, float)>& each) const
    {
        const std::size_t count = blockCount_.load();
        for (std::size_t b = 0; b < count; ++b) {
            const Block& block = blocks_[b];
            for (std::size_t i = 0; i < block.frames; ++i) {
                // Samples are spaced from their own block's stamp, so time in which the server ran
                // no cycles stays a gap. At 48 kHz, sample 48 of a block lies 1000 microseconds
                // after the stamp.
                const double t = block.at + 1e6 * static_cast<double>(i) / rate_;
                if (t >= from && t < to) {
                    each(t, samples_[block.start + i]);
                }
            }
        }
    }

    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    int rate_ = 48000;
    std::vector<float> samples_;
    std::vector<Block> blocks_;
    std::atomic<std::size_t> size_ { 0 };
    std::atomic<std::size_t> blockCount_ { 0 };
};

/// One program to start and strike: a window played with keys, or fluidsynth's shell.
class Subject
{
public:
    enum class Kind { Beluta, Vmpk, FluidSynth };

    // Starts nothing yet. The X client is kept by reference and must outlive the Subject.
    Subject(Kind kind, QStringList arguments, QStringList environment, XClient& x,
        const QString& display)
        : kind_(kind)
        , arguments_(std::move(arguments))
        , environment_(std::move(environment))
        , x_(x)
        , display_(display)
    {
    }
    ~Subject() { stop(); }
    Subject(const Subject&) = delete;
    Subject& operator=(const Subject&) = delete;

    /// Starts it; returns the time its window was seen (for fluidsynth: the spawn), 0 if not.
    double start()
    {
        QString program = QStringLiteral("fluidsynth");
        if (kind_ == Kind::Beluta) {
            program = beluta::e2e::ProgramPath();
        } else if (kind_ == Kind::Vmpk) {
            program = QStringLiteral("vmpk");
        }
        // HOME is a temporary directory belonging to this Subject, so settings saved there by an
        // earlier run can't affect this one. The bus address names a path that doesn't exist,
        // which keeps the program off the desktop's session bus.
        process_.setProcessEnvironment(beluta::e2e::MakeEnvironment(environment_
                + QStringList { QStringLiteral("DISPLAY=") + display_,
                    QStringLiteral("HOME=") + home_.path(),
                    QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bench-bus") },
            { QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("XDG_CONFIG_HOME") }));
        // Taken before the launch, so for fluidsynth the cost of creating the process counts
        // towards its time to first sound.
        const double spawned = NowMicros();
        process_.start(program, arguments_);
        if (!process_.waitForStarted(5000)) {
            return 0;
        }
        if (kind_ == Kind::FluidSynth) {
            return spawned;
        }
        window_ = x_.findWindow(
            kind_ == Kind::Beluta ? beluta::e2e::MainCaption : QStringLiteral("VMPK"), 10000ms);
        if (!window_) {
            return 0;
        }
        const double seen = NowMicros();
        x_.focus(*window_);
        return seen;
    }

    /// Key i (0 to 5) down or up.
    void key(int i, bool down)
    {
        // The index picks the same position in both tables and isn't checked. For i = 3 a window
        // gets the key "v", and fluidsynth's shell gets "noteon 0 65 100".
        static const char* const keys[] = { "z", "x", "c", "v", "b", "n" };
        static const int notes[] = { 60, 62, 64, 65, 67, 69 };
        if (kind_ == Kind::FluidSynth) {
            process_.write(down ? QByteArray("noteon 0 ") + QByteArray::number(notes[i]) + " 100\n"
                                : QByteArray("noteoff 0 ") + QByteArray::number(notes[i]) + "\n");
            // No Qt event loop runs here, so the command has to be pushed out of QProcess's buffer
            // explicitly.
            process_.waitForBytesWritten(1000);
            return;
        }
        x_.focus(*window_);
        const unsigned code = x_.keycode(keys[i]);
        down ? x_.keyDown(code) : x_.keyUp(code);
        x_.sync();
    }

    // Gathers standard error over the whole run and returns all of it, so a caller can note the
    // length and later cut off what is new.
    QString said()
    {
        said_ += QString::fromLocal8Bit(process_.readAllStandardError());
        return said_;
    }

    // Asks politely first, through the window if one was found and otherwise with the shell's quit
    // command, and falls back to StopProcess after 5 s. Calling it again once the program has
    // ended does nothing.
    void stop()
    {
        if (process_.state() == QProcess::NotRunning) {
            return;
        }
        if (window_) {
            x_.requestClose(*window_);
            window_.reset();
        } else {
            process_.write("quit\n");
        }
        if (!process_.waitForFinished(5000)) {
            beluta::e2e::StopProcess(process_);
        }
    }

private:
    Kind kind_;
    QStringList arguments_;
    QStringList environment_;
    XClient& x_;
    QString display_;
    // Declared before process_, so it is destroyed after it and the directory outlasts the program
    // using it.
    QTemporaryDir home_;
    QProcess process_;
    std::optional<unsigned long> window_;
    QString said_;
};

// One program to measure against a server. An empty jackPort means there is nothing to connect
// before listening.
struct Row {
    const char* name;
    Subject::Kind kind;
    QStringList arguments;
    QString jackPort; ///< for JACK: the port to listen to
};

// Peak in dB relative to full scale: 0.5 gives about -6.0. Empty or all-zero input gives -200, as
// the logarithm of zero has no finite value.
double peakDb(const std::vector<float>& samples)
{
    float peak = 0;
    for (float v : samples) {
        peak = std::max(peak, std::fabs(v));
    }
    return peak > 0 ? 20.0 * std::log10(peak) : -200.0;
}

// Audible time and onsets (sound after at least 20 ms below -60 dBFS) in samples at rate.
std::pair<double, int> audible(const std::vector<float>& samples, int rate)
{
    std::size_t loud = 0;
    int onsets = 0;
    // Begins at a full second of silence, so sound in the very first sample counts as an onset.
    std::size_t quiet = static_cast<std::size_t>(rate);
    for (float v : samples) {
        if (std::fabs(v) >= AudibleLevel) {
            ++loud;
            // At 48 kHz this is 960 samples. A 10 ms dip inside a note, or the wave crossing zero,
            // starts no new onset, but a 30 ms gap does.
            if (quiet >= static_cast<std::size_t>(rate / 50)) {
                ++onsets;
            }
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return { 1000.0 * static_cast<double>(loud) / rate, onsets };
}

// Waits until the last 300 ms hold samples and none is audible. The check for empty matters
// because none_of is true of an empty range. After 5 s it returns regardless.
void waitForQuiet(const Ear& ear)
{
    beluta::e2e::PollUntil(5000ms, [&] {
        const double now = NowMicros();
        const auto recent = ear.between(now - 300000.0, now);
        return !recent.empty() && std::none_of(recent.begin(), recent.end(), [](float v) {
            return std::fabs(v) >= AudibleLevel;
        });
    });
}

// The rows of one server: start-ups, then stalls.
void serverRows(const char* server, const std::vector<Row>& rows, const QStringList& environment,
    const Ear& ear, const std::function<void(bool stop)>& signalServer,
    const std::function<bool(const QString&)>& listen, int runs, int stalls)
{
    beluta::e2e::XvfbServer xvfb;
    XClient x(xvfb.display());
    std::printf("%s:\n", server);
    for (const Row& row : rows) {
        if (row.kind == Subject::Kind::Vmpk
            && QStandardPaths::findExecutable(QStringLiteral("vmpk")).isEmpty()) {
            continue;
        }
        std::vector<double> toSound;
        int silent = 0;
        for (int run = 0; run < runs; ++run) {
            // A new process for each run, so every start-up is measured from nothing. It is
            // stopped at the end of the iteration, also on continue.
            Subject subject(row.kind, row.arguments, environment, x, xvfb.display());
            const double seen = subject.start();
            // The port is connected after the program is up but before the key goes down, so that
            // the first sound can be heard.
            if (seen == 0 || (!row.jackPort.isEmpty() && !listen(row.jackPort))) {
                std::printf("  %-28s did not start: %s\n", row.name, qPrintable(subject.said()));
                continue;
            }
            const double pressed = NowMicros();
            subject.key(0, true);
            // The key stays down while waiting and for 300 ms more, so a slow start can't lose the
            // note to an early release.
            const auto onset = ear.onsetAfter(pressed, 5000ms);
            beluta::e2e::Pause(300ms);
            subject.key(0, false);
            if (onset) {
                // Counted from the window or spawn, not from the key: a key 40 ms after the window
                // and sound 25 ms later give 65 ms.
                toSound.push_back((*onset - seen) / 1000.0);
                std::printf("  %-28s start-up %d: key %.1f ms after the %s, first sound %.1f "
                            "ms after the key, %.1f ms after the %s (load %s)\n",
                    row.name, run + 1, (pressed - seen) / 1000.0,
                    row.kind == Subject::Kind::FluidSynth ? "spawn" : "window",
                    (*onset - pressed) / 1000.0, (*onset - seen) / 1000.0,
                    row.kind == Subject::Kind::FluidSynth ? "spawn" : "window",
                    qPrintable(LoadAverage()));
            } else {
                ++silent;
                std::printf("  %-28s start-up %d: nothing heard within 5 s of the key; it said: "
                            "%s (load %s)\n",
                    row.name, run + 1, qPrintable(subject.said().trimmed()),
                    qPrintable(LoadAverage()));
            }
            std::fflush(stdout);
        }
        const Summary s = Summarise(toSound);
        std::printf("  %-28s first sound of a key held at once: median %.1f ms, max %.1f ms "
                    "after the %s (%zu heard, %d silent)\n",
            row.name, s.median, s.max, row.kind == Subject::Kind::FluidSynth ? "spawn" : "window",
            s.count, silent);
        for (int stall = 0; stall < stalls; ++stall) {
            Subject subject(row.kind, row.arguments, environment, x, xvfb.display());
            if (subject.start() == 0 || (!row.jackPort.isEmpty() && !listen(row.jackPort))) {
                std::printf("  %-28s did not start\n", row.name);
                continue;
            }
            beluta::e2e::Pause(2000ms);
            // One note struck as usual: the loudness a burst is held against.
            const double struck = NowMicros();
            subject.key(0, true);
            beluta::e2e::Pause(300ms);
            subject.key(0, false);
            beluta::e2e::Pause(1500ms);
            const double onePeak = peakDb(ear.between(struck, NowMicros()));
            // Lets the reference note die away, so its tail isn't counted as sound released by the
            // stalled server.
            waitForQuiet(ear);
            const QString before = subject.said();
            // Six keys of 150 ms down and 350 ms up make the 3 s named in the report.
            signalServer(true);
            for (int i = 0; i < 6; ++i) {
                subject.key(i, true);
                beluta::e2e::Pause(150ms);
                subject.key(i, false);
                beluta::e2e::Pause(350ms);
            }
            // Taken before the server is let go, so a burst at the very moment it resumes falls
            // inside the window.
            const double resumed = NowMicros();
            signalServer(false);
            // The window read next is exactly these 4 s, so it must have passed in full before the
            // samples are fetched.
            beluta::e2e::Pause(4000ms);
            const auto after = ear.between(resumed, resumed + 4e6);
            const auto [ms, onsets] = audible(after, ear.rate);
            // Keeps only what the program wrote since just before the stop. Line breaks are then
            // replaced so that the report stays on one line.
            QString said = subject.said().mid(before.size()).trimmed();
            said.replace(QLatin1Char('\n'), QStringLiteral(" | "));
            std::printf("  %-28s stopped 3 s while 6 keys were struck: after it went on %.0f ms "
                        "above -60 dBFS in the next 4 s, %d onsets, peak %.1f dBFS (one note "
                        "%.1f dBFS); it said: %s (load %s)\n",
                row.name, ms, onsets, peakDb(after), onePeak,
                said.isEmpty() ? "nothing" : qPrintable(said), qPrintable(LoadAverage()));
            std::fflush(stdout);
        }
    }
}

const char* const FluidR3 = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

} // namespace

// Each server lives in its own block and is torn down before the next starts. Recorders are
// declared after their server and so go before it.
void DriverLifeFigures(int runs, int stalls)
{
    std::printf("the edges of a server's life, the real program under Xvfb with XTEST keys, "
                "heard at the null sink's monitor (JACK: at the program's port):\n");
    const QStringList fluidPulse { QStringLiteral("-a"), QStringLiteral("pulseaudio"),
        QStringLiteral("-q"), QLatin1String(FluidR3) };
    {
        beluta::e2e::PipeWireServer server;
        SinkRecorder recorder(server.socket());
        if (server.running() && recorder.started()) {
            // The daemon is frozen with SIGSTOP and woken with SIGCONT. These rows name no port,
            // since the recorder hears the sink whichever program plays.
            serverRows(
                "PipeWire",
                { { "BELUTA, native", Subject::Kind::Beluta,
                      { QStringLiteral("--audio-driver"), QStringLiteral("pipewire") }, {} },
                    { "VMPK (pipewire-pulse)", Subject::Kind::Vmpk, {}, {} },
                    { "fluidsynth (pipewire-pulse)", Subject::Kind::FluidSynth, fluidPulse, {} } },
                { server.nativeEntry(), server.environmentEntry() }, earOf(recorder),
                [&server](bool stop) { server.signalDaemon(stop ? SIGSTOP : SIGCONT); },
                [](const QString&) { return true; }, runs, stalls);
        } else {
            std::printf("PipeWire: the server did not start\n");
        }
    }
    {
        beluta::e2e::PulseServer server;
        SinkRecorder recorder(server.socket());
        if (server.running() && recorder.started()) {
            serverRows(
                "PulseAudio",
                { { "BELUTA", Subject::Kind::Beluta,
                      { QStringLiteral("--audio-driver"), QStringLiteral("pulseaudio") }, {} },
                    { "VMPK", Subject::Kind::Vmpk, {}, {} },
                    { "fluidsynth -a pulseaudio", Subject::Kind::FluidSynth, fluidPulse, {} } },
                { server.environmentEntry() }, earOf(recorder),
                [&server](bool stop) { stop ? server.pause() : server.resume(); },
                [](const QString&) { return true; }, runs, stalls);
        } else {
            std::printf("PulseAudio: the server did not start\n");
        }
    }
    {
        // At 48 kHz a cycle of 256 frames lasts about 5.3 ms, which is how often JackEar stamps a
        // new block.
        beluta::e2e::JackServer server(48000, 256, 2);
        if (!server.running()) {
            std::printf("JACK: the server did not start\n");
            return;
        }
        JackEar jackEar(server.name());
        // The port appears only once the program has registered it, so the listener waits for it
        // before connecting.
        serverRows(
            "JACK (dummy driver, 256 frames)",
            { { "BELUTA", Subject::Kind::Beluta,
                  { QStringLiteral("--audio-driver"), QStringLiteral("jack") },
                  QStringLiteral("BELUTA:left") },
                { "fluidsynth -a jack", Subject::Kind::FluidSynth,
                    { QStringLiteral("-a"), QStringLiteral("jack"), QStringLiteral("-q"),
                        QLatin1String(FluidR3) },
                    QStringLiteral("fluidsynth:left") } },
            { server.environmentEntry() }, jackEar.ear(),
            [&server](bool stop) { stop ? server.pause() : server.resume(); },
            [&server, &jackEar](
                const QString& port) { return server.waitForPort(port) && jackEar.connect(port); },
            runs, stalls);
    }
}

} // namespace beluta::bench
