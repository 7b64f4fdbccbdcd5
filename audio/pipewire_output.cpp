/*
 * Plays the synthesizer through a PipeWire stream whose process callback renders interleaved
 * stereo floats straight into the server's buffers. connect() starts a thread loop and learns the
 * server's rate from one sync round trip; start(), which needs a successful connect(), creates the
 * stream and waits until it is paused or streaming. A one-second tick then adapts the requested
 * cycle and pauses a quiet stream, and a retry timer rebuilds core and stream after a loss. The
 * connection is built and dropped under the loop's lock or in that loop's callbacks, while
 * process() runs on the data thread and passes its miss count and cycle length on through atomics.
 */
#include "pipewire_output.h"

#include "audio_thread.h"
#include "midi/bounded_call.h"
#include "midi/program_names.h"
#include "synth/synth_options.h"
#include "synth_renderer.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace beluta
{

namespace
{

constexpr std::uint64_t NsPerMs = 1000000;
constexpr std::uint64_t IdleTickNs = 1000 * NsPerMs;
constexpr std::uint64_t UsPerSecond = 1000000;
// A gap this long between two cycles restarts the miss measurement instead of counting as a late
// cycle.
constexpr std::int64_t StallNs = std::chrono::nanoseconds(StreamLife::StallTimeout).count();
// How long the cycles of a stream that (re)starts or wakes are not taken for misses.
constexpr std::int64_t CycleSettleNs = 1000 * static_cast<std::int64_t>(NsPerMs);
// How far the default cycle grows: four times, 1024 frames at 48 kHz.
constexpr int CycleGrowth = 4;
constexpr std::uint32_t Channels = 2;
constexpr std::uint32_t FrameBytes = Channels * sizeof(float);

// Whether a PipeWire daemon's socket is where libpipewire would look for it: without one,
// starting libpipewire's context (its configuration, modules and plugins) only to fail costs
// tens of milliseconds of every start on a desktop without PipeWire. A PIPEWIRE_REMOTE of the
// user's own is left to libpipewire.
bool daemonSocketMayExist()
{
    if (std::getenv("PIPEWIRE_REMOTE") != nullptr) { // NOLINT(concurrency-mt-unsafe)
        return true;
    }
    std::vector<std::string> folders;
    for (const char* name : { "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR" }) {
        if (const char* folder = std::getenv(name)) { // NOLINT(concurrency-mt-unsafe)
            folders.emplace_back(folder);
        }
    }
    folders.emplace_back("/run/pipewire");
    for (const std::string& folder : folders) {
        struct stat file {
        };
        // A socket file left without a listener passes this test too; connectCore() then reports
        // the failure.
        if (::stat((folder + "/pipewire-0").c_str(), &file) == 0 && S_ISSOCK(file.st_mode)) {
            return true;
        }
    }
    return false;
}

// Takes errno values as well as the negative results of PipeWire calls: 32 and -32 give the same
// text.
std::string errorText(int error)
{
    return std::strerror(error < 0 ? -error : error); // NOLINT(concurrency-mt-unsafe)
}

// Monotonic, so a change of the wall clock does not disturb the shrink interval measured with it.
std::uint64_t steadyUs()
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

} // namespace

// A fixed cycle gets its own size as the upper limit and so has no room to grow; otherwise 256
// frames asked may grow to 1024.
PipeWireCycle::PipeWireCycle(int askedFrames, bool fixed)
    : target_(BufferTarget::doubling(askedFrames, fixed ? askedFrames : CycleGrowth * askedFrames))
{
}

bool PipeWireCycle::missed(std::int64_t gapNs, std::int64_t periodNs) noexcept
{
    // More than one and a half periods, less than four, in integers only. With 256 frames at 48
    // kHz the period is 5.33 ms, so gaps between 8 ms and 21.3 ms count.
    return 2 * gapNs > 3 * periodNs && gapNs < CycleGrowth * periodNs;
}

// Called once per tick with the misses since the last one; true means that frames() changed and
// the server has to be told.
bool PipeWireCycle::look(int misses, std::uint64_t nowUs)
{
    // The misses of the interval right after a change are dropped, so that the switch to the new
    // cycle does not itself cause another one.
    if (changed_) {
        changed_ = false;
        misses = 0;
    }
    // A negative count means that no growth is waiting to be reported; otherwise it stops at
    // LooksBeforeNote.
    if (looksSinceGrowth_ >= 0 && looksSinceGrowth_ < LooksBeforeNote) {
        ++looksSinceGrowth_;
    }
    if (misses > 0) {
        if (!target_.underrun(nowUs)) {
            return false;
        }
        lastShrinkCheckUs_ = nowUs;
        looksSinceGrowth_ = 0;
        changed_ = true;
        return true;
    }
    // Shrinking is tried only on a grown cycle, and no sooner than one interval after the last
    // growth or the last try, whichever came later.
    if (!target_.grown() || nowUs - lastShrinkCheckUs_ < BufferTarget::ShrinkIntervalUs) {
        return false;
    }
    lastShrinkCheckUs_ = nowUs;
    changed_ = target_.shrink(nowUs);
    return changed_;
}

// Gives the grown size once and 0 at other times. Each further growth sets the count in look()
// back to zero, so the note waits until the size has held for LooksBeforeNote looks.
int PipeWireCycle::reachedToSay()
{
    if (said_ || looksSinceGrowth_ < LooksBeforeNote) {
        return 0;
    }
    said_ = true;
    looksSinceGrowth_ = -1;
    return target_.size();
}

// The list links that libpipewire uses while a listener is registered. They must stay at one
// address until dropConnection() has removed them.
struct PipeWireOutput::Hooks {
    spa_hook core {};
    spa_hook stream {};
};

// The table is static because libpipewire keeps a pointer to it rather than a copy; the object
// itself arrives as the self argument given when the listener is added.
const pw_core_events& PipeWireOutput::coreEvents()
{
    static const pw_core_events events = [] {
        pw_core_events e {};
        e.version = PW_VERSION_CORE_EVENTS;
        e.info = [](void* self, const pw_core_info* info) {
            static_cast<PipeWireOutput*>(self)->coreInfo(info);
        };
        e.done = [](void* self, std::uint32_t id, int seq) {
            static_cast<PipeWireOutput*>(self)->coreDone(id, seq);
        };
        e.error = [](void* self, std::uint32_t id, int, int res, const char* message) {
            static_cast<PipeWireOutput*>(self)->coreError(id, res, message);
        };
        return e;
    }();
    return events;
}

// Static for the same reason as the core's table. state_changed comes on the loop's thread, but
// process comes on the data thread, because createStream() asks for PW_STREAM_FLAG_RT_PROCESS.
const pw_stream_events& PipeWireOutput::streamEvents()
{
    static const pw_stream_events events = [] {
        pw_stream_events e {};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed
            = [](void* self, pw_stream_state, pw_stream_state state, const char* error) {
                  static_cast<PipeWireOutput*>(self)->streamStateChanged(state, error);
              };
        e.process = [](void* self) { static_cast<PipeWireOutput*>(self)->process(); };
        return e;
    }();
    return events;
}

// The parameter is moved from, so life_ is given the member onLoss_; that member must be declared
// ahead of life_.
PipeWireOutput::PipeWireOutput(std::optional<int> askedMs, AudioLossHandler onLoss)
    : askedMs_(askedMs)
    , onLoss_(std::move(onLoss))
    , hooks_(std::make_unique<Hooks>())
    , life_("the PipeWire daemon", onLoss_)
{
}

PipeWireOutput::~PipeWireOutput()
{
    if (loop_ == nullptr) {
        return;
    }
    pw_thread_loop_lock(loop_);
    // Set under the lock, so a callback that still runs on the loop sees it and neither rebuilds
    // the stream nor schedules a retry.
    closing_ = true;
    dropConnection();
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    // A source is null when connect() gave up before making it.
    for (spa_source* source : { idleTimer_, wakeEvent_, retryTimer_ }) {
        if (source != nullptr) {
            pw_loop_destroy_source(loop, source);
        }
    }
    // The lock has to be released first: stopping joins the loop's thread, which needs the lock to
    // finish. The context goes after that, and before the loop it was made on.
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_ != nullptr) {
        pw_context_destroy(context_);
    }
    pw_thread_loop_destroy(loop_);
}

