#pragma once

#include "audio_output.h"
#include "server_retry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace beluta
{

class SynthRenderer;

/// What every audio output goes through between its server and the synthesizer: a stream that
/// (re)starts, plays, pauses while idle and wakes, a server that stops asking for sound and one
/// that is lost and comes back, a server rate that changes. It decides when notes are dropped
/// (away()) and says each change once. A driver brings only its own stream: it calls pulled()
/// from its audio callback and tells the life what its server did, from any thread. After a
/// loss the driver's own timer or thread asks retryDue() when untilRetry() has passed and, when
/// it is due, opens its stream afresh; streamUp() ends the tries (ServerRetry).
///
/// A stream that is (re)starting is never taken for a stalled one: a long first cycle, a slow
/// machine or a server that reconfigures its sink for the new stream must not drop notes. The
/// watch arms once the stream has been pulled steadily for SettleTime, or at once when a stream
/// that played resumes after an idle pause.
class StreamLife
{
public:
    /// Longer than any wait between two pulls of a stream that plays, even with a grown buffer
    /// on a loaded machine; short enough that few notes go into a stream that no longer plays.
    static constexpr std::chrono::milliseconds StallTimeout { 500 };
    /// How long a (re)started stream is pulled without a stall before the watch arms.
    static constexpr std::chrono::milliseconds SettleTime { 1500 };
    /// Quiet after which a stream may pause: longer than a player's pause between two phrases,
    /// so that the first note after one is as fast as a warm one.
    static constexpr std::chrono::seconds IdleTime { 15 };

    /// server names the server in the messages ("the PulseAudio server"); say reports them.
    StreamLife(std::string server, AudioLossHandler say);

    /// Called from the audio callback at each pull: lock-free, no system call but the clock.
    /// True when the pull ends a wait longer than StallTimeout.
    bool pulled() noexcept;
    /// True while the last pull lies further back than StallTimeout, watched or not.
    bool overdue() const noexcept;

    /// A stream is being (re)started on a server that answered: notes go in from now on, and
    /// the stream is watched once it plays steadily.
    void starting() noexcept;
    /// Asked by a driver that pauses its stream, on the thread that renders or its loop's, with
    /// the renderer's quietFrames() at rate: true when the stream is to pause now, nothing having
    /// sounded and no note having come (wake()) for IdleTime since the stream (re)started or
    /// resumed. From then on no pull is expected until resumed().
    bool mayPause(long long quietFrames, double rate) noexcept;
    /// Called from the sending thread before a note, never waiting: true when the stream is
    /// paused and its driver is to resume it, on its own thread.
    bool wake() noexcept;
    /// A stream paused for idleness resumes: one that played is expected to be pulled from now
    /// on, and the quiet is counted afresh.
    void resumed() noexcept;
    /// The server went away, or a try to reach it again failed: said once per loss (why, when
    /// not empty, in parentheses); notes are dropped until starting(), and the server is tried
    /// again.
    void lost(const std::string& why = {});
    /// True when the driver is to drop what is left of its stream and try the server again now;
    /// notes are dropped until starting().
    bool retryDue();
    /// How long until retryDue() is worth asking again.
    std::chrono::nanoseconds untilRetry() const;
    /// True from a loss until the stream plays again (streamUp()).
    bool retrying() const;
    /// The (re)started stream is up: tries end. Nothing changes when none were under way.
    void streamUp();
    /// True from lost() until a stream (re)starts.
    bool isLost() const noexcept { return lost_.load(); }
    /// True once the stream plays steadily: from then on a stall is noticed.
    bool watched() const noexcept { return armed_.load() && !lost_.load(); }

    /// The renderer and the rate it renders at, once the stream first starts.
    void attach(SynthRenderer& renderer, double rate) noexcept;
    /// The server runs at rate now (back at another one): the synthesizer is retuned before
    /// anything renders. Called while nothing renders.
    void followRate(double rate);

    /// Called from the sending thread: true while notes would not sound (the server is away, or
    /// a stream that played is not being pulled); a stall is said once each time.
    bool away() const;

    /// Says text once per flag, through the same reporter.
    void sayOnce(std::atomic<bool>& said, const std::string& text) const;
    /// Says text through the same reporter.
    void say(const std::string& text) const;

private:
    static std::int64_t now() noexcept;

    std::string server_;
    AudioLossHandler say_;
    SynthRenderer* renderer_ = nullptr;
    double rate_ = 0;
    std::atomic<std::int64_t> last_ { 0 }; ///< the last pull, 0 none since the (re)start
    std::atomic<std::int64_t> steadyFrom_ { 0 }; ///< the first pull of the current steady run
    std::atomic<bool> armed_ { false }; ///< watched for stalls
    std::atomic<bool> paused_ { false };
    std::atomic<bool> lost_ { false };
    std::atomic<bool> lossSaid_ { false }; ///< until the stream plays again
    mutable std::atomic<bool> stallSaid_ { false }; ///< until the stream is pulled again
    std::atomic<std::uint64_t> wakes_ { 0 }; ///< notes that came, counted by wake()
    std::atomic<bool> countQuietAfresh_ { true };
    // The pausing thread's own: the notes it saw, and the quiet frames it counts from.
    std::uint64_t seenWakes_ = 0;
    long long quietFrom_ = 0;
    mutable std::mutex retryMutex_; ///< losses come from any thread
    ServerRetry retry_; ///< guarded by retryMutex_
};

} // namespace beluta
