/*
 * Plays the synthesizer through an asynchronous PulseAudio stream whose callbacks run on a
 * threaded main loop. connect() learns the server's rate, start() then opens the stream, and from
 * there the server's write requests pull rendered audio through streamWrite(). Underruns enlarge
 * the target buffer and a timer brings it back, while long silence corks the stream until wake()
 * reaches the loop through an eventfd. Once the stream has played, a lost connection is replaced
 * from a timer, with the buffer target kept. State is shared under the main loop's lock, apart
 * from the atomics and the eventfd.
 */
#include "pulse_output.h"

#include "audio_thread.h"
#include "midi/bounded_call.h"
#include "midi/program_names.h"
#include "synth_renderer.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <unistd.h>

namespace beluta
{

namespace
{

// Underruns this soon after a stall are the stall's.
constexpr pa_usec_t StallSettleUs = 2 * PA_USEC_PER_SEC;
// The growth is said once the underruns that caused it have settled.
constexpr pa_usec_t GrowthNoteDelayUs = 2 * PA_USEC_PER_SEC;

// Drops our reference without cancelling: the request still runs to its end. PulseAudio returns
// null when it could not issue the request, hence the check.
void unref(pa_operation* operation)
{
    if (operation != nullptr) {
        pa_operation_unref(operation);
    }
}

// Names the program in the server and in the desktop's volume mixer.
pa_proplist* programProperties()
{
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, ProgramName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, ProgramIconName);
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, PulseMediaRole);
    // The caller owns the list and frees it once the context or stream has been created from it.
    return props;
}

// Ends a wait on success and on failure alike, so callers must still test for READY. CONNECTING
// gives false, READY and FAILED both give true.
bool finished(pa_context_state_t state)
{
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
}

bool finished(pa_stream_state_t state)
{
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
}

} // namespace

// life_ is handed the member onLoss_, not the parameter, which has been moved from by then. This
// relies on onLoss_ being declared before life_.
PulseOutput::PulseOutput(std::optional<int> askedMs, int latencyMs, AudioLossHandler onLoss)
    : askedMs_(askedMs)
    , latencyMs_(latencyMs)
    , onLoss_(std::move(onLoss))
    , target_(latencyMs)
    , life_("the PulseAudio server", onLoss_)
{
}

PulseOutput::~PulseOutput()
{
    if (loop_ == nullptr) {
        return;
    }
    pa_threaded_mainloop_lock(loop_);
    // Set before the teardown so that callbacks and retry() start no new connection.
    closing_ = true;
    dropConnection();
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    for (pa_time_event** timer : { &retryTimer_, &shrinkTimer_, &growthNoteTimer_ }) {
        if (*timer != nullptr) {
            api->time_free(*timer);
            *timer = nullptr;
        }
    }
    if (wakeEvent_ != nullptr) {
        api->io_free(wakeEvent_);
    }
    // The lock must be released before the stop, which joins the loop's thread; that thread needs
    // the lock to finish its round. The descriptor is closed last, when no event watches it any
    // more.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    if (wakeFd_ >= 0) {
        ::close(wakeFd_);
    }
}

// Sleeps on the loop's condition, which releases the lock meanwhile so that callbacks can run, and
// tests done() after each signal. Callbacks that change what done() looks at must therefore signal
// the loop. Not to be called from the loop's own thread, which would wait for itself.
template <typename Done> bool PulseOutput::waitFor(Done done, int timeoutMs)
{
    struct Timeout {
        pa_threaded_mainloop* loop;
        bool expired = false;
    } timeout { loop_ };
    timeval when {};
    gettimeofday(&when, nullptr);
    pa_timeval_add(&when, static_cast<pa_usec_t>(timeoutMs) * PA_USEC_PER_MSEC);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pa_time_event* timer = api->time_new(
        api, &when,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
            auto* t = static_cast<Timeout*>(data);
            t->expired = true;
            pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timeout);
    while (!done() && !timeout.expired) {
        pa_threaded_mainloop_wait(loop_);
    }
    // The timer points at a local variable, so it must go before the return, fired or not.
    api->time_free(timer);
    // Asked once more, so that a condition met just as the time ran out still counts as success.
    return done();
}

