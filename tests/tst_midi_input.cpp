/*
 * Sends MIDI into the program's input and checks what reaches the output, which keys of the window
 * are marked and what is said on standard error. Most tests run on a private JACK server: a
 * JackMidiSender plays into the input's port, the window takes the messages on the GUI thread, and
 * a RecordingBackend writes what is played to a shared log. Because the GUI thread is also the
 * test's thread, nothing moves on until eventually() processes events. The program's own messages
 * use channel 1, so the tests mostly send on other channels and tell the two streams apart by
 * channel. The order of a departure among messages is tested without JACK, through a
 * ScriptedInput.
 */
#include "instrument/commdl.h"
#include "instrument/constc.h"
#include "jack_test_clients.h"
#include "midi/midi_mapper.h"
#include "midi/recording_backend.h"
#include "midi/standard_error.h"
#include "ports/rtmidi_input.h"
#include "private_jack.h"
#include "synth/synth_backend.h"
#include "ui/colour_button.h"
#include "ui/fmain.h"

#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QScrollBar>
#include <QTemporaryFile>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <unistd.h>

using namespace beluta;
using beluta::testing::JackAudioMeter;
using beluta::testing::JackMidiSender;

namespace
{

constexpr const char* InputPort = "BELUTA:MIDI in";

// Lets the GUI thread run until condition holds or the deadline passes.
bool eventually(const std::function<bool()>& condition, int deadlineMs = 5000)
{
    // The condition is tested before the clock, so one that already holds returns at once without
    // processing events, and one that comes true during the last wait still counts.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > deadlineMs) {
            return false;
        }
        // Queued work for the window runs here; a plain sleep would leave incoming messages
        // untaken until the deadline.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::uint32_t packed(int status, int data1, int data2 = 0)
{
    // The status goes in the low byte and the data bytes above it: packed(0x91, 60, 100) is
    // 0x643C91. Messages with one data byte leave the third byte 0.
    return static_cast<std::uint32_t>(status) | static_cast<std::uint32_t>(data1) << 8
        | static_cast<std::uint32_t>(data2) << 16;
}

// Standard error of this process, kept in a file while the capture lives.
class StderrToFile
{
public:
    StderrToFile()
        : saved_(dup(STDERR_FILENO))
    {
        file_.open();
        // Text still buffered belongs to the time before the capture, so it is flushed while the
        // descriptor still leads to the old target.
        std::fflush(stderr);
        beluta::FlushStandardError();
        dup2(file_.handle(), STDERR_FILENO);
    }
    ~StderrToFile() { restore(); }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    /// Ends the capture and returns what was written.
    QString take()
    {
        // Restoring comes first because it flushes the pending text into the file; reading earlier
        // could miss the end.
        restore();
        // A second QFile starts at offset 0, whereas the handle of file_ shares its position with
        // the redirected descriptor and stands after the written text.
        QFile read(file_.fileName());
        return read.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(read.readAll()) : QString();
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            beluta::FlushStandardError();
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            // Marks the capture as ended, so the destructor after take() neither redirects again
            // nor closes the descriptor twice.
            saved_ = -1;
        }
    }
    QTemporaryFile file_;
    int saved_;
};

// An input whose feed the test fills itself, one step at a time.
class ScriptedInput : public MidiInput
{
public:
    bool open(std::string&) override { return true; }
    void close() override { }
    MidiInputFeed& feed() override { return feed_; }
    void deliver(std::vector<unsigned char> bytes) { feed_.deliver(bytes.data(), bytes.size()); }

private:
    MidiInputFeed feed_;
};

