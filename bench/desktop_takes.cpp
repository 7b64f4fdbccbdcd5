/*
 * Measures how often playing programs fall silent on a PipeWire desktop while the processor cores
 * are kept busy. A seat fixes the user, server and program copy. On it the takes run round by
 * round, with a fresh process for each player, and the sink's output is recorded from before the
 * player starts until after it stops. The recording is trimmed to its loud part and searched for
 * runs of zeros, and the graph's cycle, stream latencies and thread policies are read while the
 * player still runs. The players share one process slot, so each must be stopped before the next
 * is started.
 */
#include "desktop_takes.h"

#include "audio_analysis.h"
#include "bench_support.h"
#include "desktop_user/desktop_user.h"
#include "e2e/x_session.h"
#include "graph_clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace beluta::bench
{

namespace
{

using namespace std::chrono_literals;
using beluta::desktop::DesktopUser;
using beluta::desktop::PrivateRealtimeKit;
using beluta::desktop::SoundServerKind;
using beluta::desktop::UserSoundServer;
using beluta::e2e::XClient;

// Both the rate asked of the recorder and the divisor that turns sample counts into time, so the
// two agree: 480 silent samples at 48000 are 10 ms.
constexpr int Rate = 48000;

/// Where the players run: who runs them, on which server, with which copy of the program.
struct Seat {
    QString label;
    /// Starts a program as the seat's user, on its server, with extra environment entries.
    std::function<void(QProcess&, const QString&, const QStringList&, const QStringList&)> start;
    // An environment entry rather than a bare path: the recorder and pw-dump take it whole, while
    // the graph clock gets only the part after the equals sign.
    QString nativeEntry; ///< PIPEWIRE_RUNTIME_DIR=..., for the benchmark's own recorder
    QString program; ///< the program the seat runs
    // Also holds the sine file and the temporary home folders, so the benchmark must be able to
    // write here.
    QString folder; ///< files the seat's user may read
};

// Two chords struck in turn, each pressed before the other is let go, so that no release tail
// can end in silence: C E G and D F A, on the keys z c b and x v n.
const char* const ChordKeys[2][3] = { { "z", "c", "b" }, { "x", "v", "n" } };
// The row is the chord number passed to strike, and it must match the same row of ChordKeys so
// that the players driven by keys and by commands sound the same notes.
const int ChordNotes[2][3] = { { 60, 64, 67 }, { 62, 65, 69 } };

/// A program that can be started, struck and stopped.
struct TakePlayer {
    // Also the key under which takes are totalled, so two players with the same name would have
    // their figures merged.
    const char* name;
    std::function<bool()> start;
    // The chord must be 0 or 1, since it indexes the two-row chord tables directly.
    std::function<void(int chord, bool down)> strike;
    std::function<void()> stop;
    std::function<QString()> said; ///< what it wrote on standard error
    std::function<qint64()> pid;
};

// The latency each playing stream asked at this moment, as the server lists its nodes.
QStringList streamLatencies(const QString& nativeEntry)
{
    QProcess dump;
    // Without the seat's entry pw-dump would look for the default server instead of the private
    // one.
    dump.setProcessEnvironment(beluta::e2e::MakeEnvironment({ nativeEntry }));
    dump.start(QStringLiteral("pw-dump"), {});
    dump.waitForFinished(5000);
    QStringList latencies;
    // Output that is empty or cut short does not parse, which gives an empty array and so an empty
    // list. Objects without info or props fall through as empty objects and fail the class test.
    for (const auto& object : QJsonDocument::fromJson(dump.readAllStandardOutput()).array()) {
        const QJsonObject props = object.toObject()
                                      .value(QStringLiteral("info"))
                                      .toObject()
                                      .value(QStringLiteral("props"))
                                      .toObject();
        if (props.value(QStringLiteral("media.class")).toString()
            == QLatin1String("Stream/Output/Audio")) {
            // A stream that states no latency still adds an empty string, so the list has one
            // entry for each playing stream.
            latencies << props.value(QStringLiteral("node.latency")).toString();
        }
    }
    return latencies;
}

// Callers come here when waitForFinished returns false, which happens on a timeout but also when
// the process had already ended. The state check makes the second case do nothing.
void stopProcess(QProcess& process)
{
    if (process.state() != QProcess::NotRunning) {
        beluta::e2e::StopProcess(process);
    }
}

// The players of one take, each started fresh.
class Players
{
public:
    // Keeps a reference to the seat, and connects its X client at once, so the seat must outlive
    // this object and the display must already be running.
    Players(const Seat& seat, beluta::e2e::XvfbServer& xvfb)
        : seat_(seat)
        , display_(xvfb.display())
        , x_(xvfb.display())
    {
    }

    TakePlayer beluta()
    {
        return { "BELUTA, default cycle",
            [this] {
                return window(QStringLiteral("beluta"), seat_.program,
                    { QStringLiteral("--audio-driver"), QStringLiteral("pipewire") },
                    { beluta::e2e::MainCaption });
            },
            [this](int chord, bool down) { keys(chord, down); }, [this] { close(); },
            [this] { return said(); }, [this] { return process_->processId(); } };
    }

    TakePlayer vmpk()
    {
        return { "VMPK, default sound",
            [this] {
                return window(QStringLiteral("vmpk"), QStringLiteral("vmpk"), {},
                    { QStringLiteral("VMPK"), QStringLiteral("Virtual MIDI Piano Keyboard") });
            },
            [this](int chord, bool down) { keys(chord, down); }, [this] { close(); },
            [this] { return said(); }, [this] { return process_->processId(); } };
    }

    TakePlayer fluidsynth()
    {
        return { "fluidsynth -a pulseaudio",
            [this] {
                process_ = std::make_unique<QProcess>();
                // The text belongs to one process; without clearing it, a message from an earlier
                // player would be reported for this one.
                said_.clear();
                seat_.start(*process_, QStringLiteral("fluidsynth"),
                    { QStringLiteral("-a"), QStringLiteral("pulseaudio"), QStringLiteral("-q"),
                        QStringLiteral("/usr/share/sounds/sf2/FluidR3_GM.sf2") },
                    {});
                // The SoundFont loads before the shell reads commands.
                beluta::e2e::Pause(2000ms);
                return process_->state() == QProcess::Running;
            },
            [this](int chord, bool down) {
                QByteArray commands;
                for (int note : ChordNotes[chord]) {
                    // Pressing chord 0 sends "noteon 0 60 100", "noteon 0 64 100" and "noteon 0 67
                    // 100", a line each: channel, note, velocity. The trailing newline makes the
                    // shell act on each command.
                    commands += down ? QByteArray("noteon 0 ") + QByteArray::number(note) + " 100\n"
                                     : QByteArray("noteoff 0 ") + QByteArray::number(note) + "\n";
                }
                process_->write(commands);
                process_->waitForBytesWritten(1000);
            },
            [this] {
                process_->write("quit\n");
                // Closes standard input once the pending quit has been written, so the shell also
                // meets the end of its input. Only a process that outlasts the next five seconds
                // is stopped from outside.
                process_->closeWriteChannel();
                if (!process_->waitForFinished(5000)) {
                    stopProcess(*process_);
                }
            },
            [this] { return said(); }, [this] { return process_->processId(); } };
    }

    TakePlayer sine(int seconds)
    {
        return { "pw-play sine, 256/48000",
            [this, seconds] {
                const QString file = seat_.folder + QStringLiteral("/sine.wav");
                // The file is written once per seat folder and reused by later takes. It is 10 s
                // longer than the take, so that the connection pause and the steps around the take
                // do not run past its end: a 60 s take gets 70 s of sine.
                if (!QFile::exists(file) && !WriteSine(file, seconds + 10)) {
                    return false;
                }
                process_ = std::make_unique<QProcess>();
                said_.clear();
                seat_.start(*process_, QStringLiteral("pw-play"),
                    { QStringLiteral("--target"), QStringLiteral("null"),
                        QStringLiteral("--latency"), QStringLiteral("256"), file },
                    { QStringLiteral("PIPEWIRE_CONFIG_NAME=client-rt.conf") });
                // The stream connects before the take begins.
                beluta::e2e::Pause(500ms);
                return process_->state() == QProcess::Running;
            },
            [](int, bool) {}, [this] { stopProcess(*process_); }, [this] { return said(); },
            [this] { return process_->processId(); } };
    }

private:
    // Starts a windowed program and waits until it can take keys. Returns false if no window with
    // one of the captions appears; the process may then still be running, and it is left to the
    // player's stop to end it.
    bool window(const QString& name, const QString& program, const QStringList& arguments,
        const QStringList& captions)
    {
        process_ = std::make_unique<QProcess>();
        said_.clear();
        // A new, empty home for each start keeps settings saved in one take from reaching the
        // next. Replacing the pointer removes the previous folder.
        home_ = std::make_unique<QTemporaryDir>(seat_.folder + QStringLiteral("/home-XXXXXX"));
        // QTemporaryDir creates the folder for its owner alone, but the seat may run the program
        // as another user, who has to read, write and enter it.
        QFile::setPermissions(home_->path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                | QFile::WriteOther | QFile::ExeOther);
        seat_.start(*process_, program, arguments,
            { QStringLiteral("DISPLAY=") + display_, QStringLiteral("QT_QPA_PLATFORM=xcb"),
                QStringLiteral("HOME=") + home_->path(),
                QStringLiteral("XDG_CONFIG_HOME=") + home_->path() });
        // Drops the window of the previous player; otherwise the search below would be skipped and
        // keys would go to a window that is gone.
        window_.reset();
        // Captions are alternatives tried in order, each for up to 10 s, so a program with two
        // captions can take 20 s to be given up.
        for (const QString& caption : captions) {
            if (!window_) {
                window_ = x_.findWindow(caption, 10000ms);
            }
        }
        if (!window_) {
            std::printf("    %s: no window: %s\n", qPrintable(name), qPrintable(said()));
            return false;
        }
        x_.focus(*window_);
        beluta::e2e::Pause(700ms);
        return true;
    }

    void keys(int chord, bool down)
    {
        // Focus is set again before each chord, since the keys go to the display and not to a
        // named window.
        x_.focus(*window_);
        for (const char* key : ChordKeys[chord]) {
            const unsigned code = x_.keycode(key);
            down ? x_.keyDown(code) : x_.keyUp(code);
        }
        x_.sync();
    }

    void close()
    {
        // There is no window if the start failed; the process is then still given five seconds to
        // end by itself before it is stopped.
        if (window_) {
            x_.requestClose(*window_);
        }
        if (!process_->waitForFinished(5000)) {
            stopProcess(*process_);
        }
    }

    QString said()
    {
        // Reading drains the pipe, so new text is added to what was read before. That lets a take
        // ask more than once and still get the whole text.
        said_ += QString::fromLocal8Bit(process_->readAllStandardError());
        return said_;
    }

    const Seat& seat_;
    QString display_;
    XClient x_;
    std::unique_ptr<QProcess> process_;
    std::unique_ptr<QTemporaryDir> home_;
    std::optional<unsigned long> window_;
    QString said_;
};

struct TakeResult {
    // The largest std::size_t value marks a take that did not start; takesOn must test for it
    // before treating this as a count.
    std::size_t gaps = 0;
    double silentMs = 0;
    double heardSeconds = 0;
};

// One take: the player started, chords struck in turn every 2 s with every core busy, heard at
// the sink from its first loud sample to its last.
TakeResult take(
    const Seat& seat, GraphClock& clock, const TakePlayer& player, int seconds, QString& cycle)
{
    // Recording begins before the player starts, so the first notes cannot be missed; the silence
    // this puts in front is trimmed off later.
    beluta::e2e::MonitorRecording recording(seat.nativeEntry, QStringLiteral("null"), Rate);
    TakeResult result;
    if (!recording.started() || !player.start()) {
        // For a failed start the cycle text carries the reason instead, and takesOn prints it in
        // the same place.
        cycle = QStringLiteral("did not start: ") + player.said().trimmed();
        result.gaps = std::size_t(-1);
        player.stop();
        return result;
    }
    {
        // Lives only in this block, so the load covers the chords and the readings and ends before
        // the player is asked to stop.
        beluta::e2e::BusyCores load;
        clock.reset();
        int chord = 0;
        player.strike(chord, true);
        // Steps are whole 2 s, so an odd length rounds up: 5 s gives passes at 0, 2 and 4, about 6
        // s of playing.
        for (int elapsed = 0; elapsed < seconds; elapsed += 2) {
            beluta::e2e::Pause(2000ms);
            // The new chord goes down before the old one comes up. Swapping these two lines would
            // open a short silence that could be counted as a gap.
            player.strike(1 - chord, true);
            player.strike(chord, false);
            chord = 1 - chord;
        }
        // Read while the last chord is still held and the program runs; after stop its stream
        // would no longer be listed and its threads could not be inspected.
        cycle = QStringLiteral("graph %1 frames (longest %2); stream asked %3")
                    .arg(clock.now())
                    .arg(clock.longest())
                    .arg(streamLatencies(seat.nativeEntry).join(QStringLiteral(", ")));
        const auto threads = beluta::desktop::ThreadPolicies(player.pid());
        cycle
            += QStringLiteral("; %1 of its %2 threads real-time")
                   .arg(std::count_if(threads.begin(), threads.end(),
                       [](const auto& thread) { return thread.policy == 1 || thread.policy == 2; }))
                   .arg(threads.size());
        player.strike(chord, false);
    }
    beluta::e2e::Pause(300ms);
    player.stop();
    const std::vector<float> heard = recording.take(seconds + 30, 1000ms);
    auto loud = [](float v) { return std::fabs(v) > 0.01f; };
    const auto first = std::find_if(heard.begin(), heard.end(), loud);
    // The base of a reverse iterator points one past the element found, so first to last is a
    // half-open range including the last loud sample. If nothing is loud, first is the end and
    // last the beginning, and the test below keeps the span from being formed.
    const auto last = std::find_if(heard.rbegin(), heard.rend(), loud).base();
    if (first < last) {
        const auto gaps = beluta::audio::SilentGaps(
            std::span<const float>(&*first, static_cast<std::size_t>(last - first)));
        result.gaps = gaps.size();
        for (const auto& gap : gaps) {
            // A gap of 96 samples adds 1000 * 96 / 48000 = 2 ms.
            result.silentMs += 1000.0 * static_cast<double>(gap.length) / Rate;
        }
        result.heardSeconds = static_cast<double>(last - first) / Rate;
    }
    // Whether the program said its cycle grew, and to what.
    for (const QString& line : player.said().split(QLatin1Char('\n'))) {
        if (line.contains(QStringLiteral("cycle grew"))) {
            // Keeps what follows "grew ": a line ending in "cycle grew to 1024" adds "; said: to
            // 1024".
            cycle += QStringLiteral("; said: ") + line.section(QStringLiteral("grew "), 1);
        }
    }
    return result;
}

void takesOn(const Seat& seat, const TakeOptions& options)
{
    // Declared before the players so that it is destroyed after them, and the X client never
    // outlives its display.
    beluta::e2e::XvfbServer xvfb;
    if (xvfb.display().isEmpty()) {
        std::printf("  %s: Xvfb did not start\n", qPrintable(seat.label));
        return;
    }
    Players players(seat, xvfb);
    GraphClock clock(seat.nativeEntry.section(QLatin1Char('='), 1));
    // Each entry builds its player anew when called. Options and players are captured by
    // reference, which holds because the list is used only within this function.
    const std::vector<std::function<TakePlayer()>> kinds = { [&] { return players.beluta(); },
        [&] { return players.vmpk(); }, [&] { return players.fluidsynth(); },
        [&, seconds = options.seconds] { return players.sine(seconds); } };
    std::map<std::string, std::pair<int, int>> clean; // name: clean, taken
    std::map<std::string, std::vector<std::string>> cycles;
    // The maps sort by name; this list keeps the order in which players first appeared, for the
    // closing table.
    std::vector<std::string> order;
    std::printf("  %s: %d takes of %d s each, the players interleaved\n", qPrintable(seat.label),
        options.takes, options.seconds);
    for (int n = 1; n <= options.takes; ++n) {
        // Running every player once per round spreads a slow change in the machine's load over all
        // of them instead of putting it on one.
        for (const auto& kind : kinds) {
            const TakePlayer player = kind();
            const QString load = LoadAverage();
            QString cycle;
            const TakeResult result = take(seat, clock, player, options.seconds, cycle);
            if (std::find(order.begin(), order.end(), player.name) == order.end()) {
                order.emplace_back(player.name);
            }
            if (result.gaps == std::size_t(-1)) {
                std::printf("    take %d, %-26s %s (load %s)\n", n, player.name, qPrintable(cycle),
                    qPrintable(load));
                // A take that did not start is left out of both totals: of five takes with one
                // failed start and three without gaps, the table says 3 of 4.
                continue;
            }
            auto& [cleanTakes, taken] = clean[player.name];
            ++taken;
            cleanTakes += result.gaps == 0 ? 1 : 0;
            cycles[player.name].push_back(cycle.toStdString());
            std::printf("    take %d, %-26s %zu gaps, %.1f ms silent in %.1f s heard; at the "
                        "end: %s (load %s)\n",
                n, player.name, result.gaps, result.silentMs, result.heardSeconds,
                qPrintable(cycle), qPrintable(load));
            std::fflush(stdout);
        }
    }
    std::printf("  %s, clean takes (no gap heard):\n", qPrintable(seat.label));
    for (const std::string& name : order) {
        // A player that never started has no entry yet; the lookup creates one with zeros, and the
        // line reads 0 of 0.
        const auto [cleanTakes, taken] = clean[name];
        std::string ended;
        for (const std::string& cycle : cycles[name]) {
            ended += (ended.empty() ? "" : " | ") + cycle;
        }
        std::printf("    %-26s %d of %d; cycles at the end: %s\n", name.c_str(), cleanTakes, taken,
            ended.c_str());
    }
    std::fflush(stdout);
}

// Copies the program and its module into a folder every user may enter, as the user's tests do.
QString copyProgram(const QString& folder)
{
    QString program = folder + QStringLiteral("/bin/beluta");
    // The module folder is given relative to the program's, and cleanPath folds any ".." in it.
    // The copy thus keeps the relative position of the two files.
    const QString module = QDir::cleanPath(
        folder + QStringLiteral("/bin/" BELUTA_MODULE_DIR "/libbeluta_outputs.so"));
    if (!QDir().mkpath(QFileInfo(module).path()) || !QDir().mkpath(QFileInfo(program).path())
        || !QFile::copy(beluta::e2e::ProgramPath(), program)
        || !QFile::copy(QStringLiteral(BELUTA_OWN_MODULE), module)) {
        // The empty path tells the caller that a folder or a copy failed. QFile::copy does not
        // overwrite, so the target folder has to be fresh.
        return {};
    }
    const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    // Climbs from the module's folder up to and including the top folder, and stops at the parent,
    // whose path no longer starts with it. One closed folder on the way would keep another user
    // out.
    for (QString path = QFileInfo(module).path(); path.startsWith(folder);
         path = QFileInfo(path).path()) {
        QFile::setPermissions(path, open);
    }
    // The program's folder need not lie on the path just climbed, so it is opened separately.
    QFile::setPermissions(QFileInfo(program).path(), open);
    QFile::setPermissions(program, open);
    QFile::setPermissions(module, open);
    return program;
}

void rootSeat(const TakeOptions& options)
{
    beluta::e2e::PipeWireServer server;
    QTemporaryDir folder;
    if (!server.running() || !folder.isValid()) {
        std::printf("  root: the PipeWire server did not start\n");
        return;
    }
    // The bus address names a socket inside the fresh temporary folder that nothing here creates,
    // which keeps the players off whatever session bus the benchmark itself was started with.
    const QStringList entries { server.nativeEntry(), server.environmentEntry(),
        QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=") + folder.path()
            + QStringLiteral("/no-bus") };
    Seat seat { QStringLiteral("as root"),
        [entries](QProcess& process, const QString& program, const QStringList& arguments,
            const QStringList& extra) {
            process.setProcessEnvironment(beluta::e2e::MakeEnvironment(entries + extra));
            process.start(program, arguments);
            // Waits so that the state the players check after their pause is that of a started
            // process, or of one that failed.
            process.waitForStarted(5000);
        },
        server.nativeEntry(), beluta::e2e::ProgramPath(), folder.path() };
    takesOn(seat, options);
}

void userSeat(const TakeOptions& options, bool realtimeKit)
{
    const QString label = realtimeKit
        ? QStringLiteral("as the user \"player\", RealtimeKit")
        : QStringLiteral("as the user \"player\", no real-time rights");
    // Declared first because the server and the seat's start function refer to this user;
    // destruction in reverse order ends the server, the copy and RealtimeKit before it.
    DesktopUser user;
    if (!user.skipReason().isEmpty()) {
        std::printf("  %s: %s\n", qPrintable(label), qPrintable(user.skipReason()));
        return;
    }
    std::unique_ptr<PrivateRealtimeKit> rtkit;
    QStringList bus;
    if (realtimeKit) {
        rtkit = std::make_unique<PrivateRealtimeKit>();
        if (!rtkit->skipReason().isEmpty()) {
            std::printf("  %s: %s\n", qPrintable(label), qPrintable(rtkit->skipReason()));
            return;
        }
        // Goes to both the sound server and the players, so they meet on the same private bus.
        // Without RealtimeKit the list stays empty and adds nothing.
        bus << rtkit->environmentEntry();
    }
    QTemporaryDir copy(QDir::tempPath() + QStringLiteral("/beluta-bench-copy-XXXXXX"));
    // The seat runs a copy because the build folder may not be readable by the other user.
    const QString program = copy.isValid() ? copyProgram(copy.path()) : QString();
    UserSoundServer server(user, SoundServerKind::PipeWire, bus);
    if (program.isEmpty() || !server.running()) {
        std::printf("  %s: %s\n", qPrintable(label),
            program.isEmpty() ? "the program could not be copied for the user"
                              : "the user's PipeWire did not start");
        return;
    }
    const QStringList entries = server.clientEnvironment() + bus;
    Seat seat { label,
        [&user, entries](QProcess& process, const QString& name, const QStringList& arguments,
            const QStringList& extra) { user.start(process, name, arguments, entries + extra); },
        QStringLiteral("PIPEWIRE_RUNTIME_DIR=") + user.folder(), program, copy.path() };
    takesOn(seat, options);
}

} // namespace

QString LoadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("unknown");
    }
    // Keeps the first three fields, the averages over 1, 5 and 15 minutes: "0.52 0.58 0.59 1/467
    // 12345" becomes "0.52 0.58 0.59".
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