// The caller holds the loop's lock. The wait releases it meanwhile, so the callbacks can run,
// change the state that done() tests and signal.
template <typename Done> bool PipeWireOutput::waitFor(Done done)
{
    timespec until {};
    // An absolute deadline: signals that leave done() false do not extend the total wait.
    pw_thread_loop_get_time(
        loop_, &until, static_cast<std::int64_t>(ServerTimeout.count()) * 1000000);
    while (!done()) {
        if (pw_thread_loop_timed_wait_full(loop_, &until) != 0) {
            // The condition may have become true just as the time ran out, so it is tested once
            // more.
            return done();
        }
    }
    return true;
}

// Needs rate_. 10 ms asked at 48000 Hz are 480 frames; the default keeps its duration instead, so
// twice the default rate gives twice the frames. The lower bound of 1 covers an asked latency of 0
// ms.
int PipeWireOutput::quantumFrames() const
{
    if (askedMs_) {
        return std::max(
            1, static_cast<int>(std::lround(*askedMs_ * static_cast<double>(rate_) / 1000.0)));
    }
    return std::max(1,
        static_cast<int>(std::lround(DefaultPipeWireQuantumFrames * static_cast<double>(rate_)
            / DefaultPipeWireQuantumRate)));
}

bool PipeWireOutput::connectCore()
{
    // Never starts a daemon: where none listens this fails at once and the next driver is tried.
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
        problem_ = "no PipeWire daemon answered (" + errorText(errno) + ")";
        return false;
    }
    synced_ = false;
    pw_core_add_listener(core_, &hooks_->core, &coreEvents(), this);
    // The server answers in order, so its core info has arrived by the time coreDone() sees this
    // sequence number.
    syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
    return true;
}