// Gives each test a JACK server of its own and an empty log. Members are destroyed in reverse
// order of declaration, so jack comes first to outlive the window and the sender that use its
// server.
class MidiInputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(jack.running()) << "jackd (package jackd2) did not start";
        // libjack reads these variables when a client opens: the first directs clients that name
        // no server to the private one, the second keeps libjack from starting a server itself.
        // They must be set before any client opens.
        qputenv("JACK_DEFAULT_SERVER", jack.name().toLocal8Bit());
        qputenv("JACK_NO_START_SERVER", "1");
        // The store is global, so held keys and note history from an earlier test would otherwise
        // show up in this one.
        commdl = CommonStore {};
    }
    void TearDown() override
    {
        // The window goes before the mapper it plays through is replaced.
        window.reset();
        SetMidiMapper({});
        qunsetenv("JACK_DEFAULT_SERVER");
    }

    // The program's order: the input opens first, then the window opens the output.
    void start(MidiBackendFactory output = {})
    {
        if (!output) {
            // Copies the shared pointer into the factory, so the backend writes to the same log
            // the test reads and keeps it alive by itself.
            output = [log = log] { return std::make_unique<RecordingBackend>(log); };
        }
        auto input = std::make_unique<RtMidiInput>(InputChoice { InputChoice::Kind::Jack, {} });
        std::string diagnostic;
        ASSERT_TRUE(input->open(diagnostic)) << diagnostic;
        SetMidiMapper(std::move(output));
        window = std::make_unique<FMain>([](const QString&, const QString&, const QString&) {});
        window->attachInput(std::move(input));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        sender = std::make_unique<JackMidiSender>("test-sender");
        ASSERT_TRUE(sender->ok());
        // The input watches its senders from its open on.
        ASSERT_TRUE(eventually([&] { return sender->clientExists("BELUTA input watch"); }));
        ASSERT_TRUE(sender->connectTo(InputPort)) << "no port " << InputPort;
    }

    std::vector<int> markedKeys() const
    {
        // Indices come out in ascending order, so expected lists must be written that way too.
        std::vector<int> keys;
        for (int i = 0; i < KeyCount; ++i) {
            if (window->command1InputMark(i)) {
                keys.push_back(i);
            }
        }
        return keys;
    }
    bool marksAre(const std::vector<int>& keys)
    {
        // An empty list matches at once when nothing has been marked yet. To show that a mark was
        // removed, a test must first have seen it lit.
        return eventually([&] { return markedKeys() == keys; });
    }
    // The messages that came from the input: those on channels 2 to 16 and any channel-1
    // message other than the program's own kinds.
    std::vector<std::uint32_t> messagesOffChannel1() const
    {
        std::vector<std::uint32_t> found;
        // The low four bits of the status are the channel less one: 0x92 gives 2, channel 3, and
        // is kept. Messages with 0 there are left to messagesOnChannel1(), so the two together
        // cover the whole log.
        std::copy_if(log->messages.begin(), log->messages.end(), std::back_inserter(found),
            [](std::uint32_t m) { return (m & 0x0Fu) != 0; });
        return found;
    }
    std::vector<std::uint32_t> messagesOnChannel1() const
    {
        std::vector<std::uint32_t> found;
        std::copy_if(log->messages.begin(), log->messages.end(), std::back_inserter(found),
            [](std::uint32_t m) { return (m & 0x0Fu) == 0; });
        return found;
    }
    void setOctave(int octave) { window->findChild<QScrollBar*>("Octs")->setValue(octave); }
    ColourButton* key(int index)
    {
        return window->findChild<ColourButton*>(QStringLiteral("Command1(%1)").arg(index));
    }

    beluta::testing::PrivateJack jack { "midi-input" };
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::unique_ptr<FMain> window;
    std::unique_ptr<JackMidiSender> sender;
};