std::string PulseOutput::contextError() const
{
    return context_ != nullptr ? pa_strerror(pa_context_errno(context_)) : "no connection";
}

// Only begins the connection; the outcome arrives in contextState(). context_ stays null when no
// context could be made, which callers check.
void PulseOutput::createContext(bool reconnecting)
{
    pa_proplist* props = programProperties();
    context_
        = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), ProgramName, props);
    pa_proplist_free(props);
    if (context_ == nullptr) {
        return;
    }
    pa_context_set_state_callback(context_, &PulseOutput::contextState, this);
    // A retry must not start a server of its own while the desktop's is restarting.
    pa_context_connect(
        context_, nullptr, reconnecting ? PA_CONTEXT_NOAUTOSPAWN : PA_CONTEXT_NOFLAGS, nullptr);
}

std::optional<double> PulseOutput::connect(std::string& problem)
{
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr || pa_threaded_mainloop_start(loop_) < 0) {
        problem = "could not start PulseAudio's main loop";
        return std::nullopt;
    }
    pa_threaded_mainloop_lock(loop_);
    // An eventfd lets wake() reach the loop from another thread without taking the loop's lock,
    // which is held while audio renders.
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ >= 0) {
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
        wakeEvent_ = api->io_new(
            api, wakeFd_, PA_IO_EVENT_INPUT,
            [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* self) {
                std::uint64_t count = 0;
                // One read empties the counter, so three wakes that piled up lead to a single
                // uncork().
                [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
                static_cast<PulseOutput*>(self)->uncork();
            },
            this);
    }
    createContext(false);
    const bool ready = context_ != nullptr
        && waitFor([this] { return finished(pa_context_get_state(context_)); },
            static_cast<int>(ServerTimeout.count()))
        && pa_context_get_state(context_) == PA_CONTEXT_READY;
    if (!ready) {
        // Only a context still on its way counts as a stalled server; one that failed outright has
        // given its answer. This and the error text need context_, so both come before
        // dropConnection().
        stalled_ = context_ != nullptr && !finished(pa_context_get_state(context_));
        problem = context_ == nullptr ? "could not create a PulseAudio context"
            : finished(pa_context_get_state(context_))
            ? "no PulseAudio server answered (" + contextError() + ")"
            : "the PulseAudio server did not answer within " + ServerTimeoutText();
        dropConnection();
        pa_threaded_mainloop_unlock(loop_);
        return std::nullopt;
    }
    // Render at the server's own rate, so that nothing is resampled on the way.
    struct Query {
        pa_threaded_mainloop* loop;
        std::uint32_t rate = 0;
        bool done = false;
    } query { loop_ };
    pa_operation* operation = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
            auto* q = static_cast<Query*>(data);
            // A null info means the query failed. done is set all the same, so the wait ends at
            // once and the rate stays 0.
            if (info != nullptr) {
                q->rate = info->sample_spec.rate;
            }
            q->done = true;
            pa_threaded_mainloop_signal(q->loop, 0);
        },
        &query);
    if (operation != nullptr) {
        waitFor([&query] { return query.done; }, static_cast<int>(ServerTimeout.count()));
        // After a timeout the answer could still come and write to query, which is gone once this
        // function returns; cancelling prevents that.
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    rate_ = query.rate != 0 ? query.rate : 48000;
    pa_threaded_mainloop_unlock(loop_);
    return static_cast<double>(rate_);
}

pa_sample_spec PulseOutput::streamFormat() const
{
    return { PA_SAMPLE_FLOAT32NE, rate_, 2 };
}

// Sets only tlength, the target fill; the largest unsigned value in the other fields leaves them
// to the server. At 48000 Hz a frame takes 8 bytes, so a target of 20 ms asks for 960 frames, or
// 7680 bytes.
pa_buffer_attr PulseOutput::bufferAttr() const
{
    const pa_sample_spec format = streamFormat();
    pa_buffer_attr attr {};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(target_.size()) * PA_USEC_PER_MSEC, &format));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
}