std::optional<double> PipeWireOutput::connect(std::string& problem)
{
    if (!daemonSocketMayExist()) {
        problem = "no PipeWire daemon runs (no socket pipewire-0 in PIPEWIRE_RUNTIME_DIR, "
                  "XDG_RUNTIME_DIR or /run/pipewire)";
        return std::nullopt;
    }
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new((std::string(ProgramName) + " PipeWire").c_str(), nullptr);
    if (loop_ == nullptr) {
        problem = "could not make PipeWire's main loop";
        return std::nullopt;
    }
    // client-rt.conf loads PipeWire's real-time module, which makes the data thread, where the
    // synthesizer renders, real-time where the user may have it. Kept off the system bus: its
    // RealtimeKit request waits there without a bound, on the way to the first note; ours, on a
    // worker of its own, asks instead.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
        pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", "support.dbus", "false", nullptr),
        0);
    // The thread must run before anything below waits, since its callbacks deliver the answers.
    if (context_ == nullptr || pw_thread_loop_start(loop_) < 0) {
        problem = "could not start PipeWire's main loop";
        return std::nullopt;
    }
    pw_thread_loop_lock(loop_);
    pw_loop* loop = pw_thread_loop_get_loop(loop_);
    idleTimer_ = pw_loop_add_timer(
        loop, [](void* self, std::uint64_t) { static_cast<PipeWireOutput*>(self)->idleTick(); },
        this);
    // Lets wake() hand the work to the loop's thread, where resume() may touch the stream.
    wakeEvent_ = pw_loop_add_event(
        loop, [](void* self, std::uint64_t) { static_cast<PipeWireOutput*>(self)->resume(); },
        this);
    retryTimer_ = pw_loop_add_timer(
        loop, [](void* self, std::uint64_t) { static_cast<PipeWireOutput*>(self)->retry(); }, this);
    // An error reported by coreError() fills problem_ and ends the wait early; an empty problem_
    // after a failure therefore means that the time ran out.
    bool ready = connectCore() && waitFor([this] { return synced_ || !problem_.empty(); })
        && problem_.empty();
    if (!ready) {
        if (problem_.empty()) {
            stalled_ = true;
            problem_ = "the PipeWire daemon did not answer within " + ServerTimeoutText();
        }
        problem = problem_;
        dropConnection();
        pw_thread_loop_unlock(loop_);
        return std::nullopt;
    }
    // The rate comes first, since quantumFrames() computes with it. A server that named no rate
    // leaves 0, and the default is taken.
    rate_ = serverRate_ != 0 ? serverRate_ : DefaultPipeWireQuantumRate;
    cycle_ = PipeWireCycle(quantumFrames(), askedMs_.has_value());
    pw_thread_loop_unlock(loop_);
    return static_cast<double>(rate_);
}

