#include "midi/dump_backend.h"
#include "midi/message_queue.h"
#include "midi/midi_mapper.h"
#include "midi/midi_out.h"
#include "midi/recording_backend.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace beluta;

namespace
{

// One row of the table: three inputs and the expected word, with the status in its lowest byte.
struct PackCase {
    const char* what;
    int status, data1, data2;
    std::uint32_t packed;
};

class PackingTest : public ::testing::TestWithParam<PackCase>
{
};

TEST_P(PackingTest, PacksStatusLowestAndClampsDataBytesTo7Bits)
{
    const PackCase& c = GetParam();
    // Too large a value is limited, not masked: velocity 200 becomes 127, where keeping its low
    // seven bits would give 72.
    EXPECT_EQ(PackShortMsg(c.status, c.data1, c.data2), c.packed) << c.what;
}

INSTANTIATE_TEST_SUITE_P(ShortMessages, PackingTest,
    ::testing::Values(PackCase { "note-on 60 at 127", 0x90, 60, 127, 0x007F3C90u },
        PackCase { "note-off 60", 0x80, 60, 0, 0x00003C80u },
        PackCase { "program change 1", 0xC0, 1, 0, 0x000001C0u },
        PackCase { "velocity 0 stays a note-on", 0x90, 60, 0, 0x00003C90u },
        PackCase { "velocity 200 goes out as 127", 0x90, 60, 200, 0x007F3C90u },
        PackCase { "velocity 255 goes out as 127", 0x90, 60, 255, 0x007F3C90u },
        PackCase { "velocity 128 goes out as 127", 0x90, 0, 128, 0x007F0090u },
        PackCase { "program 255 goes out as 127", 0xC0, 255, 0, 0x00007FC0u },
        PackCase { "note 119 at octave 7", 0x90, 119, 1, 0x00017790u }),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so other characters are
        // replaced; descriptions must still differ afterwards. The cast is needed because
        // isalnum() is undefined for negative values.
        std::string name = info.param.what;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

class MidiOutTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetMidiMapper([log = log] { return std::make_unique<RecordingBackend>(log); });
    }
    // The factory is global, so it is cleared to keep this log out of later tests.
    void TearDown() override { SetMidiMapper({}); }
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
};

TEST_F(MidiOutTest, OpenedMapperDeliversMessagesInOrderUntilClosed)
{
    HMIDIOUT handle = 0;
    ASSERT_EQ(midiOutOpen(&handle, MIDI_MAPPER, 0, 0, CALLBACK_NULL), MIDIOUT_OK);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(midiOutShortMsg(handle, 0x000001C0u), MIDIOUT_OK);
    EXPECT_EQ(midiOutShortMsg(handle, 0x007F3C90u), MIDIOUT_OK);
    EXPECT_EQ(midiOutClose(handle), MIDIOUT_OK);
    EXPECT_EQ(log->messages, (std::vector<std::uint32_t> { 0x000001C0u, 0x007F3C90u }));
    EXPECT_EQ(log->closes, 1);
    EXPECT_NE(midiOutShortMsg(handle, 0x00003C80u), MIDIOUT_OK) << "a closed handle sends nothing";
    EXPECT_NE(midiOutClose(handle), MIDIOUT_OK);
}

TEST_F(MidiOutTest, FailedOpenLeavesHandleZeroAndLaterCallsFailQuietly)
{
    log->failOpen = true;
    // Starts nonzero to prove that a failed open writes zero instead of leaving the variable
    // alone.
    HMIDIOUT handle = 12345;
    EXPECT_NE(midiOutOpen(&handle, MIDI_MAPPER, 0, 0, CALLBACK_NULL), MIDIOUT_OK);
    EXPECT_EQ(handle, 0u);
    EXPECT_NE(midiOutShortMsg(handle, 0x000001C0u), MIDIOUT_OK);
    EXPECT_NE(midiOutClose(handle), MIDIOUT_OK);
    EXPECT_TRUE(log->messages.empty());
}

