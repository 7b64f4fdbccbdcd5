#pragma once

// The cycle a PipeWire graph runs at, seen from inside it.

#include <QString>
#include <atomic>
#include <cstdint>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_io_position;
#include <spa/utils/hook.h>

namespace beluta::bench
{

/// The cycle the graph of the "null" sink runs at, read in the process call of a capture
/// stream of the benchmark's own that asks for a longer cycle than any player, so never sets it.
class GraphClock
{
public:
    /// runtimeDir: the PipeWire daemon's runtime folder.
    explicit GraphClock(const QString& runtimeDir);
    ~GraphClock();
    GraphClock(const GraphClock&) = delete;
    GraphClock& operator=(const GraphClock&) = delete;

    /// The cycle in frames at the last process call, and the longest since reset().
    std::uint64_t now() const { return now_; }
    std::uint64_t longest() const { return longest_; }
    void reset() { longest_ = 0; }

private:
    void process();

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook hook_ {};
    spa_io_position* position_ = nullptr;
    std::atomic<std::uint64_t> now_ { 0 };
    std::atomic<std::uint64_t> longest_ { 0 };
};

} // namespace beluta::bench
