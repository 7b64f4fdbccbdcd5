#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace beluta
{

/// Notices a stream that its server stopped asking for audio (the server stopped, hung or
/// starved): the audio callback marks each pull, and a stream not pulled for StallTimeout while
/// it should be counts as stalled. Marking is lock-free and takes no system call.
class PullWatch
{
public:
    /// Longer than any wait between two pulls of a stream that plays, even with a grown buffer
    /// on a loaded machine; short enough that few notes go into a stream that no longer plays.
    static constexpr std::chrono::milliseconds StallTimeout { 500 };

    /// Called from the audio callback at each pull; true when the pull ends a stall.
    bool pulled() noexcept
    {
        const std::int64_t time = now();
        const std::int64_t before = last_.exchange(time, std::memory_order_relaxed);
        if (said_.load(std::memory_order_relaxed)) {
            said_.store(false, std::memory_order_relaxed);
        }
        return before != 0 && time - before > timeoutNs;
    }
    /// True while the last pull lies further back than StallTimeout, paused or not.
    bool overdue() const noexcept
    {
        const std::int64_t last = last_.load(std::memory_order_relaxed);
        return last != 0 && now() - last > timeoutNs;
    }
    /// The stream is expected to be pulled from now on: it resumes after a pause.
    void expect() noexcept
    {
        last_.store(now(), std::memory_order_relaxed);
        paused_.store(false);
    }
    /// The stream (re)starts: watched from its first pull on, since that can wait on the
    /// synthesizer's lock for as long as a SoundFont takes to load.
    void restart() noexcept
    {
        last_.store(0, std::memory_order_relaxed);
        paused_.store(false);
    }
    /// The stream was paused on purpose: no pull is expected until expect().
    void pause() noexcept { paused_.store(true); }

    /// True while the stream should be pulled and has not been for StallTimeout.
    bool stalled() const noexcept { return !paused_.load() && overdue(); }
    /// True once per stall, for the one who says it.
    bool firstToSay() noexcept { return !said_.exchange(true); }

private:
    static constexpr std::int64_t timeoutNs = std::chrono::nanoseconds(StallTimeout).count();

    static std::int64_t now() noexcept
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    std::atomic<std::int64_t> last_ { 0 }; ///< 0 until the first pull after a (re)start
    std::atomic<bool> paused_ { false };
    std::atomic<bool> said_ { false };
};

} // namespace beluta
