/*
 * Builds the main window over a MIDI output that only records, or one that fails to open, and
 * checks what start-up leaves behind: the labels, the messages sent, the failure box and the
 * tables in the global store commdl. The window opens the output while it is constructed, so the
 * store must be reset and the mapper set before an FMain is made. Boxes reach the tests through a
 * callback given to the constructor, except in one test that lets the real message box appear and
 * answers it from a timer.
 */
#include "instrument/commdl.h"
#include "midi/dump_backend.h"
#include "midi/midi_mapper.h"
#include "midi/recording_backend.h"
#include "ports/rtmidi_backend.h"
#include "synth/synth_backend.h"
#include "ui/fmain.h"

#include "instrument/constc.h"
#include "instrument/mml.h"
#include "midi/midi_out.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <cctype>
#include <gtest/gtest.h>

using namespace beluta;

namespace
{

struct ShownBox {
    QString text;
    QString title;
    QString detail;
};

// Shared by the tests that need a fresh start: SetUp resets commdl and puts a recording output in
// place, TearDown takes the mapper and the observer out again. The observer's callback holds a
// pointer to the fixture, so one left behind would write into a destroyed object in a later test.
class StartupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        commdl = CommonStore {};
        // The factory keeps its own shared pointer to the log, so a test can still change failOpen
        // after this line and the output will see it when the window opens it.
        SetMidiMapper([log = log] { return std::make_unique<RecordingBackend>(log); });
    }
    void TearDown() override
    {
        SetMidiMapper({});
        SetMidiOutObserver({});
    }

    // Records every call of the MIDI port, those that reach no device included.
    void observeCalls()
    {
        SetMidiOutObserver([this](const MidiOutCall& call) { calls.push_back(call); });
    }

    std::unique_ptr<FMain> makeWindow()
    {
        // The callback stands in for the message box and returns at once. It also notes how many
        // port calls had been made by then, which is how a test can place the box between the open
        // and the first send.
        return std::make_unique<FMain>(
            [this](const QString& text, const QString& title, const QString& detail) {
                boxes.push_back({ text, title, detail });
                callsWhenBoxShown = calls.size();
            });
    }
    QString caption(FMain& w, const char* name) { return w.findChild<QLabel*>(name)->text(); }

    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::vector<ShownBox> boxes;
    std::vector<MidiOutCall> calls;
    std::size_t callsWhenBoxShown = 0;
};

TEST_F(StartupTest, StartsWithOctaveFiveFirstInstrumentLabelAndOneProgramChange)
{
    auto w = makeWindow();
    EXPECT_EQ(caption(*w, "Octv"), " 5");
    EXPECT_EQ(caption(*w, "PrgName"), " 0:Acoustic Grand Piano");
    EXPECT_EQ(caption(*w, "MData"), "");
    // Status 0xC0 in the lowest byte and program 1 above it: a single Program-Change on the first
    // channel.
    EXPECT_EQ(log->messages, (std::vector<std::uint32_t> { 0x000001C0u }));
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(commdl.Velocity, 127);
    EXPECT_EQ(commdl.ProgramNo, 1);
    EXPECT_EQ(commdl.Octave, 5);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("ぽるてー  ver.0.5"));
}

TEST_F(StartupTest, FailedOpenShowsOneBoxThenStillTriesTheProgramChangeAndClosesOnce)
{
    log->failOpen = true;
    observeCalls();
    auto w = makeWindow();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("MIDIデバイスオープンに失敗しました"));
    EXPECT_EQ(boxes[0].title, "BELUTA");
    EXPECT_EQ(commdl.MidiOutHandle, 0u);
    EXPECT_EQ(caption(*w, "PrgName"), " 0:Acoustic Grand Piano");
    EXPECT_EQ(caption(*w, "Octv"), " 5");
    EXPECT_EQ(caption(*w, "MData"), "");

    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(callsWhenBoxShown, 1u) << "the box comes after the open, before the send";
    EXPECT_EQ(calls[0].kind, MidiOutCall::Kind::Open);
    EXPECT_NE(calls[0].result, MIDIOUT_OK);
    EXPECT_EQ(calls[1].kind, MidiOutCall::Kind::ShortMsg);
    EXPECT_EQ(calls[1].handle, 0u);
    EXPECT_EQ(calls[1].message, 0x000001C0u);
    EXPECT_NE(calls[1].result, MIDIOUT_OK);
    EXPECT_TRUE(log->messages.empty()) << "nothing reaches a device";

    w->close();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].kind, MidiOutCall::Kind::Close);
    EXPECT_EQ(calls[2].handle, 0u);
    EXPECT_EQ(boxes.size(), 1u) << "no further box at shutdown";
}

