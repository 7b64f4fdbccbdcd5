/*
 * Feeds raw MIDI bytes into a MidiInputFeed and checks what comes out the other side. Bytes enter
 * through deliver(), one call per event, and leave through next() as packed integers, while
 * dropped, malformed and departure states are read through calls of their own. The cases cover
 * parsing, what a full queue lets in, the waking of the GUI and the place of a departure among the
 * messages. Each test builds its own feed, so nothing carries over from one to another.
 */
#include "midi/midi_input.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

using namespace beluta;

namespace
{

void deliver(MidiInputFeed& feed, std::vector<unsigned char> bytes)
{
    feed.deliver(bytes.data(), bytes.size());
}

// Drains the feed until next() returns false. That means either an empty queue or a departure that
// takeGone() has yet to collect, so messages may remain behind one.
std::vector<std::uint32_t> taken(MidiInputFeed& feed)
{
    std::vector<std::uint32_t> messages;
    for (std::uint32_t m = 0; feed.next(m);) {
        messages.push_back(m);
    }
    return messages;
}

TEST(MidiInputFeed, PacksChannelMessagesAndIgnoresSystemMessagesAndShortOnes)
{
    MidiInputFeed feed;
    deliver(feed, { 0x93, 60, 100 });
    deliver(feed, { 0xC5, 12 });
    deliver(feed, { 0xE0, 0x00, 0x40 });
    deliver(feed, { 0xF0, 0x7E, 0xF7 }); // system exclusive
    deliver(feed, { 0xF8 }); // clock
    deliver(feed, { 0xFE }); // active sensing
    deliver(feed, { 0x90, 60 }); // cut short
    deliver(feed, { 0x40, 0x40 }); // no status byte
    // The status is the lowest byte, then the first and second data bytes: 0x93, 60, 100 becomes
    // 0x643C93. A two-byte message leaves the third byte zero, as in 0x0CC5.
    EXPECT_EQ(taken(feed), (std::vector<std::uint32_t> { 0x643C93u, 0x0CC5u, 0x4000E0u }));
    EXPECT_EQ(feed.takeDropped(), 0u);
}

TEST(MidiInputFeed, ReadsEachEventAsAMidiByteStreamAndDropsMalformedMessagesInsteadOfMendingThem)
{
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        std::vector<std::uint32_t> messages;
        bool malformed;
    };
    const Case cases[] = {
        { "a status byte where the note should be", { 0x90, 0x90, 0x3C }, {}, true },
        { "status bytes as both data bytes", { 0x93, 0x80, 0x80 }, {}, true },
        { "system resets inside a controller", { 0xB0, 0xFF, 0xFF }, {}, true },
        { "a Note-On cut short", { 0x90, 0x3C }, {}, true },
        { "a Program-Change with no program", { 0xC2 }, {}, true },
        { "data with no status", { 0x40, 0x40 }, {}, true },
        { "a message cut short by the next", { 0x91, 0x3C, 0x92, 0x3E, 0x50 }, { 0x503E92u },
            true },
        { "running status", { 0x94, 0x3C, 0x64, 0x3E, 0x65, 0x40, 0x00 },
            { 0x643C94u, 0x653E94u, 0x004094u }, false },
        { "running status cut short", { 0x90, 0x3C, 0x64, 0x3E }, { 0x643C90u }, true },
        { "running status of a two-byte message", { 0xC3, 0x05, 0x06 }, { 0x05C3u, 0x06C3u },
            false },
        { "a clock inside a Note-On", { 0x90, 0xF8, 0x3C, 0xFE, 0x64 }, { 0x643C90u }, false },
        { "running status across a clock", { 0x90, 0x3C, 0x64, 0xF8, 0x3C, 0x00 },
            { 0x643C90u, 0x003C90u }, false },
        { "system exclusive ends running status", { 0x90, 0x3C, 0x64, 0xF0, 0x7E, 0xF7, 0x3C },
            { 0x643C90u }, true },
        { "a song select carries its own data", { 0xF3, 0x05 }, {}, false },
        { "a lone clock", { 0xF8 }, {}, false },
    };
    for (const Case& c : cases) {
        // A fresh feed per case keeps running status and the counters of one case out of the next.
        MidiInputFeed feed;
        deliver(feed, c.bytes);
        EXPECT_EQ(taken(feed), c.messages) << c.name;
        // Malformed input counts once per event, however many messages in it are broken: 0x93,
        // 0x80, 0x80 holds three unfinished messages and still gives 1.
        EXPECT_EQ(feed.takeMalformed(), c.malformed ? 1u : 0u) << c.name;
        EXPECT_EQ(feed.takeDropped(), 0u) << c.name;
    }
}