// Runs under the loop's lock with a live core_, both for start() and for a reconnect from
// coreDone(). On failure it leaves whatever it made in place, and the caller has to call
// dropConnection().
bool PipeWireOutput::createStream()
{
    // The requested cycle as a fraction of a second, such as "256/48000".
    const std::string latency = std::to_string(cycle_.frames()) + "/" + std::to_string(rate_);
    pw_properties* props
        = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, MediaCategory,
            PW_KEY_MEDIA_ROLE, MediaRole, PW_KEY_NODE_NAME, ProgramName, PW_KEY_NODE_DESCRIPTION,
            ProgramName, PW_KEY_MEDIA_NAME, ProgramName, PW_KEY_APP_NAME, ProgramName,
            PW_KEY_APP_ICON_NAME, ProgramIconName, PW_KEY_NODE_LATENCY, latency.c_str(), nullptr);
    // The stream takes ownership of props, even when it cannot be made, so they are not freed
    // here.
    stream_ = pw_stream_new(core_, ProgramName, props);
    if (stream_ == nullptr) {
        problem_ = "PipeWire refused the stream (" + errorText(errno) + ")";
        return false;
    }
    // Reset before the listener is added: the state of an earlier stream would otherwise end the
    // wait in start() at once.
    streamState_ = PW_STREAM_STATE_UNCONNECTED;
    life_.starting();
    pw_stream_add_listener(stream_, &hooks_->stream, &streamEvents(), this);
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    // A single format is offered, so process() can count on interleaved float stereo at rate_.
    spa_audio_info_raw info {};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate_;
    info.channels = Channels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1]
        = { spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info) };
    // No target: the session manager links the stream to the default sink and moves it along.
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    const int result = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
    if (result < 0) {
        problem_ = "PipeWire refused the stream (" + errorText(result) + ")";
        return false;
    }
    paused_ = false;
    armTimer(idleTimer_, IdleTickNs);
    return true;
}

bool PipeWireOutput::start(SynthRenderer& renderer, std::string& problem)
{
    pw_thread_loop_lock(loop_);
    // The renderer, life_ and priority_ must be in place before the stream exists, because
    // process() uses them without a check and may run as soon as the stream is connected.
    renderer_ = &renderer;
    life_.attach(renderer, rate_);
    if (!priority_) {
        priority_ = std::make_unique<AudioThreadPriority>(onLoss_);
    }
    problem_.clear();
    // The wait also ends on an error, so the state is tested again afterwards. started_ is still
    // false on a first start, which keeps the callbacks from scheduling retries: the failure goes
    // to the caller through problem.
    const bool ready = createStream() && waitFor([this] {
        const int state = streamState_;
        return state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING
            || state == PW_STREAM_STATE_ERROR || !problem_.empty();
    }) && (streamState_ == PW_STREAM_STATE_PAUSED || streamState_ == PW_STREAM_STATE_STREAMING);
    if (ready) {
        started_ = true;
    } else {
        problem = problem_.empty() ? std::string("PipeWire did not take the stream") : problem_;
        dropConnection();
    }
    pw_thread_loop_unlock(loop_);
    return ready;
}