// Leaves stream_ null on failure, which is how callers notice. Callbacks are installed before
// connecting so that no state change is missed.
void PulseOutput::createStream()
{
    const pa_sample_spec format = streamFormat();
    pa_proplist* props = programProperties();
    stream_ = pa_stream_new_with_proplist(context_, ProgramName, &format, nullptr, props);
    pa_proplist_free(props);
    if (stream_ == nullptr) {
        return;
    }
    pa_stream_set_state_callback(stream_, &PulseOutput::streamState, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::streamWrite, this);
    pa_stream_set_underflow_callback(stream_, &PulseOutput::streamUnderflow, this);
    const pa_buffer_attr attr = bufferAttr();
    // ADJUST_LATENCY makes the server fit its own buffering to tlength too. The two timing flags
    // keep the latency figures fresh, so that pa_stream_get_latency() can answer without a round
    // trip.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream_, nullptr, &attr, flags, nullptr, nullptr) < 0) {
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
}

bool PulseOutput::start(SynthRenderer& renderer, std::string& problem)
{
    pa_threaded_mainloop_lock(loop_);
    // The renderer, life_ and priority_ must be in place before createStream(): the write callback
    // can run while this function is still waiting for the stream.
    renderer_ = &renderer;
    life_.attach(renderer, rate_);
    if (!priority_) {
        priority_ = std::make_unique<AudioThreadPriority>(onLoss_);
    }
    createStream();
    const bool ready = stream_ != nullptr
        && waitFor([this] { return finished(pa_stream_get_state(stream_)); },
            static_cast<int>(ServerTimeout.count()))
        && pa_stream_get_state(stream_) == PA_STREAM_READY;
    if (ready) {
        // Until this is set, the state callbacks merely signal, and a failure is reported through
        // problem instead of being retried.
        started_ = true;
    } else {
        problem = "the PulseAudio server refused the stream (" + contextError() + ")";
        dropConnection();
    }
    pa_threaded_mainloop_unlock(loop_);
    return ready;
}

// Wakes any waitFor() first, then acts only for the current context after a successful start. A
// context that becomes ready without a stream is one made by retry(), so the stream is created
// here.
void PulseOutput::contextState(pa_context* context, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    pa_threaded_mainloop_signal(output->loop_, 0);
    if (!output->started_ || output->closing_ || context != output->context_) {
        return;
    }
    if (state == PA_CONTEXT_READY && output->stream_ == nullptr) {
        output->createStream();
        // A stream the new server refused at once is tried again with a new connection.
        if (output->stream_ == nullptr) {
            output->life_.lost();
            output->scheduleRetry();
        }
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        output->connectionLost();
    }
}

// On READY, records the buffer granted and tells life_ that a new stream begins, uncorked. The
// signal comes after these updates, so a waiting start() finds them done.
void PulseOutput::streamState(pa_stream* stream, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream);
        output->grantedBytes_ = attr != nullptr ? attr->tlength : 0;
        output->corked_ = false;
        output->life_.starting();
        output->life_.streamUp();
    }
    pa_threaded_mainloop_signal(output->loop_, 0);
    if (output->started_ && !output->closing_ && stream == output->stream_
        && !PA_STREAM_IS_GOOD(state)) {
        output->connectionLost();
    }
}

// Fills the server's request by rendering straight into the server's buffer. begin_write may offer
// less room than asked, so the loop goes on until less than one 8-byte frame remains.
void PulseOutput::streamWrite(pa_stream* stream, std::size_t bytes, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    if (output->life_.pulled()) {
        // Kept for streamUnderflow(), which disregards underruns shortly after this moment.
        output->stallEndUs_ = pa_rtclock_now();
    }
    output->priority_->raiseCallingThread();
    constexpr std::size_t FrameBytes = 2 * sizeof(float);
    while (bytes >= FrameBytes) {
        void* data = nullptr;
        std::size_t size = bytes;
        if (pa_stream_begin_write(stream, &data, &size) < 0 || data == nullptr) {
            return;
        }
        const std::size_t frames = size / FrameBytes;
        output->renderer_->renderInterleaved(static_cast<float*>(data), static_cast<int>(frames));
        pa_stream_write(stream, data, frames * FrameBytes, nullptr, 0, PA_SEEK_RELATIVE);
        bytes -= frames * FrameBytes;
    }
    // Corked, the program sleeps until the next note.
    if (!output->corked_
        && output->life_.mayPause(output->renderer_->quietFrames(), output->rate_)) {
        // Set before corking, so that an underrun reported for the emptied stream does not grow
        // the buffer.
        output->corked_ = true;
        output->cork();
    }
}

