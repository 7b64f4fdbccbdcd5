/*
 * Tests the queue between the MIDI input and the GUI without ports or a window, by playing both
 * sides on one thread. deliver() stands for the input, which offers raw bytes; taken() stands for
 * the GUI, which collects packed messages. In between, the feed filters, limits what it admits so
 * that releases still fit, and tells the GUI through relay() that something is waiting.
 */
#include "midi/midi_input.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

using namespace beluta;

namespace
{

// The bytes live only for this call, so the feed has to copy what it keeps.
void deliver(MidiInputFeed& feed, std::vector<unsigned char> bytes)
{
    feed.deliver(bytes.data(), bytes.size());
}

std::vector<std::uint32_t> taken(MidiInputFeed& feed)
{
    std::vector<std::uint32_t> messages;
    // next() both tests and takes, so the loop needs no step and leaves the feed empty.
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
    // Bytes 0x93, 60, 100 become 0x643C93; a two-byte message leaves the upper bytes zero.
    EXPECT_EQ(taken(feed), (std::vector<std::uint32_t> { 0x643C93u, 0x0CC5u, 0x4000E0u }));
    // Ignored input does not count as dropped; that number is for messages lost to lack of room.
    EXPECT_EQ(feed.takeDropped(), 0u);
}

TEST(MidiInputFeed, WhenFullItDropsNewNotesButKeepsRoomForEveryReleaseOfWhatGotIn)
{
    MidiInputFeed feed;
    // Nobody takes anything: notes on all channels, far more than fit, then a pedal.
    int admittedOn = 0;
    // The channel moves on after 128 notes: i = 130 gives channel nibble 1 and note 2.
    for (int i = 0; i < 3 * static_cast<int>(MidiInputFeed::Capacity); ++i) {
        deliver(feed,
            { static_cast<unsigned char>(0x90 | (i / 128) % 16),
                static_cast<unsigned char>(i % 128), 100 });
    }
    deliver(feed, { 0xB2, 64, 127 });
    EXPECT_GT(feed.takeDropped(), 0u) << "a flood drops";
    // Every release of what got in still fits: each note's Note-Off and All Notes Off.
    for (int channel = 0; channel < 16; ++channel) {
        // Releases are sent for all 2048 notes, including those whose start was dropped, which
        // must not use up room that admitted notes need.
        for (int note = 0; note < 128; ++note) {
            deliver(feed,
                { static_cast<unsigned char>(0x80 | channel), static_cast<unsigned char>(note),
                    0 });
        }
    }
    deliver(feed, { 0xB2, 64, 0 });
    std::vector<int> sounding(16 * 128, 0);
    bool pedal = false;
    for (std::uint32_t m : taken(feed)) {
        const int channel = static_cast<int>(m & 0x0Fu);
        const int note = static_cast<int>(m >> 8 & 0x7Fu);
        if ((m & 0xF0u) == 0x90u) {
            sounding[channel * 128 + note] = 1;
            ++admittedOn;
        } else if ((m & 0xF0u) == 0x80u) {
            sounding[channel * 128 + note] = 0;
        } else if ((m & 0xFFu) == 0xB2u) {
            // A pedal value of 64 or more means down. If the pedal press was itself dropped, the
            // flag simply stays false.
            pedal = (m >> 16) >= 64;
        }
    }
    // Without this, a feed that admitted nothing would pass the checks below.
    EXPECT_GT(admittedOn, 1000);
    EXPECT_EQ(std::count(sounding.begin(), sounding.end(), 1), 0) << "a note left held";
    EXPECT_FALSE(pedal) << "the pedal left down";

    // Room again once the GUI has taken what was queued.
    deliver(feed, { 0x91, 70, 1 });
    EXPECT_EQ(taken(feed), (std::vector<std::uint32_t> { 0x014691u }));
}

TEST(MidiInputFeed, AllNotesOffAlwaysFitsAndFreesTheRoomItsNotesHeld)
{
    MidiInputFeed feed;
    // Offers twice the capacity on two channels, so the feed is full when the channel-wide
    // releases come.
    for (int i = 0; i < static_cast<int>(MidiInputFeed::Capacity); ++i) {
        deliver(feed, { 0x94, static_cast<unsigned char>(i % 128), 100 });
        deliver(feed, { 0x95, static_cast<unsigned char>(i % 128), 100 });
    }
    deliver(feed, { 0xB4, 123, 0 });
    deliver(feed, { 0xB5, 120, 0 });
    const auto messages = taken(feed);
    ASSERT_GE(messages.size(), 2u);
    // Controllers 123 and 120 are 0x7B and 0x78; both must be queued, in order, behind the notes.
    EXPECT_EQ(messages[messages.size() - 2], 0x7BB4u);
    EXPECT_EQ(messages.back(), 0x78B5u);
}

TEST(MidiInputFeed, WakesTheGuiOnceUntilItHasTakenWhatCame)
{
    MidiInputFeed feed;
    int wakes = 0;
    deliver(feed, { 0x90, 60, 1 }); // before anyone asked to be woken
    feed.setWake([&] { ++wakes; });
    // The wake runs from relay(), not from deliver(); a zero wait keeps the test from blocking.
    feed.relay(std::chrono::milliseconds(0));
    EXPECT_EQ(wakes, 1) << "what came before the wake was set";
    deliver(feed, { 0x90, 61, 1 });
    feed.relay(std::chrono::milliseconds(0));
    EXPECT_EQ(wakes, 1) << "the GUI has not taken the first yet";
    // Acknowledges the wake before taking; the single wake covered both messages.
    feed.woken();
    EXPECT_EQ(taken(feed).size(), 2u);
    feed.relay(std::chrono::milliseconds(0));
    EXPECT_EQ(wakes, 1) << "nothing new";
    // The loss of the input wakes the GUI even with no message queued, and takeGone() reports it
    // once.
    feed.inputGone();
    feed.relay(std::chrono::milliseconds(0));
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(feed.takeGone());
    EXPECT_FALSE(feed.takeGone());
}

} // namespace
