#pragma once

#include "audio_output.h"
#include "buffer_target.h"
#include "stream_life.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_time_event;
struct pa_io_event;
struct pa_sample_spec;
struct pa_buffer_attr;
struct pa_mainloop_api;
struct timeval;

namespace beluta
{

class AudioThreadPriority;

/// The synthesizer's sound on a PulseAudio server (PipeWire's included): an asynchronous stream
/// that renders in its write callback, with the server adjusting its buffering to the latency
/// asked for. When the server goes away the output says so once and reconnects by itself. An
/// underrun grows the buffer, up to a ceiling, and a quiet while brings it back down step by
/// step; a stream that has sounded nothing for StreamLife::IdleTime is corked until the next
/// note.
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
    /// True while the server is away, and while it does not ask for sound (stopped); the
    /// latter is said once each time.
    bool lost() const override;
    bool serverStalled() const override { return stalled_; }
    bool playing() const override { return life_.watched(); }
    void wake() override;

    /// The target buffer now, in milliseconds: the latency asked, or more after underruns.
    double bufferMs() const;

private:
    static void contextState(pa_context* context, void* self);
    static void streamState(pa_stream* stream, void* self);
    static void streamWrite(pa_stream* stream, std::size_t bytes, void* self);
    static void streamUnderflow(pa_stream* stream, void* self);

    void createContext(bool reconnecting);
    // Float stereo at the server's rate: the stream's sample format.
    pa_sample_spec streamFormat() const;
    void createStream();
    void dropConnection();
    void connectionLost();
    // Asks the life again once a try may be due, while it is retrying.
    void scheduleRetry();
    void retry();
    void cork();
    void uncork();
    void grow();
    void shrink();
    // The buffer asked of the server for the target now.
    struct pa_buffer_attr bufferAttr() const;
    void setBuffer();
    // A one-shot timer on the main loop; timerFired() tells which of ours it was.
    pa_time_event* startTimer(std::uint64_t afterUs);
    static void timerFired(
        pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* self);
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
    pa_time_event* retryTimer_ = nullptr;
    SynthRenderer* renderer_ = nullptr;
    std::uint32_t rate_ = 0;
    std::atomic<std::uint32_t> grantedBytes_ { 0 }; ///< the target buffer the server granted
    BufferTarget target_; ///< the buffer asked now: latencyMs_, or more after underruns
    pa_time_event* shrinkTimer_ = nullptr;
    pa_time_event* growthNoteTimer_ = nullptr;
    bool growthSaid_ = false;
    std::uint64_t stallEndUs_ = 0; ///< when the stream was last pulled again after a stall
    pa_io_event* wakeEvent_ = nullptr;
    int wakeFd_ = -1; ///< an eventfd: the GUI thread asks the main loop to uncork
    std::atomic<bool> corked_ { false };
    bool started_ = false; ///< the stream played once; losses are reconnected from then on
    bool closing_ = false;
    bool stalled_ = false; ///< the server took the connection but did not answer in time
    /// Real-time scheduling for the main loop's thread, which renders; asked from its first write.
    std::unique_ptr<AudioThreadPriority> priority_;
    StreamLife life_;
};

} // namespace beluta