// Runs on the data thread without the loop's lock, once per graph cycle, and must be done before
// the cycle's deadline.
void PipeWireOutput::process()
{
    priority_->raiseCallingThread();
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
    if (buffer == nullptr) {
        return;
    }
    spa_data& data = buffer->buffer->datas[0];
    auto* samples = static_cast<float*>(data.data);
    if (samples == nullptr) {
        // A buffer without mapped memory is still handed back, or the stream would run out of
        // buffers.
        pw_stream_queue_buffer(stream_, buffer);
        return;
    }
    // The buffer's capacity is the upper limit, and a request of 0 means that the server gave no
    // hint. 8192 bytes hold 1024 frames; with 256 requested, 256 are rendered.
    std::uint32_t frames = data.maxsize / FrameBytes;
    if (buffer->requested != 0) {
        frames = std::min(frames, static_cast<std::uint32_t>(buffer->requested));
    }
    renderer_->renderInterleaved(samples, static_cast<int>(frames));
    // A cycle that came later than half a cycle after its time was missed. A wait as long as the
    // longest cycle is none that a longer cycle rides out: a block (a preset that loads), or the
    // server's. The first cycles of a stream that (re)starts or wakes are irregular while the
    // graph takes it in.
    const std::int64_t time = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
                                  .count();
    // The gap since the last callback is measured against the length of the previous cycle, the
    // one that was playing meanwhile, not against this one's.
    const std::uint32_t before = cycleFrames_.exchange(frames, std::memory_order_relaxed);
    const std::int64_t gap = time - lastCycleNs_;
    const auto periodNs = static_cast<std::int64_t>(1.0e9 * before / rate_);
    // On the first cycle, on a new connection (dropConnection() zeroes cycleFrames_) and after a
    // stall there is no usable gap, so counting starts again only a second later.
    if (lastCycleNs_ == 0 || before == 0 || gap >= StallNs) {
        countMissesFromNs_ = time + CycleSettleNs;
    } else if (time >= countMissesFromNs_ && PipeWireCycle::missed(gap, periodNs)) {
        misses_.fetch_add(1, std::memory_order_relaxed);
    }
    lastCycleNs_ = time;
    // Tells the server which part of the buffer is valid: 256 frames are 2048 bytes with a stride
    // of 8.
    data.chunk->offset = 0;
    data.chunk->stride = static_cast<std::int32_t>(FrameBytes);
    data.chunk->size = frames * FrameBytes;
    pw_stream_queue_buffer(stream_, buffer);
    life_.pulled();
}

// The first expiry and the repetition are the same relative interval, so the timer ticks until it
// is disarmed.
void PipeWireOutput::armTimer(spa_source* timer, std::uint64_t intervalNs)
{
    timespec value { static_cast<time_t>(intervalNs / 1000000000),
        static_cast<long>(intervalNs % 1000000000) };
    timespec interval = value;
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer, &value, &interval, false);
}

void PipeWireOutput::adaptCycle()
{
    // Reading and clearing in one step loses no miss that the data thread adds meanwhile and
    // counts none twice.
    if (cycle_.look(misses_.exchange(0), steadyUs())) {
        const std::string latency = std::to_string(cycle_.frames()) + "/" + std::to_string(rate_);
        const spa_dict_item item = SPA_DICT_ITEM_INIT(PW_KEY_NODE_LATENCY, latency.c_str());
        const spa_dict dict = SPA_DICT_INIT(&item, 1);
        // Changes the requested cycle on the running stream; it needs no reconnect.
        pw_stream_update_properties(stream_, &dict);
    }
    if (const int reached = cycle_.reachedToSay(); reached != 0) {
        // 1024 frames at 48000 Hz are reported as 21.3 ms.
        const double ms = 1000.0 * reached / rate_;
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", ms);
        life_.say("the sound broke up under load: the PipeWire node's cycle grew to "
            + std::to_string(reached) + " frames (" + text + " ms)");
    }
}