void PulseOutput::cork()
{
    // Flushed too, so that the first note after the pause starts a fresh buffer at once.
    unref(pa_stream_cork(stream_, 1, nullptr, nullptr));
    unref(pa_stream_flush(stream_, nullptr, nullptr));
}

// Runs on the loop's thread, from the eventfd. life_ is told even when nothing was corked, for
// instance when the stream was replaced between the wake and this call.
void PulseOutput::uncork()
{
    if (corked_ && stream_ != nullptr) {
        corked_ = false;
        unref(pa_stream_cork(stream_, 0, nullptr, nullptr));
    }
    life_.resumed();
}

void PulseOutput::wake()
{
    if (life_.wake() && wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        // Non-blocking: a full counter already has a wake pending.
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    }
}

// Grows the buffer only for underruns that point to load. With a stall ending at 10 s, an underrun
// at 11.5 s is ignored and one at 12 s counts.
void PulseOutput::streamUnderflow(pa_stream* stream, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    // The underrun of a server that was stopped says nothing of the load.
    const bool afterStall
        = output->life_.overdue() || pa_rtclock_now() - output->stallEndUs_ < StallSettleUs;
    if (stream == output->stream_ && !output->corked_ && !afterStall) {
        output->grow();
    }
}

void PulseOutput::grow()
{
    if (!target_.underrun(pa_rtclock_now())) {
        return;
    }
    setBuffer();
    // Said at most once per output. Further growth while the timer runs is covered too, since the
    // note measures when it fires.
    if (!growthSaid_ && growthNoteTimer_ == nullptr) {
        growthNoteTimer_ = startTimer(GrowthNoteDelayUs);
    }
    if (shrinkTimer_ == nullptr) {
        shrinkTimer_ = startTimer(BufferTarget::ShrinkIntervalUs);
    }
}

// Goes one step at most per timer and rearms while the target is still above its start. Once it is
// back, the timer rests until grow() starts it again.
void PulseOutput::shrink()
{
    if (target_.shrink(pa_rtclock_now())) {
        setBuffer();
    }
    if (target_.grown()) {
        shrinkTimer_ = startTimer(BufferTarget::ShrinkIntervalUs);
    }
}

void PulseOutput::setBuffer()
{
    // Nothing is lost by returning: the next stream takes the current target through bufferAttr().
    if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        return;
    }
    const pa_buffer_attr attr = bufferAttr();
    unref(pa_stream_set_buffer_attr(
        stream_, &attr,
        [](pa_stream* stream, int success, void* self) {
            auto* output = static_cast<PulseOutput*>(self);
            const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream);
            // An answer for a stream since replaced must not overwrite the size granted to the
            // present one.
            if (success != 0 && granted != nullptr && stream == output->stream_) {
                output->grantedBytes_ = granted->tlength;
            }
        },
        this));
}

// Call with the loop locked, and store the result in one of the timer fields: timerFired()
// recognises the event by comparing it with them.
pa_time_event* PulseOutput::startTimer(std::uint64_t afterUs)
{
    timeval when {};
    gettimeofday(&when, nullptr);
    pa_timeval_add(&when, afterUs);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    return api->time_new(api, &when, &PulseOutput::timerFired, this);
}