TEST(MidiInputFeed, WhenFullItDropsNewNotesButKeepsRoomForEveryReleaseOfWhatGotIn)
{
    MidiInputFeed feed;
    // Nobody takes anything: notes on all channels, far more than fit, then a pedal.
    int admittedOn = 0;
    // The channel moves on after each 128 notes, so i = 130 strikes note 2 on channel index 1.
    // After 2048 strikes the same pairs come round again.
    for (int i = 0; i < 3 * static_cast<int>(MidiInputFeed::Capacity); ++i) {
        deliver(feed,
            { static_cast<unsigned char>(0x90 | (i / 128) % 16),
                static_cast<unsigned char>(i % 128), 100 });
    }
    deliver(feed, { 0xB2, 64, 127 });
    EXPECT_GT(feed.takeDropped(), 0u) << "a flood drops";
    // Every release of what got in still fits: each note's Note-Off and All Notes Off.
    for (int channel = 0; channel < 16; ++channel) {
        for (int note = 0; note < 128; ++note) {
            deliver(feed,
                { static_cast<unsigned char>(0x80 | channel), static_cast<unsigned char>(note),
                    0 });
        }
    }
    deliver(feed, { 0xB2, 64, 0 });
    // One slot per channel and note, at channel * 128 + note, replayed in queue order so that a
    // release counts only after its strike.
    std::vector<int> sounding(16 * 128, 0);
    bool pedal = false;
    for (std::uint32_t m : taken(feed)) {
        const int channel = static_cast<int>(m & 0x0Fu);
        const int note = static_cast<int>(m >> 8 & 0x7Fu);
        if ((m & 0xF0u) == 0x90u) {
            sounding[channel * 128 + note] = 1;
            ++admittedOn;
        } else if ((m & 0xF0u) == 0x80u) {
            // A Note-Off whose Note-On was dropped finds the slot at 0 already and changes
            // nothing.
            sounding[channel * 128 + note] = 0;
        } else if ((m & 0xFFu) == 0xB2u) {
            // The controller number needs no check, because 64 is the only one sent on this
            // channel. The value is the third byte: 127 means down, 0 means up.
            pedal = (m >> 16) >= 64;
        }
    }
    // Without this the next check could pass on an empty queue, where no note is held because none
    // got in.
    EXPECT_GT(admittedOn, 1000);
    EXPECT_EQ(std::count(sounding.begin(), sounding.end(), 1), 0) << "a note left held";
    EXPECT_FALSE(pedal) << "the pedal left down";

    // Room again once the GUI has taken what was queued.
    deliver(feed, { 0x91, 70, 1 });
    EXPECT_EQ(taken(feed), (std::vector<std::uint32_t> { 0x014691u }));
}

