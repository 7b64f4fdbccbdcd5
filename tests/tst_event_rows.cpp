/*
 * Checks the arithmetic that leads from a typed track number, an event offset and a row to a
 * record of the event table. SelectedTrack turns text into a track index, StepEventOffset moves
 * the offset by one, and RowEventIndex adds offset and row to the track's start and gives the
 * record to show, or nothing for a blank row. Each of the three has a table of cases run by a
 * parameterised test. The index tests build stores of their own, which leaves the global one
 * untouched for the start-up test.
 */
#include "track/event_rows.h"
#include "track/track_store.h"

#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <ostream>

using namespace beluta;

namespace
{

TEST(TrackStore, StartsWithZeroNumbersEmptyTextsAndFourNulTags)
{
    // Nothing in this test program writes the global store.
    EXPECT_EQ(trackStore.TimeBase, 0);
    EXPECT_EQ(trackStore.TrackStart.size(), 17u);
    for (std::int16_t start : trackStore.TrackStart) {
        EXPECT_EQ(start, 0);
    }
    ASSERT_EQ(trackStore.TrackHeaders.size(), 17u);
    for (const TrackHeader& header : trackStore.TrackHeaders) {
        // Four NUL characters make a string of length 4, neither null nor empty, so both size and
        // content are compared.
        ASSERT_EQ(header.Tag.size(), 4);
        EXPECT_EQ(header.Tag, QString(4, QChar(u'\0')));
        EXPECT_EQ(header.Spare, 0u);
    }
    ASSERT_EQ(trackStore.TrackEvents.size(), 10001u);
    for (const TrackEvent& event : trackStore.TrackEvents) {
        ASSERT_EQ(event.Length, 0);
        ASSERT_TRUE(event.EventText.isEmpty());
        ASSERT_EQ(event.Key, 0);
        ASSERT_EQ(event.Vel, 0);
        ASSERT_EQ(event.Spare, 0);
    }
}

struct TrackTextCase {
    const char* text;
    std::int16_t track;
};

void PrintTo(const TrackTextCase& c, std::ostream* out)
{
    *out << (*c.text ? c.text : "(empty)") << " gives " << c.track;
}

class SelectedTrackTest : public ::testing::TestWithParam<TrackTextCase>
{
};

// One is taken off before rounding: 2.5 becomes 1.5 and then 2, whereas rounding first would end
// at 1. The range is checked after rounding: 16.5 becomes 15.5, rounds to 16, lies outside tracks
// 0 to 15 and falls back to 0.
TEST_P(SelectedTrackTest, IsTheNumberMinusOneRoundedHalfToEvenOrTrackZero)
{
    EXPECT_EQ(SelectedTrack(QString::fromUtf8(GetParam().text)), GetParam().track)
        << "text \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(Texts, SelectedTrackTest,
    ::testing::Values(TrackTextCase { "1", 0 }, TrackTextCase { "2", 1 },
        TrackTextCase { "16", 15 }, TrackTextCase { " 3 ", 2 }, TrackTextCase { "1.5", 0 },
        TrackTextCase { "2.5", 2 }, TrackTextCase { "3.5", 2 }, TrackTextCase { "4.5", 4 },
        TrackTextCase { "2.4", 1 }, TrackTextCase { "2.6", 2 }, TrackTextCase { "16.5", 0 },
        TrackTextCase { "17", 0 }, TrackTextCase { "0", 0 }, TrackTextCase { "-3", 0 },
        TrackTextCase { "40000", 0 }, TrackTextCase { "", 0 }, TrackTextCase { "abc", 0 },
        TrackTextCase { "2x", 0 }, TrackTextCase { "inf", 0 }, TrackTextCase { "nan", 0 },
        TrackTextCase { "1e1", 9 }));

struct RowCase {
    const char* name;
    std::int16_t start;
    std::int16_t endMark;
    std::int16_t offset;
    int row;
    std::optional<int> index;
};

void PrintTo(const RowCase& c, std::ostream* out)
{
    *out << c.name;
}

class RowEventIndexTest : public ::testing::TestWithParam<RowCase>
{
};

TEST_P(RowEventIndexTest, ShowsAnEventWithinTheTrackAndTheTableOrLeavesTheRowBlank)
{
    const RowCase& c = GetParam();
    auto store = std::make_unique<TrackStore>();
    // The next track's start serves as the end mark. Zero or less means no mark, and rows then run
    // on to the last record, 10000.
    store->TrackStart[3] = c.start;
    store->TrackStart[4] = c.endMark;
    EXPECT_EQ(RowEventIndex(*store, 3, c.offset, c.row), c.index);
}

// The sum needs more than 16 bits: 32767 + 32767 + 15 is 65549, which would wrap to 13, a valid
// record, instead of leaving the row blank.
INSTANTIATE_TEST_SUITE_P(Rows, RowEventIndexTest,
    ::testing::Values(RowCase { "FirstRowIsTheTrackStart", 40, 60, 0, 0, 40 },
        RowCase { "RowAndOffsetAddToTheStart", 40, 60, 3, 5, 48 },
        RowCase { "LastEventBeforeTheEndMark", 0, 20, 4, 15, 19 },
        RowCase { "EndMarkItselfIsBlank", 0, 20, 5, 15, std::nullopt },
        RowCase { "PastTheEndMarkIsBlank", 0, 20, 20, 0, std::nullopt },
        RowCase { "EndMarkZeroRunsOn", 100, 0, 50, 15, 165 },
        RowCase { "NegativeEndMarkRunsOn", 100, -1, 50, 15, 165 },
        RowCase { "LastRecordOfTheTable", 0, 0, 9985, 15, 10000 },
        RowCase { "PastTheLastRecordIsBlank", 0, 0, 9986, 15, std::nullopt },
        RowCase { "BeforeTheFirstRecordIsBlank", -5, 0, 0, 4, std::nullopt },
        RowCase { "NegativeStartReachesRecordZero", -5, 0, 0, 5, 0 },
        RowCase { "SumPastSixteenBitsIsBlankNotWrapped", 32767, 0, 32767, 15, std::nullopt },
        RowCase { "LargeEndMarkStillStopsAtTheTable", 9990, 32767, 0, 11, std::nullopt }));

TEST(RowEventIndex, ReadsNoTrackStartOutsideItsSlots)
{
    // Track 15 takes its end mark from slot 16, the last of the 17; track 16 would need a slot 17.
    auto store = std::make_unique<TrackStore>();
    EXPECT_EQ(RowEventIndex(*store, 16, 0, 0), std::nullopt);
    EXPECT_EQ(RowEventIndex(*store, -1, 0, 0), std::nullopt);
    EXPECT_EQ(RowEventIndex(*store, 15, 0, 0), 0);
}

struct StepCase {
    std::int16_t offset;
    std::int16_t button;
    std::int16_t after;
    bool refill;
};

void PrintTo(const StepCase& c, std::ostream* out)
{
    *out << "offset " << c.offset << " button " << c.button << " gives " << c.after;
}

class StepEventOffsetTest : public ::testing::TestWithParam<StepCase>
{
};

// Button 0 steps down; other values, even -7, step up. The result is false when a step down finds
// the offset at zero or below and leaves it alone, yet true for a step up that is held at the
// largest value.
TEST_P(StepEventOffsetTest, MovesOneEventWithinZeroAndTheLargestValue)
{
    std::int16_t offset = GetParam().offset;
    EXPECT_EQ(StepEventOffset(offset, GetParam().button), GetParam().refill);
    EXPECT_EQ(offset, GetParam().after);
}

constexpr std::int16_t Largest = std::numeric_limits<std::int16_t>::max();

INSTANTIATE_TEST_SUITE_P(Steps, StepEventOffsetTest,
    ::testing::Values(StepCase { 0, 1, 1, true }, StepCase { 5, 1, 6, true },
        StepCase { 5, -7, 6, true }, StepCase { Largest - 1, 1, Largest, true },
        StepCase { Largest, 1, Largest, true }, StepCase { 5, 0, 4, true },
        StepCase { 1, 0, 0, true }, StepCase { 0, 0, 0, false }, StepCase { -4, 0, 0, false }));

} // namespace
