/*
 * Holds a stream's state in atomics shared by the audio callback, the sending thread and the
 * driver, with a mutex around the retry timer alone. The callback stamps each pull, and away()
 * compares that stamp with the clock to tell a stall, once the watch is armed. A loss runs through
 * lost(), retryDue() until it is true, starting() and then streamUp().
 */
#include "stream_life.h"

#include "synth_renderer.h"

namespace beluta
{

namespace
{

constexpr std::int64_t StallNs = std::chrono::nanoseconds(StreamLife::StallTimeout).count();
constexpr std::int64_t SettleNs = std::chrono::nanoseconds(StreamLife::SettleTime).count();

} // namespace

StreamLife::StreamLife(std::string server, AudioLossHandler say)
    : server_(std::move(server))
    , say_(std::move(say))
{
}

std::int64_t StreamLife::now() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool StreamLife::pulled() noexcept
{
    const std::int64_t time = now();
    const std::int64_t before = last_.exchange(time, std::memory_order_relaxed);
    if (!armed_.load(std::memory_order_relaxed)) {
        const std::int64_t from = steadyFrom_.load(std::memory_order_relaxed);
        // before is 0 on the first pull after starting(), and a gap over StallTimeout also begins
        // the steady run again. Pulled every 10 ms from t, the stream arms at t + 1500 ms.
        if (from == 0 || before == 0 || time - before > StallNs) {
            steadyFrom_.store(time, std::memory_order_relaxed);
        } else if (time - from >= SettleNs) {
            armed_.store(true);
        }
    }
    if (stallSaid_.load(std::memory_order_relaxed)) {
        stallSaid_.store(false, std::memory_order_relaxed);
    }
    // It plays: a later loss is news again.
    if (lossSaid_.load(std::memory_order_relaxed) && !lost_.load(std::memory_order_relaxed)) {
        lossSaid_.store(false, std::memory_order_relaxed);
    }
    return before != 0 && time - before > StallNs;
}

bool StreamLife::overdue() const noexcept
{
    const std::int64_t last = last_.load(std::memory_order_relaxed);
    return last != 0 && now() - last > StallNs;
}

void StreamLife::starting() noexcept
{
    armed_ = false;
    steadyFrom_ = 0;
    last_ = 0;
    // A flag, because seenWakes_ and quietFrom_ are plain fields that only the thread in
    // mayPause() may touch.
    countQuietAfresh_ = true;
    paused_ = false;
    // Cleared last: until here away() answers true from lost_ alone, so no note meets a half-reset
    // watch.
    lost_ = false;
}

bool StreamLife::mayPause(long long quietFrames, double rate) noexcept
{
    const std::uint64_t wakes = wakes_.load();
    // A note, a sound (the renderer counts from 0 again) or a resume starts the quiet anew.
    if (countQuietAfresh_.exchange(false) || wakes != seenWakes_ || quietFrames < quietFrom_) {
        seenWakes_ = wakes;
        quietFrom_ = quietFrames;
        return false;
    }
    // At 48000 Hz, IdleTime is 720000 frames: counted from 1000, the stream may pause at 721000.
    if (paused_ || static_cast<double>(quietFrames - quietFrom_) < IdleTime.count() * rate) {
        return false;
    }
    paused_ = true;
    // wake() counts before it reads paused_: one of the two sees the other.
    if (wakes_.load() != wakes) {
        paused_ = false;
        return false;
    }
    return true;
}

bool StreamLife::wake() noexcept
{
    // Counting after the read would let a note find paused_ false while mayPause() still sees the
    // old count, pausing the stream under that note.
    wakes_.fetch_add(1);
    return paused_.load();
}

void StreamLife::resumed() noexcept
{
    // Stamping the resume before paused_ falls keeps away() from reading the pause's own length as
    // a stall.
    if (last_.exchange(now()) != 0) {
        armed_ = true;
    }
    countQuietAfresh_ = true;
    paused_ = false;
}

void StreamLife::lost(const std::string& why)
{
    lost_ = true;
    armed_ = false;
    {
        // Released before say(), so a handler that calls retrying() does not deadlock.
        std::lock_guard lock(retryMutex_);
        retry_.lost(ServerRetry::Clock::now());
    }
    if (!lossSaid_.exchange(true)) {
        say("lost " + server_ + (why.empty() ? std::string() : " (" + why + ")")
            + "; the synthesizer plays again as soon as it is back");
    }
}

bool StreamLife::retryDue()
{
    std::lock_guard lock(retryMutex_);
    if (!retry_.due(ServerRetry::Clock::now())) {
        return false;
    }
    // Nothing renders until the new stream is up.
    lost_ = true;
    armed_ = false;
    return true;
}

std::chrono::nanoseconds StreamLife::untilRetry() const
{
    std::lock_guard lock(retryMutex_);
    return retry_.untilDue(ServerRetry::Clock::now());
}

bool StreamLife::retrying() const
{
    std::lock_guard lock(retryMutex_);
    return retry_.retrying();
}

void StreamLife::streamUp()
{
    std::lock_guard lock(retryMutex_);
    retry_.up();
}

void StreamLife::attach(SynthRenderer& renderer, double rate) noexcept
{
    renderer_ = &renderer;
    rate_ = rate;
}

void StreamLife::followRate(double rate)
{
    // An equal rate is skipped because retuning ends every voice and strikes held notes again.
    if (renderer_ != nullptr && rate > 0 && rate != rate_) {
        renderer_->setSynthSampleRate(rate);
        rate_ = rate;
    }
}

bool StreamLife::away() const
{
    if (lost_) {
        return true;
    }
    if (paused_ || !armed_) {
        return false;
    }
    const std::int64_t last = last_.load(std::memory_order_relaxed);
    if (last == 0 || now() - last <= StallNs) {
        return false;
    }
    // Later calls still return true, but without a second message until pulled() clears the flag.
    if (!stallSaid_.exchange(true)) {
        say(server_ + " stopped asking for sound; new notes are dropped until it plays again");
    }
    return true;
}

void StreamLife::sayOnce(std::atomic<bool>& said, const std::string& text) const
{
    if (!said.exchange(true)) {
        say(text);
    }
}

void StreamLife::say(const std::string& text) const
{
    if (say_) {
        say_(text);
    }
}

} // namespace beluta