TEST_F(MidiInputTest, NotesOnAnyChannelMarkTheirKeysInViewAndLeaveColoursSlotsAndBannerAlone)
{
    // A key's index is the note less twelve times the octave: at octave 5, 62 - 60 = 2 and 73 - 60
    // = 13, while 59 gives -1 and has no key.
    start();
    sender->send(0x92, 62, 100); // channel 3, D5: key 2 at octave 5
    sender->send(0x9F, 73, 1); // channel 16, C#6: key 13, a black key
    sender->send(0x90, 59, 80); // B4, below the keys in view
    ASSERT_TRUE(marksAre({ 2, 13 })) << "marked: " << ::testing::PrintToString(markedKeys());

    for (int i = 0; i < KeyCount; ++i) {
        const Rgb rest = (i % 12 == 1 || i % 12 == 3 || i % 12 == 6 || i % 12 == 8 || i % 12 == 10)
            ? ColourBlack
            : ColourWhite;
        // A mark must not change the key's own colour. Key 13 is marked yet rests black, since 13
        // % 12 = 1 is one of the five black positions.
        EXPECT_EQ(window->command1BackColour(i), rest) << "key " << i;
    }
    EXPECT_TRUE(
        std::all_of(commdl.KeyHeld.begin(), commdl.KeyHeld.end(), [](auto f) { return f == 0; }));
    EXPECT_EQ(window->findChild<QLabel*>("MData")->text(), "");
    EXPECT_TRUE(std::all_of(commdl.NoteHistory.begin(), commdl.NoteHistory.end(),
        [](const QString& n) { return n.isEmpty(); }));

    // The mark is drawn: a dot near the lower edge of the marked key only.
    const QImage marked = key(2)->grab().toImage();
    const QImage plain = key(4)->grab().toImage();
    // Finds the middle of the dot from the size of the grabbed image: one of 20 by 80 pixels gives
    // x = 10 and y = 80 - 4 - 10 / 2 - 1 = 70.
    const QPoint dot(
        marked.width() / 2, marked.height() - 4 - std::max(3, marked.width() / 2) / 2 - 1);
    // The mask removes the alpha byte that rgb() puts on top, which the colour constants would not
    // match.
    EXPECT_EQ(marked.pixelColor(dot).rgb() & 0xFFFFFFu, ColourInputMark);
    EXPECT_EQ(plain.pixelColor(dot).rgb() & 0xFFFFFFu, ColourWhite);

    // An octave change moves the view over the same notes.
    setOctave(4);
    // With the octave at 4 the base is 48, so the notes 59, 62 and 73 fall on keys 11, 14 and 25.
    // The note that was out of view had been kept. There is no wait here: the marks must have
    // moved by the time setValue returns.
    EXPECT_EQ(markedKeys(), (std::vector<int> { 11, 14, 25 }));
    setOctave(5);
    EXPECT_EQ(markedKeys(), (std::vector<int> { 2, 13 }));
}

TEST_F(MidiInputTest, EachWayOfReleasingAnIncomingNoteTakesItsMarkAway)
{
    start();
    struct Release {
        const char* name;
        int status, data1, data2;
    };
    // Each starts D5 on channel 4 and E5 on channel 5 and releases the channel-4 note its way.
    const Release releases[] = {
        { "Note-Off", 0x83, 62, 64 },
        { "Note-On at velocity 0", 0x93, 62, 0 },
        { "All Notes Off", 0xB3, 123, 0 },
        { "All Sound Off", 0xB3, 120, 0 },
    };
    // The note on channel 5 is the control: a release on channel 4 that also cleared other
    // channels would take key 4 with it. It is released at the end so that the next round starts
    // with no marks.
    for (const Release& release : releases) {
        sender->send(0x93, 62, 90);
        sender->send(0x94, 64, 90);
        ASSERT_TRUE(marksAre({ 2, 4 })) << release.name;
        sender->send(release.status, release.data1, release.data2);
        EXPECT_TRUE(marksAre({ 4 }))
            << release.name << " left " << ::testing::PrintToString(markedKeys());
        sender->send(0x84, 64, 0);
        ASSERT_TRUE(marksAre({})) << release.name;
    }
}

