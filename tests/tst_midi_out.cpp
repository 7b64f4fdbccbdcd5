#include "midi/message_queue.h"
#include "midi/midi_mapper.h"
#include "midi/midi_out.h"
#include "midi/recording_backend.h"

#include <cctype>
#include <gtest/gtest.h>

using namespace beluta;

namespace
{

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
    EXPECT_EQ(log->opens, 0);
}

TEST(MessageQueueTest, AFullQueueRefusesTheNextMessageAndKeepsTheOldestThenGivesAllInOrder)
{
    MessageQueue<4> queue;
    std::uint32_t message = 0;
    // Twice round, so that the second filling wraps past the end of the slots.
    for (std::uint32_t round = 0; round < 2; ++round) {
        const std::uint32_t first = 100 * round;
        for (std::uint32_t i = 0; i < 4; ++i) {
            EXPECT_TRUE(queue.push(first + i)) << "round " << round << ", message " << i;
        }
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
    EXPECT_TRUE(queue.push(5));
    EXPECT_FALSE(queue.push(6));
}

} // namespace
