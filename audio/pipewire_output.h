#pragma once

#include "audio_output.h"
#include "buffer_target.h"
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

/// The cycle the PipeWire node asks of the graph, in frames: the size asked, doubled when the
/// node missed cycles up to four times that, halved back step by step once it has missed none
/// for a while. A cycle the user fixed stays. Looked at once a second, off the real-time thread,
/// with the misses that thread counted since the last look.
class PipeWireCycle
{
public:
    /// Looks a grown cycle holds before what it reached is said.
    static constexpr int LooksBeforeNote = 2;

    PipeWireCycle(int askedFrames, bool fixed);

    /// Whether a cycle that came gapNs after the one before, of periodNs, was missed: later than
    /// half a cycle after its time, but not by as long as the longest cycle, which would not
    /// ride out such a wait (a block, or the server's).
    static bool missed(std::int64_t gapNs, std::int64_t periodNs) noexcept;

    int frames() const { return target_.size(); }
    /// One look at nowUs with the misses counted since the last; true when frames() changed and
    /// the node asks anew. The misses of the look right after a change are the change's own.
    bool look(int misses, std::uint64_t nowUs);
    /// Once in the program's life, when a grown cycle has held for LooksBeforeNote: the frames
    /// it reached; otherwise 0.
    int reachedToSay();

private:
    BufferTarget target_;
    std::uint64_t lastShrinkCheckUs_ = 0;
    bool changed_ = false;
    int looksSinceGrowth_ = -1; ///< -1: no growth waits to be said
    bool said_ = false;
};

/// The synthesizer's sound as a native PipeWire stream: node "BELUTA", rendered in the graph's
/// real-time cycle at the graph's rate, connected to the default sink and following it when it is
/// moved. Its cycle starts short and grows while the machine cannot keep up (PipeWireCycle). The
/// stream goes inactive after StreamLife::IdleTime of silence and comes back with the next note.
/// When the server goes away the output says so once and reconnects by itself.
class PipeWireOutput : public AudioOutput
{
public:
    /// Silence after which the stream goes inactive, in seconds.
    static constexpr int IdleSeconds = static_cast<int>(StreamLife::IdleTime.count());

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
    void adaptCycle();
    void resume();
    void retry();

    // The members below are touched with the loop locked, or from the loop's thread.
    bool connectCore();
    bool createStream();
    void dropConnection();
    void connectionLost(const std::string& why);
    // Asks the life again once a try may be due, while it is retrying.
    void scheduleRetry();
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
    spa_source* retryTimer_ = nullptr;
    SynthRenderer* renderer_ = nullptr;
    std::uint32_t serverRate_ = 0; ///< the graph's rate the server last told
    std::uint32_t rate_ = 0; ///< the rate the synthesizer renders at
    int minQuantum_ = 0; ///< the graph's bounds on its cycle, in frames
    int maxQuantum_ = 0;
    int syncSeq_ = -1;
    bool synced_ = false;
    bool started_ = false; ///< the stream played once; losses are reconnected from then on
    bool closing_ = false;
    std::string problem_;
    std::atomic<int> streamState_ { 0 };
    std::atomic<bool> stalled_ { false };
    std::atomic<bool> paused_ { false }; ///< the stream was made inactive for idleness
    std::atomic<std::uint32_t> cycleFrames_ { 0 }; ///< the last cycle's size, from the same thread
    std::atomic<int> misses_ { 0 }; ///< late cycles the real-time thread saw since the last look
    // The real-time thread's own: when its last cycle ran, and from when a late one counts.
    std::int64_t lastCycleNs_ = 0;
    std::int64_t countMissesFromNs_ = 0;
    PipeWireCycle cycle_ { 1, true };
    StreamLife life_;
    /// Real-time scheduling for the data thread, which renders; asked from its first cycle.
    std::unique_ptr<AudioThreadPriority> priority_;
};

} // namespace beluta