TEST_F(MidiInputTest, EveryChannelMessagePassesThroughAndTheProgramsOwnStreamStaysTheSame)
{
    start();
    const std::vector<std::uint32_t> incoming = {
        packed(0xC4, 40), // Program-Change, channel 5
        packed(0xB4, 64, 127), // sustain pedal down
        packed(0x94, 67, 100),
        packed(0xE4, 0x00, 0x50), // pitch bend up
        packed(0xB4, 7, 90), // volume
        packed(0xD4, 30), // channel pressure
        packed(0x84, 67, 0),
        packed(0xB4, 64, 0),
    };
    // Keys and bars of the window, between the incoming messages.
    std::vector<std::function<void()>> ownActions = {
        [&] { QTest::mousePress(key(0), Qt::LeftButton); },
        [&] { QTest::mouseRelease(key(0), Qt::LeftButton); },
        [&] { window->findChild<QScrollBar*>("Prgchg")->setValue(12); },
        [&] { QTest::mousePress(key(13), Qt::LeftButton); },
        [&] { QTest::mouseRelease(key(13), Qt::LeftButton); },
    };
    for (std::size_t i = 0; i < incoming.size(); ++i) {
        const std::uint32_t m = incoming[i];
        sender->send(static_cast<int>(m & 0xFFu), static_cast<int>(m >> 8 & 0xFFu),
            static_cast<int>(m >> 16 & 0xFFu));
        // The five actions of the window fall after the first five incoming messages; the
        // remaining three messages arrive alone.
        if (i < ownActions.size()) {
            ownActions[i]();
        }
        // Waiting for each message before the next step fixes the order of both streams and shows
        // at which message one went missing.
        ASSERT_TRUE(eventually([&] { return messagesOffChannel1().size() == i + 1; })) << i;
    }
    EXPECT_EQ(messagesOffChannel1(), incoming);
    // The first entry is the Program-Change the window sends by itself. Key 0 is note 0x3C at
    // velocity 0x7F, the bar's 12 gives 0x0CC0, and key 13 is 60 + 13 = 73, or 0x49.
    EXPECT_EQ(messagesOnChannel1(),
        (std::vector<std::uint32_t> { 0x01C0u, 0x7F3C90u, 0x3C80u, 0x0CC0u, 0x7F4990u, 0x4980u }))
        << "the program's own messages, byte for byte as without input";
}

