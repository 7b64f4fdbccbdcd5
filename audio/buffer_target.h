#pragma once

#include <algorithm>
#include <cstdint>

namespace beluta
{

/// The buffer a stream asks of its server: the latency asked, grown by half at each underrun up
/// to a ceiling, and brought back down a quarter at a time once underruns have stopped for a
/// while. Times are in microseconds of a steady clock.
class BufferTarget
{
public:
    /// After an underrun the buffer waits this long without one before it shrinks a step.
    static constexpr std::uint64_t QuietBeforeShrinkUs = 20'000'000;
    /// How often a grown buffer looks whether it may shrink.
    static constexpr std::uint64_t ShrinkIntervalUs = 5'000'000;

    explicit BufferTarget(int latencyMs)
        : latencyMs_(latencyMs)
        , targetMs_(latencyMs)
        , ceilingMs_(std::max(latencyMs, std::clamp(4 * latencyMs, CeilingFloorMs, CeilingMostMs)))
    {
    }

    /// The target now, in milliseconds.
    int ms() const { return targetMs_; }
    /// True while the target is above the latency asked: the shrink check runs on.
    bool grown() const { return targetMs_ > latencyMs_; }

    /// An underrun at nowUs; true when the target grew.
    bool underrun(std::uint64_t nowUs)
    {
        lastUnderrunUs_ = nowUs;
        if (targetMs_ >= ceilingMs_) {
            return false;
        }
        targetMs_ = std::min(ceilingMs_, targetMs_ + std::max(10, targetMs_ / 2));
        return true;
    }

    /// The shrink check at nowUs; true when the target shrank.
    bool shrink(std::uint64_t nowUs)
    {
        if (!grown() || nowUs - lastUnderrunUs_ < QuietBeforeShrinkUs) {
            return false;
        }
        targetMs_ = std::max(latencyMs_, targetMs_ - std::max(10, targetMs_ / 4));
        return true;
    }

private:
    // The most the buffer grows to: four times the latency asked, within these bounds.
    static constexpr int CeilingFloorMs = 100;
    static constexpr int CeilingMostMs = 200;

    int latencyMs_;
    int targetMs_;
    int ceilingMs_;
    std::uint64_t lastUnderrunUs_ = 0;
};

} // namespace beluta
