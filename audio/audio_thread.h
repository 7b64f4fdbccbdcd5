#pragma once

#include <functional>
#include <memory>
#include <string>

namespace beluta
{

/// Real-time scheduling for one audio thread, as JACK and PulseAudio clients get it: SCHED_FIFO
/// directly where the system allows it (CAP_SYS_NICE or an rtprio limit), otherwise from
/// RealtimeKit over the system bus, as a desktop user gets it. Where neither is granted, the
/// thread keeps its normal priority and the user is told once what that costs and how to allow
/// it. The asking happens on a worker of its own, so that neither the audio thread nor the
/// caller ever waits on the bus.
class AudioThreadPriority
{
public:
    /// say reports the refusal, once per process, from the worker's thread.
    explicit AudioThreadPriority(std::function<void(const std::string&)> say);
    /// Abandons a request still being asked; the worker finishes on its own.
    ~AudioThreadPriority();
    AudioThreadPriority(const AudioThreadPriority&) = delete;
    AudioThreadPriority& operator=(const AudioThreadPriority&) = delete;

    /// Called from the audio thread itself, once: hands its thread id to the worker. Allocates
    /// nothing and takes no lock.
    void raiseCallingThread() noexcept;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace beluta
