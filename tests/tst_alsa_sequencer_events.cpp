/*
 * Hand-built ALSA sequencer events go in at one end, and the packed MIDI messages a real window
 * plays to a recording are checked at the other. AlsaSequencerEvents::take puts each event's
 * result in the input's feed, relay passes on what is queued, and the Qt event loop lets the
 * window play it into the log that play() reads. What a sender holds down carries over from one
 * play() to the next within a test, so the order of the calls matters.
 */
#include "instrument/commdl.h"
#include "midi/midi_mapper.h"
#include "midi/recording_backend.h"
#include "ports/alsa_sequencer_events.h"
#include "ui/fmain.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

using namespace beluta;

namespace
{

// Client number, then port number. The two senders differ in both, so a release can be traced to
// one of them.
constexpr snd_seq_addr_t Ours { 128, 0 };
constexpr snd_seq_addr_t SenderA { 20, 0 };
constexpr snd_seq_addr_t SenderB { 24, 1 };

// The layout of the recorded messages: status in the low byte, then data1, then data2.
// packed(0x91, 60, 100) is 0x643C91. The event's channel is the low digit of the status, so
// channel 1 gives 0x91.
std::uint32_t packed(int status, int data1, int data2 = 0)
{
    return static_cast<std::uint32_t>(status) | static_cast<std::uint32_t>(data1) << 8
        | static_cast<std::uint32_t>(data2) << 16;
}

// The events as the kernel fills them in.
snd_seq_event_t note(
    snd_seq_event_type_t type, snd_seq_addr_t source, int channel, int key, int velocity)
{
    snd_seq_event_t event {};
    event.type = type;
    event.source = source;
    event.dest = Ours;
    event.data.note.channel = static_cast<unsigned char>(channel);
    event.data.note.note = static_cast<unsigned char>(key);
    // The cast keeps values up to 255, so a test can build a velocity such as 200, beyond MIDI's
    // 127.
    event.data.note.velocity = static_cast<unsigned char>(velocity);
    return event;
}
// A controller event has its number in param and its setting in value. Pitch bend and program
// change use value alone, so the tests pass 0 as param for them.
snd_seq_event_t control(
    snd_seq_event_type_t type, snd_seq_addr_t source, int channel, unsigned param, int value)
{
    snd_seq_event_t event {};
    event.type = type;
    event.source = source;
    event.dest = Ours;
    event.data.control.channel = static_cast<unsigned char>(channel);
    event.data.control.param = param;
    event.data.control.value = value;
    return event;
}
snd_seq_event_t unsubscribed(snd_seq_addr_t sender, snd_seq_addr_t dest)
{
    snd_seq_event_t event {};
    event.type = SND_SEQ_EVENT_PORT_UNSUBSCRIBED;
    // The system's announce port is the source here, not the port that unsubscribed; that one is
    // in data.connect.
    event.source = { SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE };
    event.data.connect.sender = sender;
    event.data.connect.dest = dest;
    return event;
}
snd_seq_event_t exited(snd_seq_event_type_t type, snd_seq_addr_t address)
{
    snd_seq_event_t event {};
    event.type = type;
    event.source = { SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE };
    // The address that left; when a whole client exits, its client number is what identifies it.
    event.data.addr = address;
    return event;
}

// An input whose feed the events fill, taken by a real window that plays to a recording.
class AlsaSequencerEventsTest : public ::testing::Test
{
protected:
    class EventInput : public MidiInput
    {
    public:
        bool open(std::string&) override { return true; }
        void close() override { }
        MidiInputFeed& feed() override { return feed_; }

    private:
        MidiInputFeed feed_;
    };

    void SetUp() override
    {
        // A global: without this, settings left by an earlier test would reach this window.
        commdl = CommonStore {};
        // The factory holds its own share of the log, so what a backend records is what the test
        // reads. It is set before the window exists, so the window finds no other mapper.
        SetMidiMapper([log = log] { return std::make_unique<RecordingBackend>(log); });
        window = std::make_unique<FMain>([](const QString&, const QString&, const QString&) {});
        auto owned = std::make_unique<EventInput>();
        // Taken before ownership moves to the window; the pointer is good only while the window
        // keeps the input.
        input = owned.get();
        events = std::make_unique<AlsaSequencerEvents>(input->feed(), Ours);
        window->attachInput(std::move(owned));
    }
    void TearDown() override
    {
        window.reset();
        SetMidiMapper({});
    }

