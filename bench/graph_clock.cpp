/*
 * Runs a capture stream on the monitor of the sink named "null" and reads the graph's cycle length
 * from inside its process callback. The constructor connects under the loop's lock; from then on
 * callbacks store the position area's pointer and copy its clock's duration into two atomics,
 * which other threads can read without that lock.
 */
#include "graph_clock.h"

#include <algorithm>
#include <cstdlib>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/format-utils.h>

namespace beluta::bench
{

namespace
{
constexpr int Rate = 48000;
}

GraphClock::GraphClock(const QString& runtimeDir)
{
    // Changes the environment of the whole process, and must come before the connect below, which
    // finds the daemon's socket through it.
    setenv("PIPEWIRE_RUNTIME_DIR", runtimeDir.toLocal8Bit().constData(), 1);
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("bench-clock", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_start(loop_);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    // Without a daemon no stream is made, and both figures stay 0.
    if (core_ != nullptr) {
        // Static because the listener keeps a pointer to the table; the instance arrives through
        // data.
        static const pw_stream_events events = [] {
            pw_stream_events e {};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.io_changed = [](void* data, std::uint32_t id, void* area, std::uint32_t) {
                if (id == SPA_IO_Position) {
                    static_cast<GraphClock*>(data)->position_ = static_cast<spa_io_position*>(area);
                }
            };
            e.process = [](void* data) { static_cast<GraphClock*>(data)->process(); };
            return e;
        }();
        stream_ = pw_stream_new(core_, "bench-clock",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_NODE_LATENCY, "8192/48000",
                PW_KEY_TARGET_OBJECT, "null", PW_KEY_STREAM_CAPTURE_SINK, "true", nullptr));
        pw_stream_add_listener(stream_, &hook_, &events, this);
        std::uint8_t buffer[512];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_audio_info_raw info {};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = Rate;
        info.channels = 1;
        info.position[0] = SPA_AUDIO_CHANNEL_MONO;
        const spa_pod* params[1]
            = { spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info) };
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
                | PW_STREAM_FLAG_RT_PROCESS),
            params, 1);
    }
    pw_thread_loop_unlock(loop_);
}
GraphClock::~GraphClock()
{
    // The loop's thread still runs here, so stream and core go under its lock; stopping joins that
    // thread and must be done unlocked.
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) {
        pw_stream_destroy(stream_);
    }
    if (core_ != nullptr) {
        pw_core_disconnect(core_);
    }
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
}

void GraphClock::process()
{
    // The samples are unused; the buffer goes straight back so the stream keeps having one to
    // fill.
    if (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
        pw_stream_queue_buffer(stream_, buffer);
    }
    if (position_ != nullptr) {
        // Cycles of 1024 and then 256 frames leave now_ at 256 and longest_ at 1024.
        const std::uint64_t frames = position_->clock.duration;
        now_ = frames;
        longest_ = std::max<std::uint64_t>(longest_, frames);
    }
}

} // namespace beluta::bench