// Runs on the loop's thread. A stream exists only after start() has set renderer_, so the check of
// stream_ covers both.
void PipeWireOutput::idleTick()
{
    if (stream_ == nullptr || paused_) {
        return;
    }
    adaptCycle();
    if (!life_.mayPause(renderer_->quietFrames(), rate_)) {
        return;
    }
    // From here on only resume() or a new stream clears the flag and arms the tick again.
    paused_ = true;
    pw_stream_set_active(stream_, false);
    disarmTimer(idleTimer_);
}

// Only signals the loop, which is allowed from another thread; the stream itself is switched on in
// resume().
void PipeWireOutput::wake()
{
    if (life_.wake()) {
        pw_loop_signal_event(pw_thread_loop_get_loop(loop_), wakeEvent_);
    }
}

// Does nothing if the stream was rebuilt in the meantime, since createStream() clears paused_ as
// well.
void PipeWireOutput::resume()
{
    if (!paused_) {
        return;
    }
    paused_ = false;
    // The last cycles of a stream that goes inactive are irregular: they are no misses.
    misses_ = 0;
    // The connection may have been lost during the pause. A stream made later by the retry starts
    // active and arms the tick itself.
    if (stream_ != nullptr) {
        life_.resumed();
        pw_stream_set_active(stream_, true);
        armTimer(idleTimer_, IdleTickNs);
    }
}

void PipeWireOutput::coreInfo(const pw_core_info* info)
{
    if (info == nullptr || info->props == nullptr) {
        return;
    }
    // A property that is missing or not a number gives 0, which stands for unknown.
    auto number = [info](const char* key) {
        const char* value = spa_dict_lookup(info->props, key);
        return value != nullptr ? static_cast<int>(std::strtol(value, nullptr, 10)) : 0;
    };
    serverRate_ = static_cast<std::uint32_t>(std::max(0, number("default.clock.rate")));
    minQuantum_ = number("default.clock.min-quantum");
    maxQuantum_ = number("default.clock.max-quantum");
}

// Serves two cases: it ends the wait in connect(), and after a loss it creates the new stream,
// which cannot happen in retry() because the server's rate is known only now.
void PipeWireOutput::coreDone(std::uint32_t id, int seq)
{
    if (id != PW_ID_CORE || seq != syncSeq_) {
        return;
    }
    synced_ = true;
    pw_thread_loop_signal(loop_, false);
    if (!started_ || closing_ || stream_ != nullptr) {
        return;
    }
    // Back after a loss: a server started again at another rate is followed before anything
    // renders.
    if (serverRate_ != 0 && serverRate_ != rate_) {
        // The replaced cycle starts at the base size for the new rate and forgets earlier growth.
        rate_ = serverRate_;
        life_.followRate(rate_);
        cycle_ = PipeWireCycle(quantumFrames(), askedMs_.has_value());
    }
    if (!createStream()) {
        dropConnection();
        life_.lost();
        scheduleRetry();
    }
}

void PipeWireOutput::coreError(std::uint32_t id, int res, const char* message)
{
    // Errors about other objects than the core do not mean that the connection is gone.
    if (id != PW_ID_CORE) {
        return;
    }
    const std::string text = message != nullptr ? std::string(message) : errorText(res);
    problem_ = "the PipeWire daemon failed (" + text + ")";
    // Wakes a connect() or start() that is waiting, which then finds problem_ set. Before started_
    // is true, that caller reports the failure and no retry is scheduled.
    pw_thread_loop_signal(loop_, false);
    if (started_ && !closing_) {
        connectionLost(res == -EPIPE ? std::string("the connection broke") : text);
    }
}

void PipeWireOutput::streamStateChanged(int state, const char* error)
{
    streamState_ = state;
    pw_thread_loop_signal(loop_, false);
    // An earlier problem is kept, as it is nearer to the cause.
    if (state == PW_STREAM_STATE_ERROR && problem_.empty()) {
        problem_
            = "PipeWire refused the stream (" + std::string(error != nullptr ? error : "") + ")";
    }
    if (!started_ || closing_) {
        return;
    }
    if (state == PW_STREAM_STATE_STREAMING || state == PW_STREAM_STATE_PAUSED) {
        life_.streamUp();
        // The stream is up again, so the pending retry must not fire and tear it down.
        disarmTimer(retryTimer_);
    } else if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        connectionLost(error != nullptr ? error : "the stream was disconnected");
    }
}