    // Takes the events, then lets the window play what they queued.
    std::vector<std::uint32_t> play(const std::vector<snd_seq_event_t>& taken)
    {
        // The log grows over the whole test; only messages past this mark belong to this call.
        const std::size_t before = log->messages.size();
        for (const snd_seq_event_t& event : taken) {
            events->take(event);
        }
        input->feed().relay(std::chrono::milliseconds(0));
        QElapsedTimer timer;
        timer.start();
        std::size_t seen = 0;
        // Until nothing more comes for a few passes of the event loop.
        for (int quiet = 0; quiet < 20 && timer.elapsed() < 5000;) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Counts passes in a row without a new message; one arrival starts the count again.
            // Twenty quiet passes, 1 ms or more each, end the wait, and the 5 s limit ends it if
            // messages never stop.
            quiet = log->messages.size() == seen ? quiet + 1 : 0;
            seen = log->messages.size();
        }
        return { log->messages.begin() + static_cast<std::ptrdiff_t>(before), log->messages.end() };
    }

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::unique_ptr<FMain> window;
    EventInput* input = nullptr;
    std::unique_ptr<AlsaSequencerEvents> events;
};

TEST_F(AlsaSequencerEventsTest, ASenderThatUnsubscribesHasOnlyItsOwnNotesAndPedalsReleased)
{
    // Both senders play on channel 1, so channel alone can't tell whose note or pedal is whose.
    // The lowest bend, -8192, goes out as data bytes 0 and 0.
    EXPECT_EQ(play({ note(SND_SEQ_EVENT_NOTEON, SenderA, 1, 60, 100),
                  control(SND_SEQ_EVENT_CONTROLLER, SenderA, 1, 64, 127),
                  note(SND_SEQ_EVENT_NOTEON, SenderB, 1, 64, 90),
                  control(SND_SEQ_EVENT_CONTROLLER, SenderB, 1, 67, 127),
                  control(SND_SEQ_EVENT_PITCHBEND, SenderB, 2, 0, -8192),
                  control(SND_SEQ_EVENT_PGMCHANGE, SenderB, 2, 0, 40) }),
        (std::vector<std::uint32_t> { packed(0x91, 60, 100), packed(0xB1, 64, 127),
            packed(0x91, 64, 90), packed(0xB1, 67, 127), packed(0xE2, 0, 0), packed(0xC2, 40) }));
    // Keys 60 and 64 light marks 0 and 4.
    EXPECT_TRUE(window->command1InputMark(0) && window->command1InputMark(4));

    // Another port's subscription ending changes nothing here.
    EXPECT_TRUE(play({ unsubscribed(SenderB, { 129, 0 }) }).empty());
    // B's key 64 is released and its pedal 67 set to 0. Its bend and program on channel 2 stay as
    // they are, and nothing of A's is touched.
    EXPECT_EQ(play({ unsubscribed(SenderB, Ours) }),
        (std::vector<std::uint32_t> { packed(0x81, 64), packed(0xB1, 67) }));
    EXPECT_TRUE(window->command1InputMark(0)) << "A's note sounds on";
    EXPECT_FALSE(window->command1InputMark(4));

    // A's client goes, taking its port with it.
    EXPECT_EQ(play({ exited(SND_SEQ_EVENT_CLIENT_EXIT, { SenderA.client, 0 }) }),
        (std::vector<std::uint32_t> { packed(0x81, 60), packed(0xB1, 64) }));
    EXPECT_FALSE(window->command1InputMark(0));
}

TEST_F(AlsaSequencerEventsTest, APortThatGoesTakesItsNotesAndAValueOutOfRangeIsNeverPlayed)
{
    // Velocity 200, controller 300 and bend 9000 (the highest is 8191) are dropped whole, not
    // clipped to the nearest legal value, so one message remains of four events.
    EXPECT_EQ(play({ note(SND_SEQ_EVENT_NOTEON, SenderB, 3, 62, 100),
                  note(SND_SEQ_EVENT_NOTEON, SenderB, 3, 62, 200),
                  control(SND_SEQ_EVENT_CONTROLLER, SenderB, 3, 300, 1),
                  control(SND_SEQ_EVENT_PITCHBEND, SenderB, 3, 0, 9000) }),
        (std::vector<std::uint32_t> { packed(0x93, 62, 100) }));
    // One release, though key 62 was struck twice: the refused strike doesn't count as a held
    // note.
    EXPECT_EQ(play({ exited(SND_SEQ_EVENT_PORT_EXIT, SenderB) }),
        (std::vector<std::uint32_t> { packed(0x83, 62) }));
}

} // namespace
