#pragma once

#include "audio_output.h"
#include "stream_life.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_core_info;
struct pw_core_events;
struct pw_stream_events;
struct spa_source;

namespace beluta
{

class AudioThreadPriority;

/// The synthesizer's sound as a native PipeWire stream: node "BELUTA", rendered in the graph's
/// real-time cycle at the graph's rate, connected to the default sink and following it when it is
/// moved. The stream goes inactive after a few seconds of silence and comes back with the next
/// note. When the server goes away the output says so once and reconnects by itself.
class PipeWireOutput : public AudioOutput
{
public:
    /// askedMs: the latency the user asked for, if any; otherwise DefaultPipeWireQuantumFrames.
    PipeWireOutput(std::optional<int> askedMs, AudioLossHandler onLoss);
    ~PipeWireOutput() override;
    PipeWireOutput(const PipeWireOutput&) = delete;
    PipeWireOutput& operator=(const PipeWireOutput&) = delete;

    std::optional<double> connect(std::string& problem) override;
    bool start(SynthRenderer& renderer, std::string& problem) override;
    std::optional<double> latencyMs() const override;
    std::string latencyNote() const override;
    /// True while the daemon is away, and while it does not ask for sound (stopped); the
    /// latter is said once each time.
    bool lost() const override { return life_.away(); }
    bool playing() const override { return life_.watched(); }
    bool serverStalled() const override { return stalled_; }
    void wake() override;

    /// True while the stream is inactive because nothing sounded for a while.
    bool idle() const { return paused_; }

private:
    struct Hooks;

    // The listeners' tables; their entries run on the loop's thread, and process on the
    // real-time data thread.
    static const pw_core_events& coreEvents();
    static const pw_stream_events& streamEvents();
    void process();
    void streamStateChanged(int state, const char* error);
    void coreInfo(const pw_core_info* info);
    void coreDone(std::uint32_t id, int seq);
    void coreError(std::uint32_t id, int res, const char* message);
    void idleTick();
    void resume();
    void reconnect();

    // The members below are touched with the loop locked, or from the loop's thread.
    bool connectCore();
    bool createStream();
    void dropConnection();
    void connectionLost(const std::string& why);
    void armTimer(spa_source* timer, std::uint64_t intervalNs);
    void disarmTimer(spa_source* timer);
    int quantumFrames() const;
    // Waits with the loop locked until done() holds or ServerTimeout passes.
    template <typename Done> bool waitFor(Done done);

    std::optional<int> askedMs_;
    AudioLossHandler onLoss_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    std::unique_ptr<Hooks> hooks_;
    spa_source* idleTimer_ = nullptr;
    spa_source* wakeEvent_ = nullptr;
    spa_source* reconnectTimer_ = nullptr;
    SynthRenderer* renderer_ = nullptr;
    std::uint32_t serverRate_ = 0; ///< the graph's rate the server last told
    std::uint32_t rate_ = 0; ///< the rate the synthesizer renders at
    int minQuantum_ = 0; ///< the graph's bounds on its cycle, in frames
    int maxQuantum_ = 0;
    int syncSeq_ = -1;
    bool synced_ = false;
    bool started_ = false; ///< the stream played once; losses are reconnected from then on
    bool closing_ = false;
    int quietTicks_ = 0;
    int pendingTicks_ = 0;
    std::string problem_;
    std::atomic<int> streamState_ { 0 };
    std::atomic<bool> stalled_ { false };
    std::atomic<bool> paused_ { false }; ///< the stream was made inactive for idleness
    std::atomic<bool> woken_ { false }; ///< a note came since the idle timer last looked
    std::atomic<std::uint32_t> silentFrames_ { 0 }; ///< written by the real-time thread only
    std::atomic<std::uint32_t> cycleFrames_ { 0 }; ///< the last cycle's size, from the same thread
    StreamLife life_;
    /// Real-time scheduling for the data thread, which renders; asked from its first cycle.
    std::unique_ptr<AudioThreadPriority> priority_;
};

} // namespace beluta