// Can be called on a partly built connection or twice in a row. Each listener is removed before
// its object is destroyed, so the destruction does not call back into this object, and the stream
// goes before the core it was made on.
void PipeWireOutput::dropConnection()
{
    if (stream_ != nullptr) {
        spa_hook_remove(&hooks_->stream);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }
    if (core_ != nullptr) {
        spa_hook_remove(&hooks_->core);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
    synced_ = false;
    // Makes latencyMs() give nothing until a new stream has run a cycle, and makes process() treat
    // its first cycle as a fresh start.
    cycleFrames_ = 0;
}

void PipeWireOutput::connectionLost(const std::string& why)
{
    life_.lost(why);
    // The loss is handled from the timer, outside the callbacks of the objects it destroys.
    scheduleRetry();
}

void PipeWireOutput::scheduleRetry()
{
    if (!life_.retrying()) {
        disarmTimer(retryTimer_);
        return;
    }
    // At least a nanosecond: a zero time disarms the timer.
    const auto wait = std::max<std::int64_t>(1, life_.untilRetry().count());
    timespec value { static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000) };
    // Without an interval the timer fires once; retry() arms it again.
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), retryTimer_, &value, nullptr, false);
}

void PipeWireOutput::disarmTimer(spa_source* timer)
{
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer, nullptr, nullptr, false);
}

// A successful connectCore() only begins the reconnect: coreDone() creates the stream and
// streamStateChanged() disarms the timer. Until then the timer is armed again, so a server that
// accepts but never answers is tried anew.
void PipeWireOutput::retry()
{
    if (closing_) {
        return;
    }
    if (life_.retryDue()) {
        dropConnection();
        problem_.clear();
        if (!connectCore()) {
            life_.lost();
        }
    }
    scheduleRetry();
}

std::optional<double> PipeWireOutput::latencyMs() const
{
    if (loop_ == nullptr) {
        return std::nullopt;
    }
    pw_thread_loop_lock(loop_);
    std::optional<double> result;
    pw_time time {};
    const std::uint32_t cycle = cycleFrames_;
    // Without a stream or a finished cycle there is nothing to measure, and the result stays
    // empty. A zero denominator would divide by zero below.
    if (stream_ != nullptr && cycle != 0 && rate_ != 0
        && pw_stream_get_time_n(stream_, &time, sizeof time) == 0 && time.rate.denom != 0) {
        // The delay counts in units of time.rate, not in frames of rate_. A delay of 512 at
        // 1/48000 is 10.7 ms; a cycle of 256 frames with nothing buffered adds 5.3 ms, 16 ms in
        // all.
        const double delay = static_cast<double>(time.delay) * time.rate.num / time.rate.denom;
        result = 1000.0
            * (delay + static_cast<double>(cycle + time.buffered) / static_cast<double>(rate_));
    }
    pw_thread_loop_unlock(loop_);
    return result;
}

std::string PipeWireOutput::latencyNote() const
{
    if (!askedMs_ || rate_ == 0) {
        return {};
    }
    const int asked = quantumFrames();
    // 2 ms asked at 48000 Hz are 96 frames; with server limits of 256 and 1024 the graph runs 256,
    // and the note names 5 ms instead of 2.
    const int granted = std::clamp(asked, minQuantum_ > 0 ? minQuantum_ : asked,
        maxQuantum_ > 0 ? std::max(maxQuantum_, minQuantum_) : asked);
    if (granted == asked) {
        return {};
    }
    const double grantedMs = 1000.0 * granted / rate_;
    return "the PipeWire graph runs in cycles of " + std::to_string(granted) + " frames ("
        + std::to_string(std::lround(grantedMs)) + " ms), not the " + std::to_string(*askedMs_)
        + " ms asked";
}

} // namespace beluta
