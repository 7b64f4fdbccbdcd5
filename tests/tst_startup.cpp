#include "instrument/commdl.h"
#include "midi/midi_mapper.h"
#include "midi/recording_backend.h"
#include "ui/fmain.h"

#include <QLabel>
#include <gtest/gtest.h>

using namespace beluta;

namespace
{

struct ShownBox {
    QString text;
    QString title;
};

class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        commdl = CommonStore {};
        SetMidiMapper([log = log] { return std::make_unique<RecordingBackend>(log); });
    }
    void TearDown() override { SetMidiMapper({}); }

    std::unique_ptr<FMain> makeWindow()
    {
        return std::make_unique<FMain>([this](const QString& text, const QString& title) {
            boxes.push_back({ text, title });
            messagesWhenBoxShown = log->messages.size();
        });
    }
    QString caption(FMain& w, const char* name) { return w.findChild<QLabel*>(name)->text(); }

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::vector<ShownBox> boxes;
    std::size_t messagesWhenBoxShown = 0;
};

TEST_F(StartupTest, StartsWithOctaveFiveFirstInstrumentLabelAndOneProgramChange)
{
    auto w = makeWindow();
    EXPECT_EQ(caption(*w, "Octv"), " 5");
    EXPECT_EQ(caption(*w, "PrgName"), " 0:Acoustic Grand Piano");
    EXPECT_EQ(caption(*w, "MData"), "");
    EXPECT_EQ(log->messages, (std::vector<std::uint32_t> { 0x000001C0u }));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(commdl.Velocity, 127);
    EXPECT_EQ(commdl.ProgramNo, 1);
    EXPECT_EQ(commdl.Octave, 5);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("ぽるてー  ver.0.5"));
}

TEST_F(StartupTest, FailedOpenShowsOneBoxThenStillTriesTheProgramChange)
{
    log->failOpen = true;
    auto w = makeWindow();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("MIDIデバイスオープンに失敗しました"));
    EXPECT_EQ(boxes[0].title, "BELUTA");
    EXPECT_EQ(commdl.MidiOutHandle, 0u);
    EXPECT_TRUE(log->messages.empty());
    EXPECT_EQ(caption(*w, "PrgName"), " 0:Acoustic Grand Piano");
    w->close();
    EXPECT_EQ(boxes.size(), 1u) << "no further box at shutdown";
}

TEST_F(StartupTest, ClosingTheWindowClosesTheOutputOnce)
{
    auto w = makeWindow();
    w->close();
    EXPECT_EQ(log->closes, 1);
}

} // namespace