TEST_F(StartupTest, RealFailureBoxHasTheTextTitleOneOkButtonAndNoIconAndComesFirst)
{
    log->failOpen = true;
    struct Seen {
        bool found = false;
        QString text, title, detail;
        QMessageBox::Icon icon = QMessageBox::Information;
        QStringList buttons;
        QMessageBox::StandardButtons standard;
        // Starts true so that a main window not found among the top-level widgets fails the check
        // below instead of passing it unseen.
        bool mainWindowVisible = true;
    } seen;
    // The box runs its own event loop; this timer looks at it from inside and dismisses it.
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The timer may fire before the box is up, and again after it was seen; only the first
        // look at a box counts.
        if (box == nullptr || seen.found) {
            return;
        }
        seen.found = true;
        seen.text = box->text();
        seen.title = box->windowTitle();
        seen.detail = box->informativeText();
        seen.icon = box->icon();
        seen.standard = box->standardButtons();
        for (QAbstractButton* button : box->buttons()) {
            seen.buttons << button->text();
        }
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (qobject_cast<FMain*>(top) != nullptr) {
                seen.mainWindowVisible = top->isVisible();
            }
        }
        // Ends the box's own event loop, without which the FMain constructor below would not
        // return.
        box->button(QMessageBox::Ok)->click();
    });
    probe.start();
    QTimer::singleShot(5000, [] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            modal->close(); // never hang the suite on a box nobody found
        }
    });
    FMain w; // the real box of the window, not the test hook
    probe.stop();

    ASSERT_TRUE(seen.found);
    EXPECT_EQ(seen.text, QStringLiteral("MIDIデバイスオープンに失敗しました"));
    EXPECT_EQ(seen.title, "BELUTA");
    EXPECT_EQ(seen.detail.toStdString(), MidiOutOpenFailureAdvice()) << "one line under the text";
    EXPECT_FALSE(seen.detail.isEmpty());
    EXPECT_FALSE(seen.detail.contains(QLatin1Char('\n')));
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);
    EXPECT_EQ(seen.standard, QMessageBox::Ok);
    EXPECT_EQ(seen.buttons.size(), 1);
    EXPECT_FALSE(seen.mainWindowVisible);
    EXPECT_EQ(log->opens, 1);
}

// Each output's own diagnostic gives the line under the box's text.
struct FailureCase {
    const char* name;
    MidiBackendFactory make;
    const char* line;
};

TEST(FailureBox, NamesTheCauseAndTheFixOfEachOutputUnderTheText)
{
    // A server name that nobody uses, together with the ban on starting one, makes the two JACK
    // cases fail the same way on a machine where a JACK server does run.
    qputenv("JACK_DEFAULT_SERVER", "beluta-test-no-such-server");
    qputenv("JACK_NO_START_SERVER", "1");
    const FailureCase cases[] = {
        { "no sound server",
            [] {
                SynthOptions options;
                options.audioDriver = "jack";
                return std::make_unique<SynthBackend>(options);
            },
            "No sound server answered. Start PulseAudio or PipeWire, or choose another output "
            "with --output." },
        { "a SoundFont that is not there",
            [] {
                SynthOptions options;
                options.soundfont = "/nonexistent/beluta-test.sf2";
                return std::make_unique<SynthBackend>(options);
            },
            "The SoundFont given with --soundfont cannot be read. Name another one, or leave "
            "--soundfont out." },
        { "an external port without its server",
            [] { return std::make_unique<RtMidiBackend>(ExternalMidiApi::Jack, std::string()); },
            "No JACK server is running. Start JACK, or choose another output with --output." },
        { "the dump without its stream", [] { return std::make_unique<DumpBackend>(nullptr); },
            "Standard output cannot be written. Start beluta with its output open, or choose "
            "another output with --output." },
        { "a cause nobody named",
            [] {
                auto log = std::make_shared<RecordingLog>();
                log->failOpen = true;
                return std::make_unique<RecordingBackend>(log);
            },
            "The MIDI output could not be opened. Choose another output with --output; beluta "
            "--help lists them." },
    };
    for (const FailureCase& c : cases) {
        // Each case starts from an empty store and its own factory; the window lives for one turn
        // of the loop, so its output is gone before the next cause is tried.
        commdl = CommonStore {};
        SetMidiMapper(c.make);
        std::vector<ShownBox> boxes;
        FMain w([&](const QString& text, const QString& title, const QString& detail) {
            boxes.push_back({ text, title, detail });
        });
        ASSERT_EQ(boxes.size(), 1u) << c.name;
        EXPECT_EQ(boxes[0].text, QStringLiteral("MIDIデバイスオープンに失敗しました")) << c.name;
        EXPECT_EQ(boxes[0].title, "BELUTA");
        EXPECT_EQ(boxes[0].detail.toStdString(), c.line) << c.name;
    }
    // An open that works leaves no cause behind.
    auto log = std::make_shared<RecordingLog>();
    SetMidiMapper([log] { return std::make_unique<RecordingBackend>(log); });
    FMain working([](const QString&, const QString&, const QString&) {});
    EXPECT_EQ(MidiOutOpenFailureAdvice(), "");
    SetMidiMapper({});
    qunsetenv("JACK_DEFAULT_SERVER");
}

