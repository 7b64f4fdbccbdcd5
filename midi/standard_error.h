#pragma once

// The one way out for what the program and its libraries say on standard error.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace beluta
{

/// Writes whole lines to a descriptor from a thread of its own, so that no caller ever waits on
/// the descriptor's reader: lines queue up to a bound; a line that does not fit is dropped and
/// counted, and the count is said in one line of its own once the descriptor takes the lines
/// before it. Each line is written once, whole, in the order said.
class LineWriter
{
public:
    /// capacity: the bytes the queue holds at most.
    LineWriter(int fd, std::size_t capacity);
    /// Writes what is queued, waiting at most FlushPatience for the descriptor to take it.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    /// Queues text as one line, or as lines when it holds newlines; a newline ends it if it does
    /// not end in one. Never waits for the descriptor.
    void say(std::string_view text);
    /// Waits until everything said before is written; false when the descriptor took nothing
    /// for patience.
    bool flush(std::chrono::milliseconds patience);

    struct State;

private:
    std::shared_ptr<State> state_;
};

/// How long a flush at exit waits for a reader that takes nothing.
inline constexpr std::chrono::milliseconds FlushPatience { 1000 };

/// Says text on standard error as the program's own line: "beluta: " and the text.
void Say(std::string_view text);

/// Puts text on standard error as it is, as one or more whole lines: a library's message.
void SayLine(std::string_view text);

/// Sets up standard error's writer and its flush at exit. Called first thing in main().
void StartStandardError();

/// Waits until what was said is on standard error, at most patience while it takes nothing.
bool FlushStandardError(std::chrono::milliseconds patience = FlushPatience);

/// Where a copy of this library sends its lines and flushes; the outputs module, which links a
/// copy of its own, uses the program's writer, so that there is one queue and one order.
struct StandardErrorSink {
    void (*say)(const char* text, std::size_t size);
    bool (*flush)(long long patienceMs);
};

/// This copy's sink: the writer of standard error in this object.
StandardErrorSink OwnStandardErrorSink();

/// Sends every later line and flush of this copy to sink. Called before any thread starts.
void SetStandardErrorSink(StandardErrorSink sink);

} // namespace beluta
