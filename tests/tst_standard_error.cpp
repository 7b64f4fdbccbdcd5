#include "logs/probe_guard.h"
#include "midi/standard_error.h"

#include <fcntl.h>
#include <fluidsynth.h>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <jack/jack.h>
#include <poll.h>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace beluta;
using namespace std::chrono_literals;

namespace
{

// A pipe as small as Linux makes one, whose reading end the test reads only when it chooses.
struct SmallPipe {
    SmallPipe()
    {
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        EXPECT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    }
    ~SmallPipe()
    {
        ::close(fds[0]);
        if (fds[1] >= 0) {
            ::close(fds[1]);
        }
    }
    // Fills the pipe with lines of "filler", so that the next write waits for the reader.
    void fill()
    {
        const int flags = ::fcntl(fds[1], F_GETFL);
        ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        while (::write(fds[1], "filler\n", 7) == 7) { }
        ::fcntl(fds[1], F_SETFL, flags);
    }
    // Everything in the pipe until the writer has written all it was told.
    std::string drain(LineWriter& writer)
    {
        std::string text;
        auto flushed = std::async(std::launch::async, [&] { return writer.flush(10s); });
        for (;;) {
            pollfd ready { fds[0], POLLIN, 0 };
            const bool done = flushed.wait_for(0ms) == std::future_status::ready;
            if (::poll(&ready, 1, done ? 0 : 50) <= 0) {
                if (done) {
                    break;
                }
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
        EXPECT_TRUE(flushed.get());
        return text;
    }
    int fds[2] = { -1, -1 };
};

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         from = end + 1, end = text.find('\n', from)) {
        lines.push_back(text.substr(from, end - from));
    }
    EXPECT_EQ(from, text.size()) << "the text ends in the middle of a line";
    return lines;
}

std::string numbered(int i)
{
    return "line " + std::to_string(i) + " " + std::string(50, 'x');
}

TEST(LineWriter, AFullPipeNeverHoldsUpTheSayerAndTheDropsAreSaidOnceWhenItIsReadAgain)
{
    SmallPipe pipe;
    pipe.fill();
    LineWriter writer(pipe.fds[1], 8192);
    constexpr int Said = 2000;
    // Far more than the pipe and the queue hold; nothing reads meanwhile.
    auto saying = std::async(std::launch::async, [&] {
        for (int i = 0; i < Said; ++i) {
            writer.say(numbered(i));
        }
    });
    ASSERT_EQ(saying.wait_for(20s), std::future_status::ready) << "say() waited for the reader";
    EXPECT_FALSE(writer.flush(100ms)) << "nothing read the pipe, yet the flush says all is out";

    std::string text = pipe.drain(writer);
    writer.say("after the reader came back");
    text += pipe.drain(writer);

    std::vector<std::string> lines = linesOf(text);
    while (!lines.empty() && lines.front() == "filler") {
        lines.erase(lines.begin());
    }
    ASSERT_GE(lines.size(), 3u);
    // Every line that got in, in order, once and whole; each run of dropped lines is one line
    // with their count where they would have been.
    const std::string note = "beluta: standard error was not being read; ";
    int next = 0;
    int notes = 0;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        if (lines[i].rfind(note, 0) == 0) {
            ASSERT_GT(i, 0u) << "a drop is said after the line before it";
            const int dropped = std::stoi(lines[i].substr(note.size()));
            EXPECT_EQ(lines[i],
                note + std::to_string(dropped) + (dropped == 1 ? " line was" : " lines were")
                    + " dropped here");
            next += dropped;
            ++notes;
            continue;
        }
        ASSERT_EQ(lines[i], numbered(next)) << "line " << i;
        ++next;
    }
    EXPECT_EQ(next, Said) << "every line is written or counted";
    EXPECT_GE(notes, 1);
    EXPECT_LT(lines.size(), std::size_t { Said } / 2) << "the queue held more than its bound";
    EXPECT_EQ(lines.back(), "after the reader came back");
}

TEST(LineWriter, TextWithNewlinesStaysTogetherAndEveryLineEndsInOne)
{
    SmallPipe pipe;
    LineWriter writer(pipe.fds[1], 8192);
    writer.say("one\n  two\n  three");
    writer.say("four\n");
    writer.say("");
    EXPECT_EQ(pipe.drain(writer), "one\n  two\n  three\nfour\n\n");
}

// The libraries' lines go the program's one way, and those that repeat a cause the program
// names, and RtMidi's blank framing lines, do not go at all.
TEST(LibraryLines, GoThroughStandardErrorsWriterWithoutTheLinesOursName)
{
    SmallPipe pipe;
    const int saved = ::dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(pipe.fds[1], STDERR_FILENO), STDERR_FILENO);
    InstallLogForwarders();
    std::cerr << "\nMidiInAlsa: message queue limit reached!!\n\n";
    std::cerr << "\nMidiInJack: a warning of RtMidi's\n\n";
    fluid_log(FLUID_WARN, "a warning of FluidSynth's");
    jack_error_callback("Cannot read socket fd = 12 err = Success");
    jack_info_callback("a note of libjack's");
    FlushStandardError();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
    std::string text;
    char buffer[4096];
    for (ssize_t got = 0; (got = ::read(pipe.fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(text,
        "MidiInJack: a warning of RtMidi's\nfluidsynth: warning: a warning of FluidSynth's\n"
        "a note of libjack's\n");
}

} // namespace
