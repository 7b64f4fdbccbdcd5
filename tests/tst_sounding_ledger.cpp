/*
 * Feeds packed MIDI messages from several sources into one SoundingLedger and checks what it then
 * counts as held and which releases it sends. Each test builds its own ledger, so no state passes
 * from one to the next. Messages go in through record() in playing order; releases come back
 * through a callback that collects them in a vector, and the order of that vector is part of what
 * is checked.
 */
#include "midi/sounding_ledger.h"

#include <gtest/gtest.h>
#include <vector>

using namespace beluta;

namespace
{

constexpr SoundingLedger::Source Keys = 0;
constexpr SoundingLedger::Source SenderA = 7;
constexpr SoundingLedger::Source SenderB = 8;

// Status byte lowest, then the first and the second data byte: packed(0x90, 60, 100) gives
// 0x643C90. The low four bits of the status are the channel counted from 0, so 0x95 speaks to
// index 5.
std::uint32_t packed(int status, int data1, int data2 = 0)
{
    return static_cast<std::uint32_t>(status) | static_cast<std::uint32_t>(data1) << 8
        | static_cast<std::uint32_t>(data2) << 16;
}

std::vector<std::uint32_t> releasesOf(SoundingLedger& ledger, SoundingLedger::Source source)
{
    std::vector<std::uint32_t> sent;
    ledger.release(source, [&](std::uint32_t m) { sent.push_back(m); });
    return sent;
}

TEST(SoundingLedger, ReleasesOneSourcesNotesAndPedalsChannelByChannelAndLeavesTheOthersAlone)
{
    SoundingLedger ledger;
    ledger.record(SenderA, packed(0x95, 72, 100));
    ledger.record(SenderA, packed(0xB5, 64, 127)); // sustain
    ledger.record(SenderA, packed(0xB1, 66, 64)); // sostenuto
    ledger.record(SenderA, packed(0xB1, 67, 100)); // soft
    ledger.record(SenderA, packed(0x91, 60, 90));
    ledger.record(SenderB, packed(0x91, 62, 90));
    ledger.record(Keys, packed(0x90, 60, 127));
    ledger.record(SenderA, packed(0xB1, 7, 100)); // volume: no pedal
    // Five entries of SenderA (two notes, three pedals) and one note each of SenderB and Keys.
    EXPECT_EQ(ledger.held(), 7u);

    // By rising channel and, within a channel, notes before pedals, although channel index 5 was
    // recorded first.
    EXPECT_EQ(releasesOf(ledger, SenderA),
        (std::vector<std::uint32_t> { packed(0x81, 60), packed(0xB1, 66), packed(0xB1, 67),
            packed(0x85, 72), packed(0xB5, 64) }));
    EXPECT_EQ(ledger.held(), 2u);
    EXPECT_TRUE(releasesOf(ledger, SenderA).empty()) << "released once";
    EXPECT_TRUE(ledger.noteHeld(62));
    EXPECT_TRUE(ledger.noteHeld(60)) << "the keys' C4 on channel 1";
    EXPECT_FALSE(ledger.noteHeld(72));

    std::vector<std::uint32_t> rest;
    ledger.releaseAll([&](std::uint32_t m) { rest.push_back(m); });
    EXPECT_EQ(rest, (std::vector<std::uint32_t> { packed(0x80, 60), packed(0x81, 62) }));
    EXPECT_EQ(ledger.held(), 0u);
}

TEST(SoundingLedger, EachWayOfReleasingIsRecordedAndForeseenBeforeItIsRecorded)
{
    struct Step {
        const char* name;
        std::uint32_t message;
        std::size_t held;
    };
    // The counts build on one another, so no step can be moved alone: All Notes Off finds notes 60
    // and 61 and two pedals on channel index 4 and takes 4 to 2, leaving the pedals for the step
    // after it.
    const Step steps[] = {
        { "Note-On", packed(0x93, 60, 100), 1 },
        { "the same note again", packed(0x93, 60, 50), 1 },
        { "another channel", packed(0x94, 60, 100), 2 },
        { "Note-On at velocity 0", packed(0x93, 60, 0), 1 },
        { "Note-Off of a note not held", packed(0x83, 61, 0), 1 },
        { "sustain down", packed(0xB4, 64, 64), 2 },
        { "sustain at 63 is up", packed(0xB4, 64, 63), 1 },
        { "soft down", packed(0xB4, 67, 127), 2 },
        { "sostenuto down", packed(0xB4, 66, 127), 3 },
        { "a second note", packed(0x94, 61, 100), 4 },
        { "All Notes Off", packed(0xB4, 123, 0), 2 },
        { "Reset All Controllers lifts the pedals", packed(0xB4, 121, 0), 0 },
        { "a note again", packed(0x94, 62, 100), 1 },
        { "All Sound Off", packed(0xB4, 120, 0), 0 },
        { "a Program-Change holds nothing", packed(0xC4, 5), 0 },
        { "pedal up with none down", packed(0xB4, 64, 0), 0 },
    };
    SoundingLedger ledger;
    for (const Step& step : steps) {
        EXPECT_EQ(ledger.heldAfter(SenderA, step.message), step.held) << step.name;
        ledger.record(SenderA, step.message);
        EXPECT_EQ(ledger.held(), step.held) << step.name;
    }
}

TEST(SoundingLedger, KeepsTheVelocityOfEachHeldNoteForAStrikeAgain)
{
    SoundingLedger ledger;
    ledger.record(Keys, packed(0x90, 60, 100));
    ledger.record(Keys, packed(0x9F, 127, 1));
    ledger.record(Keys, packed(0x90, 64, 30));
    // Released before the walk, so note 64 must be missing from it.
    ledger.record(Keys, packed(0x80, 64));
    EXPECT_EQ(ledger.velocity(Keys, 15, 127), 1);
    std::vector<std::uint32_t> notes;
    ledger.forEachNote([&](int channel, int note, int velocity) {
        notes.push_back(packed(0x90 | channel, note, velocity));
    });
    EXPECT_EQ(notes, (std::vector<std::uint32_t> { packed(0x90, 60, 100), packed(0x9F, 127, 1) }));
    ledger.clear();
    EXPECT_EQ(ledger.held(), 0u);
    EXPECT_TRUE(releasesOf(ledger, Keys).empty());
}

} // namespace
