#include "standard_error.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace beluta
{

namespace
{

// Far more than the program says in a burst; a full queue means nothing reads standard error.
constexpr std::size_t StandardErrorCapacity = std::size_t { 64 } * 1024;

struct QueuedLine {
    std::string text;
    /// Lines dropped right after this one, while the queue was full.
    std::size_t droppedAfter = 0;
};

// Writes all of text; false when the descriptor refuses it (closed, reader gone).
bool writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A descriptor another program made non-blocking: wait for room here, where waiting
        // holds up no one.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd room { fd, POLLOUT, 0 };
            ::poll(&room, 1, -1);
            continue;
        }
        return false;
    }
    return true;
}

std::string droppedText(std::size_t dropped)
{
    return "beluta: standard error was not being read; " + std::to_string(dropped)
        + (dropped == 1 ? " line was" : " lines were") + " dropped here\n";
}

} // namespace

struct LineWriter::State {
    State(int fd, std::size_t capacity)
        : fd(fd)
        , capacity(capacity)
    {
    }

    const int fd;
    const std::size_t capacity;

    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable progressed;
    std::deque<QueuedLine> queue;
    std::size_t queuedBytes = 0;
    /// Lines taken into the queue and lines written (or refused by the descriptor), in order.
    std::uint64_t taken = 0;
    std::uint64_t written = 0;
    bool stopping = false;

    void run()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return !queue.empty() || stopping; });
            if (queue.empty()) {
                return;
            }
            QueuedLine line = std::move(queue.front());
            queue.pop_front();
            queuedBytes -= line.text.size();
            lock.unlock();
            writeAll(fd, line.text);
            if (line.droppedAfter > 0) {
                writeAll(fd, droppedText(line.droppedAfter));
            }
            lock.lock();
            ++written;
            progressed.notify_all();
        }
    }
};

LineWriter::LineWriter(int fd, std::size_t capacity)
    : state_(std::make_shared<State>(fd, capacity))
{
    std::thread([state = state_] { state->run(); }).detach();
}

LineWriter::~LineWriter()
{
    flush(FlushPatience);
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
}

void LineWriter::say(std::string_view text)
{
    std::string line(text);
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    std::lock_guard lock(state_->mutex);
    // Whatever its size, a line fits an empty queue: no line is ever cut.
    if (!state_->queue.empty() && state_->queuedBytes + line.size() > state_->capacity) {
        ++state_->queue.back().droppedAfter;
        return;
    }
    state_->queuedBytes += line.size();
    state_->queue.push_back({ std::move(line), 0 });
    ++state_->taken;
    state_->wake.notify_one();
}

bool LineWriter::flush(std::chrono::milliseconds patience)
{
    std::unique_lock lock(state_->mutex);
    const std::uint64_t target = state_->taken;
    while (state_->written < target) {
        const std::uint64_t before = state_->written;
        if (!state_->progressed.wait_for(
                lock, patience, [&] { return state_->written != before; })) {
            return false;
        }
    }
    return true;
}

namespace
{

LineWriter& standardError()
{
    // Never destroyed: lines said while the program's statics go must still go out.
    static auto* const writer = new LineWriter(STDERR_FILENO, StandardErrorCapacity);
    return *writer;
}

void sayOwn(const char* text, std::size_t size)
{
    standardError().say(std::string_view(text, size));
}

bool flushOwn(long long patienceMs)
{
    return standardError().flush(std::chrono::milliseconds(patienceMs));
}

// Set before any thread starts, read from any thread after.
StandardErrorSink sink { sayOwn, flushOwn };

void deliver(std::string_view text)
{
    sink.say(text.data(), text.size());
}

} // namespace

void Say(std::string_view text)
{
    std::string line = "beluta: ";
    line += text;
    deliver(line);
}

void SayLine(std::string_view text)
{
    deliver(text);
}

void StartStandardError()
{
    standardError();
    std::atexit([] { FlushStandardError(); });
}

bool FlushStandardError(std::chrono::milliseconds patience)
{
    return sink.flush(patience.count());
}

StandardErrorSink OwnStandardErrorSink()
{
    return { sayOwn, flushOwn };
}

void SetStandardErrorSink(StandardErrorSink to)
{
    sink = to;
}

} // namespace beluta