TEST_F(MidiOutTest, OpenRefusesOtherDevicesAndCallbacks)
{
    HMIDIOUT handle = 0;
    EXPECT_EQ(midiOutOpen(&handle, 0, 0, 0, CALLBACK_NULL), MIDIOUT_BAD_DEVICE);
    EXPECT_EQ(midiOutOpen(&handle, MIDI_MAPPER, 0, 0, 0x30000), MIDIOUT_INVALID_FLAG);
    // Bad arguments must be refused before a backend is opened.
    EXPECT_EQ(log->opens, 0);
}

TEST(MessageQueueTest, AFullQueueRefusesTheNextMessageAndKeepsTheOldestThenGivesAllInOrder)
{
    MessageQueue<4> queue;
    std::uint32_t message = 0;
    // Twice round, so that the second filling wraps past the end of the slots.
    for (std::uint32_t round = 0; round < 2; ++round) {
        // The rounds use different values, 0 to 3 and then 100 to 103, so a stale slot would show.
        const std::uint32_t first = 100 * round;
        for (std::uint32_t i = 0; i < 4; ++i) {
            EXPECT_TRUE(queue.push(first + i)) << "round " << round << ", message " << i;
        }
        // The refused value must not overwrite a queued one, which the pops below confirm.
        EXPECT_FALSE(queue.push(first + 4)) << "round " << round << ": the queue is full";
        for (std::uint32_t i = 0; i < 4; ++i) {
            ASSERT_TRUE(queue.pop(message)) << "round " << round << ", message " << i;
            EXPECT_EQ(message, first + i) << "round " << round;
        }
        EXPECT_FALSE(queue.pop(message)) << "round " << round << ": the queue is empty";
    }
    // Room again once one message is taken.
    ASSERT_TRUE(queue.push(1) && queue.push(2) && queue.push(3) && queue.push(4));
    ASSERT_TRUE(queue.pop(message));
    // One pop frees exactly one slot: 5 fits and 6 does not.
    EXPECT_TRUE(queue.push(5));
    EXPECT_FALSE(queue.push(6));
}

// Plays three notes, releases two, puts pedals down and lifts one, then ends the port from
// another thread as a watchdog does; true if the backend received one Note-Off per sounding note
// and one release per pedal down, then its close.
bool releasedFromAnotherThread(const RecordingLog& log)
{
    HMIDIOUT handle = 0;
    midiOutOpen(&handle, MIDI_MAPPER, 0, 0, CALLBACK_NULL);
    const std::vector<std::uint32_t> played { 0x000001C0u, 0x007F3C90u, 0x00404090u, 0x00004080u,
        0x00504390u, 0x00004390u, 0x00604591u, 0x007F40B1u, 0x007F42B1u, 0x004043B0u, 0x007F40B0u,
        0x000040B0u };
    for (std::uint32_t message : played) {
        midiOutShortMsg(handle, message);
    }
    bool released = false;
    std::thread([&] {
        released = ReleaseSoundingNotesAndClose(std::chrono::milliseconds(1000));
    }).join();
    // Note 60 on channel 1 and note 69 on channel 2 sound; 64 and 67 were released. The soft
    // pedal is down on channel 1, sustain and sostenuto on channel 2.
    const std::vector<std::uint32_t> offs(
        log.messages.begin() + static_cast<std::ptrdiff_t>(played.size()), log.messages.end());
    return released && log.closes == 1
        && offs
        == std::vector<std::uint32_t> { 0x00003C80u, 0x000043B0u, 0x00004581u, 0x000040B1u,
               0x000042B1u };
}