void DesktopTakeFigures(const TakeOptions& options)
{
    std::printf("takes on native PipeWire, every core busy: chords struck in turn every 2 s, "
                "heard at the null sink's output (pw-record); a take is clean when no gap "
                "(32 or more exact zeros) is heard:\n");
    // Seats run in the order given. An unknown name, or a seat that cannot be set up, prints a
    // line and the rest still run.
    for (const QString& name : options.seats) {
        if (name == QLatin1String("root")) {
            rootSeat(options);
        } else if (name == QLatin1String("user")) {
            userSeat(options, false);
        } else if (name == QLatin1String("rtkit")) {
            userSeat(options, true);
        } else {
            std::printf("  unknown seat %s (root, user, rtkit)\n", qPrintable(name));
        }
    }
}

bool WriteSine(const QString& path, double seconds)
{
    constexpr std::uint32_t SineRate = 48000;
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        return false;
    }
    const auto frames = static_cast<std::uint32_t>(seconds * SineRate);
    // Writes the lowest bytes of the value as they lie in memory, which gives the little-endian
    // order of WAV on a little-endian machine.
    auto put = [&out](std::uint32_t v, int bytes) {
        out.write(reinterpret_cast<const char*>(&v), bytes);
    };
    out.write("RIFF");
    // The size counts what follows this field: 36 bytes of remaining header plus two per frame.
    // One second has 48000 frames, so 96036 here and 96000 for the data.
    put(36 + frames * 2, 4);
    out.write("WAVEfmt ");
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(SineRate, 4);
    put(SineRate * 2, 4);
    put(2, 2);
    put(16, 2);
    out.write("data");
    put(frames * 2, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        // The cast through 16 unsigned bits keeps a negative sample's bit pattern. The peak of
        // 8000 is about 0.24 of full scale, well above the 0.01 that counts as loud, and near zero
        // neighbouring samples differ by about 460, so the tone itself holds no run of zeros.
        put(static_cast<std::uint16_t>(
                static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / double(SineRate)))),
            2);
    }
    out.close();
    // Others get read access because pw-play may run as a different user; failing to grant it
    // makes the whole call fail.
    return out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
}

} // namespace beluta::bench
