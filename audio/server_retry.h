#pragma once

#include "midi/bounded_call.h"

#include <chrono>

namespace beluta
{

/// When an output tries again to reach a server it lost, the same for every driver: the first
/// try an Interval after the loss, each next one an Interval after the try before failed, and a
/// try that the server took but never brought to a playing stream given up after AnswerTime
/// and made afresh. The driver's own timer or thread asks due() and makes the try; up() ends
/// the tries. Not thread-safe: its owner guards it.
class ServerRetry
{
public:
    using Clock = std::chrono::steady_clock;

    /// Between a loss, or a try that failed, and the next try.
    static constexpr std::chrono::milliseconds Interval { 500 };
    /// How long a server that took a try has to bring the stream up.
    static constexpr std::chrono::milliseconds AnswerTime = ServerTimeout;

    /// The server went away, or the try under way failed: the next try is due an Interval from
    /// now. A loss told again while a try waits to be made does not put it off.
    void lost(Clock::time_point now);
    /// True when a try is to be made now: it counts as under way from now.
    bool due(Clock::time_point now);
    /// The stream plays again: no more tries.
    void up();
    /// True from a loss until up().
    bool retrying() const { return state_ != State::Up; }
    /// How long from now until due() may be true; Interval while nothing is lost.
    Clock::duration untilDue(Clock::time_point now) const;

private:
    enum class State { Up, Waiting, Trying };
    State state_ = State::Up;
    Clock::time_point at_ {}; ///< Waiting: when the try is due; Trying: when it was made
};

} // namespace beluta