TEST(MidiInputFeed, ANoteOnAtVelocityZeroReleasesTheNoteAndGivesBackTheRoomItsReleaseHeld)
{
    MidiInputFeed feed;
    // Every note on every channel struck and released by a Note-On at velocity 0, taken as it
    // comes.
    for (int channel = 0; channel < 16; ++channel) {
        for (int note = 0; note < 128; ++note) {
            const auto status = static_cast<unsigned char>(0x90 | channel);
            deliver(feed, { status, static_cast<unsigned char>(note), 100 });
            deliver(feed, { status, static_cast<unsigned char>(note), 0 });
            // Draining after each pair keeps the queue itself empty, so only room still reserved
            // for releases could shrink the burst below.
            ASSERT_EQ(taken(feed).size(), 2u);
        }
    }
    // Nothing is held, so a burst as long as the queue, less one, fits whole.
    const std::size_t burst = MidiInputFeed::Capacity - 1;
    for (std::size_t i = 0; i < burst; ++i) {
        // Controller changes strike no note, so the burst tests the queue's length alone.
        deliver(feed, { 0xB3, 7, static_cast<unsigned char>(i % 128) });
    }
    EXPECT_EQ(feed.takeDropped(), 0u);
    EXPECT_EQ(taken(feed).size(), burst);
}

TEST(MidiInputFeed, AllNotesOffAlwaysFitsAndFreesTheRoomItsNotesHeld)
{
    MidiInputFeed feed;
    for (int i = 0; i < static_cast<int>(MidiInputFeed::Capacity); ++i) {
        deliver(feed, { 0x94, static_cast<unsigned char>(i % 128), 100 });
        deliver(feed, { 0x95, static_cast<unsigned char>(i % 128), 100 });
    }
    deliver(feed, { 0xB4, 123, 0 });
    deliver(feed, { 0xB5, 120, 0 });
    const auto messages = taken(feed);
    // Guards the size() - 2 below, which would wrap round on a shorter list.
    ASSERT_GE(messages.size(), 2u);
    // Controllers 123 (0x7B, All Notes Off) and 120 (0x78, All Sound Off) must both get in after
    // the flood, and in the order sent.
    EXPECT_EQ(messages[messages.size() - 2], 0x7BB4u);
    EXPECT_EQ(messages.back(), 0x78B5u);
}

TEST(MidiInputFeed, WakesTheGuiOnceUntilItHasTakenWhatCame)
{
    MidiInputFeed feed;
    int wakes = 0;
    deliver(feed, { 0x90, 60, 1 }); // before anyone asked to be woken
    feed.setWake([&] { ++wakes; });
    feed.relay(std::chrono::milliseconds(0));
    EXPECT_EQ(wakes, 1) << "what came before the wake was set";
    deliver(feed, { 0x90, 61, 1 });
    feed.relay(std::chrono::milliseconds(0));
    EXPECT_EQ(wakes, 1) << "the GUI has not taken the first yet";
    // Acknowledging the wake and taking the messages leaves nothing pending, so the next relay()
    // stays silent.
    feed.woken();
    EXPECT_EQ(taken(feed).size(), 2u);
    feed.relay(std::chrono::milliseconds(0));
    EXPECT_EQ(wakes, 1) << "nothing new";
    // A departure is news of its own and wakes the GUI even with no message queued.
    feed.inputGone();
    feed.relay(std::chrono::milliseconds(0));
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(feed.takeGone());
    EXPECT_FALSE(feed.takeGone());
}

TEST(MidiInputFeed, ADepartureComesOutBetweenTheMessagesQueuedBeforeItAndAfterIt)
{
    MidiInputFeed feed;
    deliver(feed, { 0x90, 60, 1 });
    feed.inputGone();
    deliver(feed, { 0x90, 61, 1 });
    // Asking too early must not use the departure up: it is still there to take once the first
    // message is out.
    EXPECT_FALSE(feed.takeGone()) << "not before the message queued ahead of it";
    std::uint32_t m = 0;
    ASSERT_TRUE(feed.next(m));
    EXPECT_EQ(m, 0x013C90u);
    EXPECT_FALSE(feed.next(m)) << "the later message waits until the departure is taken";
    EXPECT_TRUE(feed.takeGone());
    EXPECT_EQ(taken(feed), (std::vector<std::uint32_t> { 0x013D90u }));
    EXPECT_FALSE(feed.takeGone());
}

} // namespace