TEST_F(MidiInputTest, AFloodDropsWhatDoesNotFitAndLeavesNoMarkLitNorNoteHeld)
{
    start();
    StderrToFile standardError;
    // The GUI thread takes nothing while the flood arrives: the feed must drop.
    constexpr int Pairs = 6000;
    // Sends 12000 messages over notes 48 to 83 and channels 2 to 4. As 36 is a multiple of 3, a
    // given note always comes on the same channel, which makes 36 different notes in all.
    for (int i = 0; i < Pairs; ++i) {
        const int note = 48 + i % 36;
        ASSERT_TRUE(sender->send(0x91 + i % 3, note, 100));
        ASSERT_TRUE(sender->send(0x81 + i % 3, note, 0));
    }
    QElapsedTimer timer;
    timer.start();
    // Sleeps without processing events, since eventually() would let the window empty the feed
    // during the flood and nothing might be dropped.
    while (!sender->sentAll() && timer.elapsed() < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(sender->sentAll());
    // The last one comes through after the flood, once the GUI has caught up.
    ASSERT_TRUE(eventually([&] { return !messagesOffChannel1().empty(); }));
    // Channel 11 is not used by the flood, so this message cannot be mistaken for part of it. Once
    // it is last in the log, what got in before it has been played.
    sender->send(0x9A, 70, 1);
    ASSERT_TRUE(eventually([&] { return messagesOffChannel1().back() == packed(0x9A, 70, 1); }));
    const std::vector<std::uint32_t> got = messagesOffChannel1();
    // The bound is 12001: the whole flood plus the closing note.
    EXPECT_LT(got.size(), 2u * Pairs + 1) << "some of the flood was dropped";
    EXPECT_GE(got.size(), 1000u) << "what fit was played";

    // Every note that got in was released after it.
    std::map<std::uint32_t, int> sounding;
    for (std::uint32_t m : got) {
        // Keeps the note and the channel but not the kind of message, so a Note-On 0x91 and a
        // Note-Off 0x81 for note 48 share the key 0x3001.
        const std::uint32_t key = m & 0xFF0Fu;
        if ((m & 0xF0u) == 0x90u && (m >> 16) != 0) {
            sounding[key] = 1;
        } else if ((m & 0xF0u) == 0x80u) {
            sounding[key] = 0;
        }
    }
    // The closing note is meant to be still held, so it is left out of the check.
    sounding.erase(packed(0x0A, 70));
    EXPECT_TRUE(
        std::all_of(sounding.begin(), sounding.end(), [](auto& s) { return s.second == 0; }));
    EXPECT_TRUE(marksAre({ 10 })) << "only the note sent after the flood, not "
                                  << ::testing::PrintToString(markedKeys());
    const QString said = standardError.take();
    EXPECT_EQ(said.count(QStringLiteral("dropping what does not fit")), 1) << said.toStdString();
}

TEST_F(MidiInputTest, MalformedMessagesAreDroppedAndSaidOnceNeverPlayedAsOthers)
{
    start();
    StderrToFile standardError;
    sender->send(0x90, 0x90, 0x3C); // a status byte where the note should be
    sender->send(0x93, 0x80, 0x80);
    sender->send(0xB0, 0xFF, 0xFF); // system resets, not controller 127 at 127
    // A well-formed message ends the series: when it arrives, the malformed ones sent before it
    // have been dealt with, so their absence from the log means something.
    sender->send(0x95, 62, 70);
    ASSERT_TRUE(eventually([&] { return !messagesOffChannel1().empty(); }));
    ASSERT_TRUE(marksAre({ 2 }));
    EXPECT_EQ(messagesOffChannel1(), (std::vector<std::uint32_t> { packed(0x95, 62, 70) }));
    // Two of the malformed messages carry a channel-1 status, which messagesOffChannel1() would
    // not show had they been played.
    EXPECT_EQ(messagesOnChannel1(), (std::vector<std::uint32_t> { 0x01C0u }))
        << "only the program's own Program-Change";
    const QString said = standardError.take();
    EXPECT_EQ(said.count(QStringLiteral("cut short")), 1) << said.toStdString();
}

TEST_F(MidiInputTest, ASenderThatGoesAwayWithNotesHeldHasThemReleasedAndUnmarked)
{
    start();
    sender->send(0x91, 60, 100);
    sender->send(0x94, 67, 100);
    sender->send(0xB1, 64, 127);
    sender->send(0xB4, 66, 127); // sostenuto
    sender->send(0xB4, 67, 100); // soft
    ASSERT_TRUE(marksAre({ 0, 7 }));
    // All five messages must be in the log before the sender closes, because the releases are then
    // read from index 5 on.
    ASSERT_TRUE(eventually([&] { return messagesOffChannel1().size() == 5; }));
    sender->close();
    EXPECT_TRUE(marksAre({}));
    ASSERT_TRUE(eventually([&] { return messagesOffChannel1().size() >= 10; }));
    const std::vector<std::uint32_t> got = messagesOffChannel1();
    // The wait accepts ten or more and the exact count is checked here, so surplus releases fail
    // with their number instead of as a timeout.
    ASSERT_EQ(got.size(), 10u);
    const std::vector<std::uint32_t> releases(got.begin() + 5, got.end());
    // The expected order goes channel by channel, each with its note first and then its pedals:
    // channel 2, then channel 5. The pedals are let go by sending their controllers at 0.
    EXPECT_EQ(releases,
        (std::vector<std::uint32_t> { packed(0x81, 60), packed(0xB1, 64, 0), packed(0x84, 67),
            packed(0xB4, 66, 0), packed(0xB4, 67, 0) }));
}

TEST_F(MidiInputTest, WhenOneOfTwoSendersLeavesEverythingTheInputHoldsIsReleased)
{
    start();
    JackMidiSender other("test-sender-b");
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other.connectTo(InputPort));
    sender->send(0x91, 60, 100); // A holds C5 on channel 2
    other.send(0x95, 72, 100); // B holds C6 on channel 6, its pedal down
    other.send(0xB5, 64, 127);
    ASSERT_TRUE(eventually([&] { return messagesOffChannel1().size() == 3; }));
    ASSERT_TRUE(marksAre({ 0, 12 }));
    other.close();
    // JACK merges the two on one port: which notes were B's is not known, so all go.
    EXPECT_TRUE(marksAre({}));
    ASSERT_TRUE(eventually([&] { return messagesOffChannel1().size() == 6; }));
    const std::vector<std::uint32_t> got = messagesOffChannel1();
    std::vector<std::uint32_t> releases(got.begin() + 3, got.end());
    // Sorted because the order of the releases is not what matters here. By packed value they
    // stand as 0x3C81, 0x40B5 and 0x4885.
    std::sort(releases.begin(), releases.end());
    EXPECT_EQ(releases,
        (std::vector<std::uint32_t> { packed(0x81, 60), packed(0xB5, 64, 0), packed(0x85, 72) }));
    // A plays on.
    sender->send(0x92, 62, 90);
    EXPECT_TRUE(marksAre({ 2 }));
}

