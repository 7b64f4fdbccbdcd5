#pragma once

#include <algorithm>
#include <cstdint>

namespace beluta
{

/// What a stream asks of its server to carry it through a loaded machine: the size asked, grown
/// at each miss up to a ceiling, and brought back down step by step once misses have stopped for
/// a while. The PulseAudio stream's buffer (in ms: by half up, a quarter down) and the PipeWire
/// node's cycle (in frames: doubled up, halved down) both follow it. Times are in microseconds
/// of a steady clock.
class BufferTarget
{
public:
    /// After a miss the target waits this long without one before it shrinks a step.
    static constexpr std::uint64_t QuietBeforeShrinkUs = 20'000'000;
    /// How often a grown target looks whether it may shrink.
    static constexpr std::uint64_t ShrinkIntervalUs = 5'000'000;

    /// A PulseAudio buffer asked at latencyMs: grows to four times that, within 100 to 200 ms.
    explicit BufferTarget(int latencyMs)
        : BufferTarget(latencyMs,
            std::max(latencyMs, std::clamp(4 * latencyMs, CeilingFloorMs, CeilingMostMs)), 2, 4, 10)
    {
    }

    /// A size that doubles at each miss up to ceiling and halves on the way back to asked; a
    /// ceiling at asked keeps it fixed.
    static BufferTarget doubling(int asked, int ceiling)
    {
        return BufferTarget(asked, std::max(asked, ceiling), 1, 2, 1);
    }

    /// The target now.
    int size() const { return target_; }
    /// The most it grows to.
    int ceiling() const { return ceiling_; }
    /// True while the target is above the size asked: the shrink check runs on.
    bool grown() const { return target_ > asked_; }

    /// A miss at nowUs; true when the target grew.
    bool underrun(std::uint64_t nowUs)
    {
        lastUnderrunUs_ = nowUs;
        if (target_ >= ceiling_) {
            return false;
        }
        target_ = std::min(ceiling_, target_ + std::max(leastStep_, target_ / growthDivisor_));
        return true;
    }

    /// The shrink check at nowUs; true when the target shrank.
    bool shrink(std::uint64_t nowUs)
    {
        if (!grown() || nowUs - lastUnderrunUs_ < QuietBeforeShrinkUs) {
            return false;
        }
        target_ = std::max(asked_, target_ - std::max(leastStep_, target_ / shrinkDivisor_));
        return true;
    }

private:
    // The most a PulseAudio buffer grows to: four times the latency asked, within these bounds.
    static constexpr int CeilingFloorMs = 100;
    static constexpr int CeilingMostMs = 200;

    // Each step up adds target / growthDivisor, each step down takes target / shrinkDivisor, and
    // never less than leastStep.
    BufferTarget(int asked, int ceiling, int growthDivisor, int shrinkDivisor, int leastStep)
        : asked_(asked)
        , target_(asked)
        , ceiling_(ceiling)
        , growthDivisor_(growthDivisor)
        , shrinkDivisor_(shrinkDivisor)
        , leastStep_(leastStep)
    {
    }

    int asked_;
    int target_;
    int ceiling_;
    int growthDivisor_;
    int shrinkDivisor_;
    int leastStep_;
    std::uint64_t lastUnderrunUs_ = 0;
};

} // namespace beluta
