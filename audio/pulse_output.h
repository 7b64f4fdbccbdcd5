#pragma once

#include "audio_output.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_time_event;
struct pa_sample_spec;

namespace beluta
{

class AudioThreadPriority;

/// The synthesizer's sound on a PulseAudio server (PipeWire's included): an asynchronous stream
/// that renders in its write callback, with the server adjusting its buffering to the latency
/// asked for. When the server goes away the output says so once and reconnects by itself.
class PulseOutput : public AudioOutput
{
public:
    /// askedMs: the latency the user asked for, if any; otherwise the default is asked.
    PulseOutput(std::optional<int> askedMs, int latencyMs, AudioLossHandler onLoss);
    ~PulseOutput() override;
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    std::optional<double> connect(std::string& problem) override;
    bool start(SynthRenderer& renderer, std::string& problem) override;
    std::optional<double> latencyMs() const override;
    std::string latencyNote() const override;
    bool lost() const override { return lost_; }
    bool serverStalled() const override { return stalled_; }

private:
    static void contextState(pa_context* context, void* self);
    static void streamState(pa_stream* stream, void* self);
    static void streamWrite(pa_stream* stream, std::size_t bytes, void* self);

    void createContext(bool reconnecting);
    // Float stereo at the server's rate: the stream's sample format.
    pa_sample_spec streamFormat() const;
    void createStream();
    void dropConnection();
    void connectionLost();
    void scheduleReconnect();
    void reconnect();
    // Waits, with the main loop locked, until done() holds or timeoutMs passes.
    template <typename Done> bool waitFor(Done done, int timeoutMs);
    std::string contextError() const;

    std::optional<int> askedMs_;
    int latencyMs_;
    AudioLossHandler onLoss_;
    pa_threaded_mainloop* loop_ = nullptr;
    // The members below are touched only with the main loop locked, or from its thread.
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    pa_time_event* reconnectTimer_ = nullptr;
    SynthRenderer* renderer_ = nullptr;
    std::uint32_t rate_ = 0;
    std::uint32_t grantedBytes_ = 0; ///< the target buffer the server granted
    bool started_ = false; ///< the stream played once; losses are reconnected from then on
    bool closing_ = false;
    bool stalled_ = false; ///< the server took the connection but did not answer in time
    /// Real-time scheduling for the main loop's thread, which renders; asked from its first write.
    std::unique_ptr<AudioThreadPriority> priority_;
    std::atomic<bool> lost_ { false }; ///< also read from other threads
};

} // namespace beluta