// The release ends the process's use of the ports for good, so it runs in a child process.
TEST_F(MidiOutTest, ReleaseFromAnotherThreadSendsANoteOffForEachSoundingNoteThenCloses)
{
    // The child reports through its exit code, and _Exit skips static destructors and exit
    // handlers there. The parent's ports stay usable for later tests.
    EXPECT_EXIT(
        std::_Exit(releasedFromAnotherThread(*log) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// The read end of a pipe whose write end a DumpBackend writes to.
class DumpPipe
{
public:
    explicit DumpPipe(int size = 0)
    {
        // If the pipe cannot be made, out_ stays null, which callers check before use.
        if (::pipe2(fds_, O_CLOEXEC) == 0) {
            if (size > 0) {
                ::fcntl(fds_[0], F_SETPIPE_SZ, size);
            }
            out_ = ::fdopen(fds_[1], "w");
        }
    }
    ~DumpPipe()
    {
        // readAll() may already have closed the stream; fclose() also closes the descriptor
        // beneath it.
        if (out_ != nullptr) {
            std::fclose(out_);
        }
        ::close(fds_[0]);
    }
    DumpPipe(const DumpPipe&) = delete;
    DumpPipe& operator=(const DumpPipe&) = delete;

    // The stream stays owned by this object, so callers must not close it.
    std::FILE* out() const { return out_; }
    /// Everything written until every write end is closed.
    std::string readAll()
    {
        // The reader sees the end only when no write end is open, so this one must close first or
        // the loop below would block.
        std::fclose(out_);
        out_ = nullptr;
        std::string text;
        char buffer[4096];
        for (ssize_t got = 0; (got = ::read(fds_[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    int fds_[2] = { -1, -1 };
    std::FILE* out_ = nullptr;
};

TEST(DumpOutput, WritesEachMessageAsFourHexBytesLowestFirstInOrderAndAllOfThemByTheClose)
{
    DumpPipe pipe;
    ASSERT_NE(pipe.out(), nullptr);
    DumpBackend dump(pipe.out());
    std::string diagnostic;
    ASSERT_TRUE(dump.open(diagnostic)) << diagnostic;
    // The third word has 0xFF as a data byte, which the dump must show unchanged: unlike packing,
    // it does not clamp.
    for (std::uint32_t message : { 0x000001C0u, 0x007F3C90u, 0x00FF00C0u, 0x00003C80u }) {
        EXPECT_TRUE(dump.send(message));
    }
    // The four lines take 48 bytes, so they fit in the pipe and closing needs no reader.
    dump.close();
    EXPECT_EQ(pipe.readAll(), "C0 01 00 00\n90 3C 7F 00\nC0 00 FF 00\n80 3C 00 00\n");
    EXPECT_FALSE(dump.send(0x000001C0u)) << "a closed dump writes nothing";
}

TEST(DumpOutput, AReaderThatStopsReadingNeitherHoldsUpTheSenderNorTheClose)
{
    // At 12 bytes a line, 4096 bytes hold 341 whole lines, far fewer than the 20000 sent.
    DumpPipe pipe(4096);
    ASSERT_NE(pipe.out(), nullptr);
    DumpBackend dump(pipe.out());
    std::string diagnostic;
    ASSERT_TRUE(dump.open(diagnostic)) << diagnostic;
    // Far more than the pipe and the queue hold: the sends that find the queue full fail.
    int sent = 0;
    for (int i = 0; i < 20000; ++i) {
        // A full queue makes send() return false instead of waiting for the reader.
        sent += dump.send(0x00403C90u) ? 1 : 0;
    }
    EXPECT_LT(sent, 20000);
    dump.close();
    // The reader reads again: what was left queued follows, and the writer's end closes.
    const std::string text = pipe.readAll();
    // A line is eight hex digits, three spaces and a newline. As 4096 is not a multiple of 12, a
    // full pipe can cut a line, and the rest must still follow.
    EXPECT_EQ(text.size() % 12, 0u) << "only whole lines reach the reader";
    EXPECT_EQ(text.substr(0, 12), "90 3C 40 00\n");
}

// A disk that fills up takes what fits of the last line, as a file size limit does.
TEST(DumpOutput, AFileThatFillsUpEndsOnAWholeLine)
{
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 500;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    {
        DumpBackend dump(file);
        std::string diagnostic;
        ASSERT_TRUE(dump.open(diagnostic)) << diagnostic;
        for (int i = 0; i < 200; ++i) {
            dump.send(0x00403C90u);
        }
        dump.close();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) {
        text += static_cast<char>(c);
    }
    std::fclose(file);
    EXPECT_GT(text.size(), 400u);
    EXPECT_EQ(text.size() % 12, 0u) << text.substr(text.size() - text.size() % 12);
    EXPECT_EQ(text.substr(text.size() - 12), "90 3C 40 00\n");
}

} // namespace