void PulseOutput::timerFired(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* self)
{
    auto* output = static_cast<PulseOutput*>(self);
    api->time_free(event);
    if (event == output->retryTimer_) {
        // Cleared before the handler runs, because retry() may arm the next timer in this same
        // field; shrink() does likewise with its own.
        output->retryTimer_ = nullptr;
        output->retry();
    } else if (event == output->shrinkTimer_) {
        output->shrinkTimer_ = nullptr;
        output->shrink();
    } else if (event == output->growthNoteTimer_) {
        output->growthNoteTimer_ = nullptr;
        output->growthSaid_ = true;
        // What the listener now waits: the stream's whole latency, the server's part included.
        double reachedMs = output->bufferMs();
        pa_usec_t usec = 0;
        int negative = 0;
        if (output->stream_ != nullptr
            && pa_stream_get_latency(output->stream_, &usec, &negative) == 0 && negative == 0) {
            // The larger figure is told: with an 80 ms buffer and 95000 us measured, the note says
            // 95 ms. Without a usable measurement the buffer's size stands alone.
            reachedMs = std::max(reachedMs, static_cast<double>(usec) / 1000.0);
        }
        if (output->onLoss_) {
            output->onLoss_("the sound broke up under load: the PulseAudio stream's buffer grew, "
                            "its latency to "
                + std::to_string(std::lround(reachedMs)) + " ms");
        }
    }
}

// Callbacks are removed before disconnecting, since the state change that follows would otherwise
// look like a loss and schedule a retry. Pointers are nulled, so calling it again does no harm.
// target_ and grantedBytes_ survive for the next stream.
void PulseOutput::dropConnection()
{
    if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        corked_ = false;
    }
    if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
}

// Can run inside a callback of the very stream or context that failed, so it leaves them standing;
// retry() replaces them later from a timer. The error text is read here, while the failed context
// still exists.
void PulseOutput::connectionLost()
{
    life_.lost(contextError());
    scheduleRetry();
}

void PulseOutput::scheduleRetry()
{
    if (!life_.retrying()) {
        return;
    }
    // A try that failed brings the next one nearer than the timer may stand.
    const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(life_.untilRetry());
    if (retryTimer_ == nullptr) {
        retryTimer_ = startTimer(static_cast<std::uint64_t>(wait.count()));
        return;
    }
    // A pending timer is moved, not doubled, so at most one retry is ever waiting.
    timeval when {};
    gettimeofday(&when, nullptr);
    pa_timeval_add(&when, static_cast<pa_usec_t>(wait.count()));
    pa_threaded_mainloop_get_api(loop_)->time_restart(retryTimer_, &when);
}

void PulseOutput::retry()
{
    // Called from the main loop's thread, outside any callback of the objects it replaces.
    if (closing_) {
        return;
    }
    if (life_.retryDue()) {
        dropConnection();
        createContext(true);
        if (context_ == nullptr) {
            // No context means no state callback will report this failure, so it is counted here,
            // before the next try is scheduled.
            life_.lost();
        }
    }
    scheduleRetry();
}

// Takes the loop's lock, so it must not be called from the loop's thread. Empty without a stream
// or before timing data has arrived; a negative latency is given as 0.
std::optional<double> PulseOutput::latencyMs() const
{
    if (loop_ == nullptr) {
        return std::nullopt;
    }
    pa_threaded_mainloop_lock(loop_);
    std::optional<double> result;
    pa_usec_t usec = 0;
    int negative = 0;
    if (stream_ != nullptr && pa_stream_get_latency(stream_, &usec, &negative) == 0) {
        result = negative != 0 ? 0.0 : static_cast<double>(usec) / 1000.0;
    }
    pa_threaded_mainloop_unlock(loop_);
    return result;
}

bool PulseOutput::lost() const
{
    return life_.away();
}

// Converts the bytes granted, not those asked: 7680 bytes at 48000 Hz give 20 ms.
double PulseOutput::bufferMs() const
{
    const pa_sample_spec format = streamFormat();
    return static_cast<double>(pa_bytes_to_usec(grantedBytes_, &format)) / 1000.0;
}

std::string PulseOutput::latencyNote() const
{
    const double grantedMs = bufferMs();
    // Speaks only when the user asked for a latency and the grant exceeds it by more than half:
    // for 20 ms asked, 30 ms passes silently and 31 ms is noted.
    if (!askedMs_ || grantedBytes_ == 0 || grantedMs <= latencyMs_ * 1.5) {
        return {};
    }
    return "the PulseAudio server gave a " + std::to_string(std::lround(grantedMs))
        + " ms buffer for the " + std::to_string(latencyMs_) + " ms asked";
}

} // namespace beluta