TEST_F(MidiInputTest, ASenderThatCameAndLeftInTheInputsFirstMomentsHasItsNotesReleased)
{
    // Opens the input by hand instead of through start(), which would wait for the watching client
    // to appear and so skip the very moments under test.
    auto input = std::make_unique<RtMidiInput>(InputChoice { InputChoice::Kind::Jack, {} });
    std::string diagnostic;
    ASSERT_TRUE(input->open(diagnostic)) << diagnostic;
    SetMidiMapper([log = log] { return std::make_unique<RecordingBackend>(log); });
    window = std::make_unique<FMain>([](const QString&, const QString&, const QString&) {});
    window->attachInput(std::move(input));
    // At once, without waiting for the input to settle.
    JackMidiSender early("test-sender-early");
    ASSERT_TRUE(early.ok());
    ASSERT_TRUE(early.connectTo(InputPort));
    early.send(0x93, 64, 100);
    // The mark has to be seen before the sender closes; otherwise the empty list below would match
    // even if the note had never arrived.
    ASSERT_TRUE(marksAre({ 4 }));
    early.close();
    EXPECT_TRUE(marksAre({}));
    EXPECT_EQ(messagesOffChannel1(),
        (std::vector<std::uint32_t> { packed(0x93, 64, 100), packed(0x83, 64) }));
}

TEST_F(MidiInputTest, EachCopyOnTheServerNoticesItsOwnSenderLeaving)
{
    RtMidiInput first(InputChoice { InputChoice::Kind::Jack, {} });
    RtMidiInput second(InputChoice { InputChoice::Kind::Jack, {} });
    std::string diagnostic;
    // The order of opening decides the names: JACK gives the first client the plain name and adds
    // a suffix to the second, which is then reached as BELUTA-01.
    ASSERT_TRUE(first.open(diagnostic)) << diagnostic;
    ASSERT_TRUE(second.open(diagnostic)) << diagnostic;
    JackMidiSender toSecond("test-sender-second");
    ASSERT_TRUE(toSecond.ok());
    ASSERT_TRUE(toSecond.connectTo("BELUTA-01:MIDI in"));
    toSecond.send(0x91, 60, 100);
    std::vector<std::uint32_t> got;
    ASSERT_TRUE(eventually([&] {
        // No window is attached, so the test empties the feed itself. next() is called until it
        // returns false, and the messages collect across repeated calls of the condition.
        for (std::uint32_t m = 0; second.feed().next(m);) {
            got.push_back(m);
        }
        return !got.empty();
    }));
    EXPECT_EQ(got, (std::vector<std::uint32_t> { packed(0x91, 60, 100) }));
    toSecond.close();
    EXPECT_TRUE(eventually([&] { return second.feed().takeGone(); }));
    std::uint32_t m = 0;
    // The first copy is checked after the second has noticed the departure, so it has had the same
    // time to report one wrongly.
    EXPECT_FALSE(first.feed().next(m));
    EXPECT_FALSE(first.feed().takeGone()) << "the first copy had no sender";
}

