/*
 * Keeps the retry times by polling: due() both answers and, when true, restamps the try, so each
 * true owes one real attempt.
 */
#include "server_retry.h"

#include <algorithm>

namespace beluta
{

void ServerRetry::lost(Clock::time_point now)
{
    // A refused try comes here as Trying and waits anew: refused at 1000 ms, it is due at 1500 ms.
    if (state_ != State::Waiting) {
        state_ = State::Waiting;
        at_ = now + Interval;
    }
}

bool ServerRetry::due(Clock::time_point now)
{
    const bool due = (state_ == State::Waiting && now >= at_)
        || (state_ == State::Trying && now - at_ >= AnswerTime);
    if (due) {
        state_ = State::Trying;
        at_ = now;
    }
    return due;
}

void ServerRetry::up()
{
    state_ = State::Up;
}

ServerRetry::Clock::duration ServerRetry::untilDue(Clock::time_point now) const
{
    switch (state_) {
    case State::Waiting:
        return std::max(Clock::duration::zero(), at_ - now);
    case State::Trying:
        return std::max(Clock::duration::zero(), at_ + AnswerTime - now);
    case State::Up:
        break;
    }
    return Interval;
}

} // namespace beluta