TEST_F(StartupTest, ClosingTheWindowClosesTheOutputOnce)
{
    auto w = makeWindow();
    w->close();
    EXPECT_EQ(log->closes, 1);
}

// The tables as start-up leaves them, at the slots where an off-by-one would show.
struct TableCase {
    const char* slot;
    // A function rather than a value: the cases are built when the tests are registered, before
    // start-up has filled commdl, and the slot is read only when the test runs.
    std::function<QString()> read;
    QString expected;
};

class TablesAfterStartup : public ::testing::TestWithParam<TableCase>
{
protected:
    static void SetUpTestSuite()
    {
        commdl = CommonStore {};
        auto log = std::make_shared<RecordingLog>();
        SetMidiMapper([log] { return std::make_unique<RecordingBackend>(log); });
        // Constructing the window is the whole start-up under test. It is destroyed at once, and
        // the cases read what it left in the global store, so they depend on nothing resetting
        // commdl between them.
        FMain w([](const QString&, const QString&, const QString&) {});
        SetMidiMapper({});
    }
};

TEST_P(TablesAfterStartup, HoldTheirEntriesAndEmptySlots)
{
    EXPECT_EQ(GetParam().read(), GetParam().expected) << GetParam().slot;
}

QString keyCode(int slot)
{
    return QString::number(commdl.KeyCodes[slot]);
}

INSTANTIATE_TEST_SUITE_P(Slots, TablesAfterStartup,
    ::testing::Values(TableCase { "KeyCodes 0 (Z)", [] { return keyCode(0); }, "90" },
        TableCase { "KeyCodes 17 (JIS backslash)", [] { return keyCode(17); }, "226" },
        TableCase { "KeyCodes 35 (P)", [] { return keyCode(35); }, "80" },
        TableCase { "KeyCodes 36 to 40",
            [] { return keyCode(36) + keyCode(37) + keyCode(38) + keyCode(39) + keyCode(40); },
            "00000" },
        TableCase {
            "ProgramNames 0", [] { return commdl.ProgramNames[0]; }, "Acoustic Grand Piano" },
        TableCase { "ProgramNames 81", [] { return commdl.ProgramNames[81]; }, "Lead2(sawtooth" },
        TableCase { "ProgramNames 127", [] { return commdl.ProgramNames[127]; }, "Gunshot" },
        TableCase { "ProgramNames 128 to 256",
            [] {
                QString all;
                for (int i = 128; i <= 256; ++i) {
                    all += commdl.ProgramNames[i];
                }
                return all;
            },
            "" },
        TableCase { "NoteNames of key 13", [] { return commdl.NoteNames[13 % 12]; }, "C#" },
        TableCase { "NoteNames of key 35", [] { return commdl.NoteNames[35 % 12]; }, "B " },
        TableCase { "NoteNames 12", [] { return commdl.NoteNames[12]; }, "" }),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores in a test's name, so "KeyCodes 0
        // (Z)" becomes "KeyCodes_0__Z_".
        std::string name = info.param.slot;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(NameAndKeyTables, FillingThemTwiceLeavesThemAsAfterTheFirstTime)
{
    commdl = CommonStore {};
    SetNameTables();
    const auto programNames = commdl.ProgramNames;
    const auto noteNames = commdl.NoteNames;
    SetNameTables();
    EXPECT_EQ(commdl.ProgramNames, programNames);
    EXPECT_EQ(commdl.NoteNames, noteNames);

    // A second start-up on the same store calls SetKeyCodes again.
    auto log = std::make_shared<RecordingLog>();
    SetMidiMapper([log] { return std::make_unique<RecordingBackend>(log); });
    commdl = CommonStore {};
    FMain first([](const QString&, const QString&, const QString&) {});
    // Copied between the two windows, as the second one writes into the same store.
    const auto keyCodes = commdl.KeyCodes;
    FMain second([](const QString&, const QString&, const QString&) {});
    SetMidiMapper({});
    EXPECT_EQ(commdl.KeyCodes, keyCodes);
    // Slots 0 to 35 hold a code, which leaves 220 zeros; a second filling that appended instead of
    // overwriting would leave fewer.
    EXPECT_EQ(std::count(keyCodes.begin(), keyCodes.end(), 0), 256 - 36);
}

} // namespace