TEST_F(MidiInputTest, IncomingNotesSoundThroughTheSynthesizerOnTheirOwnChannel)
{
    // The synthesizer takes the place of the recording backend, so the log stays empty and the
    // result is judged by the sound alone.
    start([] {
        SynthOptions options;
        options.audioDriver = "jack";
        options.soundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
        return std::make_unique<SynthBackend>(options);
    });
    JackAudioMeter meter("test-meter");
    ASSERT_TRUE(meter.ok());
    const auto lefts = meter.outputPorts(":left");
    // Exactly one match makes sure the meter listens to the synthesizer and not to some other
    // client's left port.
    ASSERT_EQ(lefts.size(), 1u);
    ASSERT_TRUE(meter.connectFrom(lefts.front()));
    const unsigned start = meter.cycles();
    // Lets more than 20 further cycles pass first, as a peak read before any audio was measured
    // would look silent too.
    ASSERT_TRUE(eventually([&] { return meter.cycles() > start + 20; }));
    EXPECT_LT(meter.peak(), 1e-4F) << "silent before any note";

    sender->send(0xC6, 73); // a flute on channel 7
    sender->send(0x96, 72, 110);
    EXPECT_TRUE(eventually([&] { return meter.peak() > 0.05F; })) << "peak " << meter.peak();
    sender->send(0x86, 72, 0);
    ASSERT_TRUE(marksAre({}));
}

TEST(MidiInputOrder, ADepartureIsReleasedAfterTheMessagesBeforeItAndBeforeThoseAfterIt)
{
    commdl = CommonStore {};
    const auto log = std::make_shared<RecordingLog>();
    SetMidiMapper([log] { return std::make_unique<RecordingBackend>(log); });
    auto window = std::make_unique<FMain>([](const QString&, const QString&, const QString&) {});
    auto owned = std::make_unique<ScriptedInput>();
    // The window takes ownership, so this reference is good for as long as the window lives and
    // must not be used after the reset below.
    ScriptedInput& input = *owned;
    window->attachInput(std::move(owned));
    // All of it is queued before the window takes any: a note of the sender that leaves, its
    // leaving, then a note of a sender that came after.
    input.deliver({ 0x92, 60, 100 });
    input.feed().inputGone();
    input.deliver({ 0x93, 64, 100 });
    input.feed().relay(std::chrono::milliseconds(0));
    // Four messages are the three expected from the input and the window's own Program-Change. The
    // extra round of events afterwards gives a surplus message the chance to appear before the
    // comparison.
    ASSERT_TRUE(eventually([&] { return log->messages.size() >= 4; }));
    QCoreApplication::processEvents();
    std::vector<std::uint32_t> fromInput;
    std::copy_if(log->messages.begin(), log->messages.end(), std::back_inserter(fromInput),
        [](std::uint32_t m) { return (m & 0x0Fu) != 0; });
    // The release of note 60 must stand between the two Note-Ons. Handled too early it would miss
    // that note and leave it sounding; handled too late it would also silence note 64, which
    // belongs to the later sender.
    EXPECT_EQ(fromInput,
        (std::vector<std::uint32_t> {
            packed(0x92, 60, 100), packed(0x82, 60), packed(0x93, 64, 100) }));
    EXPECT_TRUE(eventually([&] { return window->command1InputMark(4); }))
        << "the later sender's note still sounds";
    EXPECT_FALSE(window->command1InputMark(0));
    window.reset();
    SetMidiMapper({});
}

} // namespace
