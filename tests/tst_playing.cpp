/*
 * Drives the real FMain window with synthetic key, mouse, touch and wheel events and checks what
 * comes out: the MIDI messages recorded by a fake backend, the key colours, the label texts and
 * the shared commdl store. PlayingTest builds a fresh window around a shared RecordingLog, and its
 * helpers send input to the native window, so Qt's own routing decides which control receives it.
 * Parameterised fixtures derive from it and run one body over a table of cases. Since sendEvent
 * and the QTest calls deliver synchronously, a test can act and then read the log at once. At the
 * default octave 5, key index n sounds note 60 + n.
 */
#include "instrument/commdl.h"
#include "midi/midi_mapper.h"
#include "midi/recording_backend.h"
#include "ui/colour_button.h"
#include "ui/fmain.h"
#include "ui/opaque_label.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <gtest/gtest.h>

using namespace beluta;

namespace
{

using Messages = std::vector<std::uint32_t>;

// Packs a Note-On as one integer, status in the low byte, then note, then velocity: On(60) is 0x90
// + 60 * 256 + 127 * 65536 = 0x7F3C90. Nothing is masked, so a note or velocity above 255 would
// spill into the next byte.
constexpr std::uint32_t On(int note, int velocity = 127)
{
    return 0x90u + static_cast<std::uint32_t>(note) * 256u
        + static_cast<std::uint32_t>(velocity) * 65536u;
}
// The velocity byte stays zero, so Off(60) is 0x3C80. Comparisons in the tests are exact, which
// makes that zero part of what is expected.
constexpr std::uint32_t Off(int note)
{
    return 0x80u + static_cast<std::uint32_t>(note) * 256u;
}
// A program change has a single data byte, so the third byte stays zero: ProgramChange(40) is
// 0x28C0. Callers clamp the program to 127 themselves.
constexpr std::uint32_t ProgramChange(int program)
{
    return 0xC0u + static_cast<std::uint32_t>(program) * 256u;
}

// XKB keycodes of the keys the tests press.
constexpr quint32 ScanZ = 52, ScanS = 39, ScanX = 53, ScanC = 54;

// Counts key events that reach a control after the window's handlers have seen them.
class KeySpy : public QObject
{
public:
    // An event filter sees the event before the control it is installed on. Returning false passes
    // the event on, so spying does not change how the control behaves.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            pressedKeys.push_back(static_cast<QKeyEvent*>(event)->key());
        }
        return false;
    }
    std::vector<int> pressedKeys;
};

// GoogleTest creates a new fixture object for each test, so the log and the window are never
// shared. The commdl store and the mapper factory are global and outlive a test, which is why
// SetUp and TearDown have to reset them.
class PlayingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The store is reset before the window is built, so octave, velocity and held slots left
        // by an earlier test cannot leak into this one.
        commdl = CommonStore {};
        // The factory has to be in place before FMain exists, so that the window gets a
        // RecordingBackend and not a real MIDI output. The lambda holds its own shared_ptr to the
        // log, so backends it makes write into the same log that the test reads.
        SetMidiMapper([log = log] { return std::make_unique<RecordingBackend>(log); });
        window = std::make_unique<FMain>([](const QString&, const QString&) {});
        window->show();
        // The helpers send events through windowHandle(), so the native window must exist and be
        // on screen first. A failed assertion here makes GoogleTest skip the test body, while
        // TearDown still runs.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Drops whatever was sent while the window came up, so the tests can compare the whole log
        // with exactly the messages they caused.
        log->messages.clear();
    }
    void TearDown() override
    {
        // The window goes first, while the log is still alive to take anything sent during
        // destruction; after that the global factory is emptied.
        window.reset();
        SetMidiMapper({});
    }

    // Delivers a key event as the platform does: to the native window, with its scan code.
    void sendKey(QEvent::Type type, quint32 scanCode, int key, Qt::KeyboardModifiers modifiers = {},
        bool autoRepeat = false)
    {
        // The scan code goes in as the native code and the text stays empty. Keeping scan code and
        // Qt key separate lets a test make them disagree, as a different keyboard layout would.
        QKeyEvent event(type, key, modifiers, scanCode, 0, 0, QString(), autoRepeat);
        QCoreApplication::sendEvent(window->windowHandle(), &event);
    }
    void keyDown(quint32 scanCode, int key, Qt::KeyboardModifiers modifiers = {})
    {
        sendKey(QEvent::KeyPress, scanCode, key, modifiers);
    }
    void keyUp(quint32 scanCode, int key, Qt::KeyboardModifiers modifiers = {})
    {
        sendKey(QEvent::KeyRelease, scanCode, key, modifiers);
    }

    // Keys are found by object name, for example Command1(12) for index 12. The result is null if
    // no such child exists, and colour() dereferences it directly.
    ColourButton* key(int index)
    {
        return window->findChild<ColourButton*>(QStringLiteral("Command1(%1)").arg(index));
    }
    Rgb colour(int index) { return key(index)->backColour(); }
    QScrollBar* bar(const char* name) { return window->findChild<QScrollBar*>(name); }
    QString caption(const char* name) { return window->findChild<QLabel*>(name)->text(); }

    // A point of the key's face that no other key covers: black keys are on top, and a white
    // key shows along its lower edge between its neighbours.
    QPoint visiblePoint(int index)
    {
        // Black keys are 57 pixels high with their top at 200. Height alone would not identify
        // them, because the shorter white keys are also 57 high, with their top at 224. White keys
        // end at y = 280 and black keys at 256, so bottom - 5 = 275 lies below every black key.
        // For key 0 the point is (40, 275).
        const QRect r = key(index)->geometry();
        const bool black = r.height() == 57 && r.top() == 200;
        return black ? r.center() : QPoint(r.center().x(), r.bottom() - 5);
    }
    void mouseDown(int index, Qt::MouseButton button = Qt::LeftButton)
    {
        const QPoint at = visiblePoint(index);
        // Checks that the point really belongs to the wanted key before pressing. A fatal
        // assertion inside a helper returns from the helper only, so the test itself carries on
        // without the press.
        ASSERT_EQ(window->childAt(at), key(index));
        QTest::mousePress(window->windowHandle(), button, {}, at);
    }
    void mouseUp(int index, Qt::MouseButton button = Qt::LeftButton)
    {
        // The point names where the pointer is, not which key gets the release: Qt sends the
        // release to the widget that took the press.
        QTest::mouseRelease(window->windowHandle(), button, {}, visiblePoint(index));
    }
    void mouseClickKey(int index)
    {
        mouseDown(index);
        mouseUp(index);
    }

    // Declared before the window and so destroyed after it, because members are destroyed in
    // reverse order.
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::unique_ptr<FMain> window;
};

// ---- Note engine and banner ----

TEST_F(PlayingTest, BannerShowsOneNameAfterOneNoteFifteenAfterFifteenAndDropsTheOldest)
{
    // Each name takes two characters, padded with a space when there is no sharp, so the banner's
    // length is twice the number of notes shown.
    mouseClickKey(0);
    EXPECT_EQ(caption("MData"), "C ");
    for (int i = 1; i < 15; ++i) {
        mouseClickKey(i);
    }
    EXPECT_EQ(caption("MData"), "C C#D D#E F F#G G#A A#B C C#D ");
    // The sixteenth note pushes out the oldest name: the leading "C " disappears and "D#" joins at
    // the end, which keeps the text at 30 characters.
    mouseClickKey(15);
    EXPECT_EQ(caption("MData"), "C#D D#E F F#G G#A A#B C C#D D#");
    // Sixteen notes have been played, yet slot 15 is empty, so the history keeps no more than the
    // fifteen names shown.
    EXPECT_TRUE(commdl.NoteHistory[15].isEmpty());
    // Sixteen clicks give sixteen Note-On and Note-Off pairs, and the last pair is key 15 at
    // octave 5: 60 + 15 = 75.
    ASSERT_EQ(log->messages.size(), 32u);
    EXPECT_EQ(log->messages[30], On(75));
    EXPECT_EQ(log->messages[31], Off(75));
}

// S is key index 1, a C#. The name joins the banner on the press; the second check in each round
// shows that the release neither adds nor removes one.
TEST_F(PlayingTest, SameKeyThreeTimesAddsItsNameThreeTimesAndReleasesLeaveTheBanner)
{
    for (int i = 0; i < 3; ++i) {
        keyDown(ScanS, Qt::Key_S);
        EXPECT_EQ(caption("MData"), QString("C#").repeated(i + 1));
        keyUp(ScanS, Qt::Key_S);
        EXPECT_EQ(caption("MData"), QString("C#").repeated(i + 1));
    }
}

// The note is octave * 12 + key index, so key 12 at octave 5 is 72 and key 24 at octave 2 is 48.
// Both are multiples of 12 and so both read as C.
TEST_F(PlayingTest, NameDependsOnThePitchClassNotTheOctave)
{
    mouseClickKey(12);
    bar("Octs")->setValue(2);
    mouseClickKey(24);
    EXPECT_EQ(caption("MData"), "C C ");
    EXPECT_EQ(log->messages, (Messages { On(72), Off(72), On(48), Off(48) }));
}

// ---- Computer keys ----

TEST_F(PlayingTest, HeldKeySendsOneNoteOnHoweverManyRepeatsAndOneNoteOffOnRelease)
{
    keyDown(ScanZ, Qt::Key_Z);
    for (int i = 0; i < 5; ++i) {
        // X11 sends each repeat as an auto-repeated release followed by a press.
        sendKey(QEvent::KeyRelease, ScanZ, Qt::Key_Z, {}, true);
        sendKey(QEvent::KeyPress, ScanZ, Qt::Key_Z, {}, true);
        // The colour is checked after each simulated repeat. If the auto-repeated release were
        // handled as a real one, the log would also fill with Off and On pairs.
        EXPECT_EQ(colour(0), ColourGreen);
    }
    EXPECT_EQ(log->messages, (Messages { On(60) }));
    keyUp(ScanZ, Qt::Key_Z);
    EXPECT_EQ(log->messages, (Messages { On(60), Off(60) }));
    EXPECT_EQ(colour(0), ColourWhite);
    // A slot is 0 while its key is up and -1 while it is held. The key handlers rely on it to
    // ignore repeats and unmatched releases, so it must return to 0 here.
    EXPECT_EQ(commdl.KeyHeld[0], 0);
}

// This happens when a key goes down in another window and comes up in this one. The slot is still
// 0, so the release must send no Note-Off and leave the colour alone.
TEST_F(PlayingTest, KeyUpWhoseKeyDownWasNotSeenDoesNothing)
{
    keyUp(ScanZ, Qt::Key_Z);
    EXPECT_TRUE(log->messages.empty());
    EXPECT_EQ(colour(0), ColourWhite);
}

// The releases come in another order than the presses: X, Z, C against Z, X, C. The Note-Offs must
// follow the release order, 62, 60, 64, and the two keys still down must keep their held colour
// after X goes up.
TEST_F(PlayingTest, SeveralHeldKeysEachStopOnlyTheirOwnNote)
{
    keyDown(ScanZ, Qt::Key_Z);
    keyDown(ScanX, Qt::Key_X);
    keyDown(ScanC, Qt::Key_C);
    keyUp(ScanX, Qt::Key_X);
    EXPECT_EQ(colour(0), ColourGreen);
    EXPECT_EQ(colour(2), ColourWhite);
    EXPECT_EQ(colour(4), ColourGreen);
    keyUp(ScanZ, Qt::Key_Z);
    keyUp(ScanC, Qt::Key_C);
    EXPECT_EQ(log->messages, (Messages { On(60), On(62), On(64), Off(62), Off(60), Off(64) }));
}

// One row of the keyboard map: what the platform reports and the key index that should sound. A
// scan code of 0 stands for an event without position information, where the Qt key has to decide.
// The name becomes part of the test name, so it may hold only letters and digits.
struct PlayedKey {
    const char* name;
    quint32 scanCode;
    int key;
    Qt::KeyboardModifiers modifiers;
    int keyIndex;
};

class KeyPositionTest : public PlayingTest, public ::testing::WithParamInterface<PlayedKey>
{
};

// The scan code wins over the Qt key. With code 10 and Key_Exclam, the row ShiftOne expects index
// 18 and therefore note 78, and the release must stop the same note.
TEST_P(KeyPositionTest, KeyPlaysByItsPositionWhateverShiftAndTheLayoutSay)
{
    const PlayedKey& k = GetParam();
    keyDown(k.scanCode, k.key, k.modifiers);
    EXPECT_EQ(log->messages, (Messages { On(60 + k.keyIndex) }));
    keyUp(k.scanCode, k.key, k.modifiers);
    EXPECT_EQ(log->messages, (Messages { On(60 + k.keyIndex), Off(60 + k.keyIndex) }));
}

// The two extra keys, codes 97 and 94, share index 17, with or without Shift. The AZERTY row sends
// Key_W from the Z position and still expects index 0. The last two rows have no scan code and are
// resolved from the Qt key alone.
INSTANTIATE_TEST_SUITE_P(Keys, KeyPositionTest,
    ::testing::Values(PlayedKey { "Z", ScanZ, Qt::Key_Z, {}, 0 },
        PlayedKey { "ShiftZ", ScanZ, Qt::Key_Z, Qt::ShiftModifier, 0 },
        PlayedKey { "ShiftOne", 10, Qt::Key_Exclam, Qt::ShiftModifier, 18 },
        PlayedKey { "Comma", 59, Qt::Key_Comma, {}, 12 },
        PlayedKey { "ShiftSemicolon", 47, Qt::Key_Plus, Qt::ShiftModifier, 15 },
        PlayedKey { "Slash", 61, Qt::Key_Slash, {}, 16 },
        PlayedKey { "JisBackslash", 97, Qt::Key_Backslash, {}, 17 },
        PlayedKey { "ShiftJisBackslash", 97, Qt::Key_Underscore, Qt::ShiftModifier, 17 },
        PlayedKey { "IsoLessThan", 94, Qt::Key_Less, {}, 17 },
        PlayedKey { "ShiftIsoLessThan", 94, Qt::Key_Greater, Qt::ShiftModifier, 17 },
        PlayedKey { "AzertyWOnTheZPosition", ScanZ, Qt::Key_W, {}, 0 },
        PlayedKey { "P", 33, Qt::Key_P, {}, 35 },
        PlayedKey { "ZeroWithoutScanCode", 0, Qt::Key_0, {}, 34 },
        PlayedKey { "PeriodWithoutScanCode", 0, Qt::Key_Period, {}, 14 }),
    [](const auto& info) { return std::string(info.param.name); });

struct SilentKey {
    const char* name;
    quint32 scanCode;
    int key;
};

class SilentKeyTest : public PlayingTest, public ::testing::WithParamInterface<SilentKey>
{
};

// Checking the log alone would miss a key that silently marked a slot as held, so all scanned
// slots are checked after the release too.
TEST_P(SilentKeyTest, KeyOutsideTheMapDoesNothingOnPressOrRelease)
{
    const SilentKey& k = GetParam();
    keyDown(k.scanCode, k.key);
    keyUp(k.scanCode, k.key);
    EXPECT_TRUE(log->messages.empty());
    EXPECT_EQ(caption("MData"), "");
    for (int i = 0; i < ScannedSlots; ++i) {
        EXPECT_EQ(commdl.KeyHeld[i], 0) << "slot " << i;
    }
}

// Key_Exclam without a scan code is silent here, although the same Qt key with scan code 10 plays
// index 18: the fallback by Qt key does not cover shifted symbols. The arrow keys must stay silent
// because the scroll bars use them.
INSTANTIATE_TEST_SUITE_P(Keys, SilentKeyTest,
    ::testing::Values(SilentKey { "A", 38, Qt::Key_A }, SilentKey { "F", 41, Qt::Key_F },
        SilentKey { "K", 45, Qt::Key_K }, SilentKey { "Four", 13, Qt::Key_4 },
        SilentKey { "Seven", 16, Qt::Key_7 }, SilentKey { "Space", 65, Qt::Key_Space },
        SilentKey { "Left", 113, Qt::Key_Left }, SilentKey { "Up", 111, Qt::Key_Up },
        SilentKey { "Right", 114, Qt::Key_Right }, SilentKey { "Down", 116, Qt::Key_Down },
        SilentKey { "ShiftedOneWithoutScanCode", 0, Qt::Key_Exclam },
        SilentKey { "NoCodeAtAll", 0, 0 }),
    [](const auto& info) { return std::string(info.param.name); });

// Qt reports a focus widget only for an active window, hence the wait. Space normally clicks a
// focused button, so this checks that a focused piano key neither clicks nor sounds.
TEST_F(PlayingTest, FirstFocusIsTheLowestKeyAndSpaceThereSoundsNothing)
{
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_EQ(QApplication::focusWidget(), key(0));
    keyDown(65, Qt::Key_Space);
    keyUp(65, Qt::Key_Space);
    EXPECT_TRUE(log->messages.empty());
}

TEST_F(PlayingTest, MappedKeyGoesOnToTheFocusedControlAfterTheHandler)
{
    // Focus sits on key 5 while Z plays key 0, so the note comes from the window's keyboard map
    // and not from the focused button. The spy then proves that the event was not swallowed on the
    // way.
    key(5)->setFocus();
    KeySpy spy;
    key(5)->installEventFilter(&spy);
    keyDown(ScanZ, Qt::Key_Z);
    EXPECT_EQ(log->messages, (Messages { On(60) }));
    EXPECT_EQ(spy.pressedKeys, std::vector<int> { Qt::Key_Z });
    keyUp(ScanZ, Qt::Key_Z);
}

// ---- Key buttons and the colour rules ----

enum class Act { KeyDown, KeyUp, MouseDown, MouseUp };

// One action with its expected effect. The sent field holds just a status byte, 0x90 or 0x80, and
// the test fills in the note from the case's key index; an empty value means the step must send
// nothing.
struct Step {
    Act act;
    Rgb colourAfter;
    std::optional<std::uint32_t> sent;
};

// A sequence of steps on one key. The scan code and Qt key serve the computer-key steps, the
// button serves the mouse steps, and both must address the key in keyIndex.
struct ColourCase {
    const char* name;
    int keyIndex;
    quint32 scanCode;
    int qtKey;
    Qt::MouseButton button;
    std::vector<Step> steps;
};

class ColourRuleTest : public PlayingTest, public ::testing::WithParamInterface<ColourCase>
{
};

// The colour rules work from the current colour, not from the key's kind. A press turns black to
// blue and anything else to green; a release turns blue to black and anything else to white. A
// black key that gets one press or release too many therefore ends up white.
TEST_P(ColourRuleTest, KeyColourFollowsTheRulesStepByStep)
{
    const ColourCase& c = GetParam();
    const int note = 60 + c.keyIndex;
    for (std::size_t n = 0; n < c.steps.size(); ++n) {
        const Step& step = c.steps[n];
        // Remembers the log size before the step, so the comparison below covers just what this
        // step sent and a failure points to the right step.
        const std::size_t before = log->messages.size();
        switch (step.act) {
        case Act::KeyDown:
            keyDown(c.scanCode, c.qtKey);
            break;
        case Act::KeyUp:
            keyUp(c.scanCode, c.qtKey);
            break;
        case Act::MouseDown:
            mouseDown(c.keyIndex, c.button);
            break;
        case Act::MouseUp:
            mouseUp(c.keyIndex, c.button);
            break;
        }
        EXPECT_EQ(colour(c.keyIndex), step.colourAfter) << "after step " << n;
        Messages expected;
        if (step.sent) {
            expected.push_back(*step.sent == 0x90u ? On(note) : Off(note));
        }
        EXPECT_EQ(Messages(log->messages.begin() + static_cast<long>(before), log->messages.end()),
            expected)
            << "after step " << n;
    }
    // However presses from mouse and keyboard were mixed, the slot must be free at the end, or the
    // next computer-key press would be taken for a repeat.
    EXPECT_EQ(commdl.KeyHeld[c.keyIndex], 0);
}

constexpr std::uint32_t NoteOnSent = 0x90, NoteOffSent = 0x80;
const auto None = std::nullopt;

// Mouse and computer key share one slot but treat it differently. A computer key on a held slot
// does nothing, and its release does nothing on a free slot. A mouse press still sends another
// Note-On, and its release still sends a Note-Off after the computer key has freed the slot. For
// black key 1 held by S and then clicked, the colours run blue, green, white, and the final key-up
// changes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, ColourRuleTest,
    ::testing::Values(ColourCase { "WhiteByComputerKey", 0, ScanZ, Qt::Key_Z, Qt::LeftButton,
                          { { Act::KeyDown, ColourGreen, NoteOnSent },
                              { Act::KeyUp, ColourWhite, NoteOffSent } } },
        ColourCase { "BlackByComputerKey", 1, ScanS, Qt::Key_S, Qt::LeftButton,
            { { Act::KeyDown, ColourBlue, NoteOnSent },
                { Act::KeyUp, ColourBlack, NoteOffSent } } },
        ColourCase { "WhiteByLeftButton", 0, ScanZ, Qt::Key_Z, Qt::LeftButton,
            { { Act::MouseDown, ColourGreen, NoteOnSent },
                { Act::MouseUp, ColourWhite, NoteOffSent } } },
        ColourCase { "WhiteByRightButton", 0, ScanZ, Qt::Key_Z, Qt::RightButton,
            { { Act::MouseDown, ColourGreen, NoteOnSent },
                { Act::MouseUp, ColourWhite, NoteOffSent } } },
        ColourCase { "BlackByMiddleButton", 1, ScanS, Qt::Key_S, Qt::MiddleButton,
            { { Act::MouseDown, ColourBlue, NoteOnSent },
                { Act::MouseUp, ColourBlack, NoteOffSent } } },
        ColourCase { "WhiteHeldByMouseThenItsComputerKey", 0, ScanZ, Qt::Key_Z, Qt::LeftButton,
            { { Act::MouseDown, ColourGreen, NoteOnSent }, { Act::KeyDown, ColourGreen, None },
                { Act::KeyUp, ColourWhite, NoteOffSent },
                { Act::MouseUp, ColourWhite, NoteOffSent } } },
        ColourCase { "BlackHeldByMouseThenItsComputerKey", 1, ScanS, Qt::Key_S, Qt::LeftButton,
            { { Act::MouseDown, ColourBlue, NoteOnSent }, { Act::KeyDown, ColourBlue, None },
                { Act::KeyUp, ColourBlack, NoteOffSent },
                { Act::MouseUp, ColourWhite, NoteOffSent } } },
        ColourCase { "WhiteHeldByComputerKeyThenMouse", 0, ScanZ, Qt::Key_Z, Qt::LeftButton,
            { { Act::KeyDown, ColourGreen, NoteOnSent },
                { Act::MouseDown, ColourGreen, NoteOnSent },
                { Act::MouseUp, ColourWhite, NoteOffSent }, { Act::KeyUp, ColourWhite, None } } },
        ColourCase { "BlackHeldByComputerKeyThenMouse", 1, ScanS, Qt::Key_S, Qt::LeftButton,
            { { Act::KeyDown, ColourBlue, NoteOnSent }, { Act::MouseDown, ColourGreen, NoteOnSent },
                { Act::MouseUp, ColourWhite, NoteOffSent }, { Act::KeyUp, ColourWhite, None } } }),
    [](const auto& info) { return std::string(info.param.name); });

// Qt keeps sending mouse events to the widget that took the press until the button goes up. The
// release above key 4 thus reaches key 0, which stops 60 and leaves key 4 untouched.
TEST_F(PlayingTest, MouseReleaseGoesToTheKeyThatWasPressed)
{
    mouseDown(0);
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, visiblePoint(4));
    EXPECT_EQ(log->messages, (Messages { On(60), Off(60) }));
    EXPECT_EQ(colour(0), ColourWhite);
    EXPECT_EQ(colour(4), ColourWhite);
}

// Qt delivers the second press to the widget as a double-click event instead of a plain press. The
// key has to treat both alike, or fast repeated clicks would lose every second note.
TEST_F(PlayingTest, DoubleClickPlaysTheKeyTwice)
{
    QTest::mouseDClick(window->windowHandle(), Qt::LeftButton, {}, visiblePoint(7));
    EXPECT_EQ(log->messages, (Messages { On(67), Off(67), On(67), Off(67) }));
    EXPECT_EQ(colour(7), ColourWhite);
}

TEST_F(PlayingTest, KeyButtonsStandWhereTheKeyTableSaysInTheirRestColours)
{
    // Left edges in twips, key index order.
    constexpr int Lefts[36] = { 480, 600, 720, 840, 960, 1200, 1320, 1440, 1560, 1680, 1800, 1920,
        2160, 2280, 2400, 2520, 2640, 2880, 3000, 3120, 3240, 3360, 3480, 3600, 3840, 3960, 4080,
        4200, 4320, 4560, 4680, 4800, 4920, 5040, 5160, 5280 };
    struct Shape {
        int top, height;
        Rgb colour;
    };
    // Three shapes in twips, at 15 twips to a pixel. High and Low both end at 3120 + 1095 = 3360 +
    // 855 = 4215, so the white keys share a lower edge; black keys end at 3855.
    constexpr Shape High { 3120, 1095, ColourWhite }, Low { 3360, 855, ColourWhite },
        Black { 3000, 855, ColourBlack };
    // Indexed by key index modulo 12, starting at C. The tall white shape belongs to C, E, F and
    // B, and the shorter one to D, G and A.
    constexpr Shape ByPitch[12]
        = { High, Black, Low, Black, High, High, Black, Low, Black, Low, Black, High };
    for (int i = 0; i < 36; ++i) {
        ColourButton* k = key(i);
        ASSERT_NE(k, nullptr) << i;
        const Shape& s = ByPitch[i % 12];
        // Twips become pixels by division by 15; key 1, for example, stands at 600 / 15 = 40 and
        // 3000 / 15 = 200, and is 17 by 57. The width is the same for all 36 keys.
        EXPECT_EQ(k->geometry(), QRect(Lefts[i] / 15, s.top / 15, 17, s.height / 15)) << i;
        EXPECT_EQ(k->backColour(), s.colour) << i;
        EXPECT_EQ(k->index(), i);
        EXPECT_TRUE(k->text().isEmpty());
        // With TabFocus a click does not move the keyboard focus, so playing with the mouse leaves
        // the focus on, say, a scroll bar.
        EXPECT_EQ(k->focusPolicy(), Qt::TabFocus);
    }
}

TEST_F(PlayingTest, KeysAreStackedBlackAboveTheWhiteKeysTheyOverlap)
{
    constexpr int FromTop[36] = { 34, 32, 30, 27, 25, 22, 20, 18, 15, 13, 35, 33, 31, 29, 28, 26,
        24, 23, 21, 19, 17, 16, 14, 12, 10, 8, 6, 3, 1, 11, 9, 7, 5, 4, 2, 0 };
    std::vector<int> stacked;
    const QObjectList& children = window->children();
    // Qt paints later children above earlier ones, so walking the list backwards visits the
    // topmost key first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        // The cast alone is not enough, because the play toggle is a ColourButton as well; the
        // name prefix keeps just the piano keys.
        if (auto* k = qobject_cast<ColourButton*>(*it);
            k && k->objectName().startsWith("Command1(")) {
            stacked.push_back(k->index());
        }
    }
    EXPECT_EQ(stacked, std::vector<int>(std::begin(FromTop), std::end(FromTop)));
    // Where C# overlaps C and D, and where D# overlaps C#, the upper key takes the press.
    EXPECT_EQ(window->childAt(QPoint(610 / 15, 3400 / 15)), key(1));
    // Pixel (56, 226) is the last column of key 1, which spans 40 to 56, and the first column of
    // key 3. The upper one, key 3, must win.
    EXPECT_EQ(window->childAt(QPoint(845 / 15, 3400 / 15)), key(3));
    // Pixel (48, 266) is below the black keys and lies in both key 0 and key 2, which overlap by
    // one column; key 2 is stacked higher.
    EXPECT_EQ(window->childAt(QPoint(730 / 15, 4000 / 15)), key(2));
}

// ---- Touch ----

class TouchTest : public PlayingTest
{
protected:
    // The returned sequence sends its points when it is destroyed, at the end of the full
    // statement. One chained statement is therefore one touch event, with all its fingers reported
    // together.
    QTest::QTouchEventSequence touch() { return QTest::touchEvent(window->windowHandle(), screen); }
    // One simulated touch device serves all tests of this fixture, while the window behind it
    // changes from test to test.
    static inline QPointingDevice* screen = QTest::createTouchDevice();
};

TEST_F(TouchTest, EachFingerPlaysTheKeyUnderItAndLiftingItReleasesThatKey)
{
    touch().press(0, visiblePoint(0), window->windowHandle());
    EXPECT_EQ(log->messages, (Messages { On(60) }));
    EXPECT_EQ(colour(0), ColourGreen);
    // Fingers that are already down are listed as stationary, so the event describes the whole
    // hand and the new press does not look like a replacement of the earlier ones.
    touch().stationary(0).press(1, visiblePoint(4), window->windowHandle());
    touch().stationary(0).stationary(1).press(2, visiblePoint(6), window->windowHandle());
    EXPECT_EQ(log->messages, (Messages { On(60), On(64), On(66) }));
    EXPECT_EQ(colour(6), ColourBlue);
    touch().stationary(0).release(1, visiblePoint(4), window->windowHandle()).stationary(2);
    EXPECT_EQ(log->messages.back(), Off(64));
    EXPECT_EQ(colour(4), ColourWhite);
    EXPECT_EQ(colour(0), ColourGreen) << "the other fingers still hold their keys";
    // Two fingers lift in the same event. Each must stop its own note, 60 and 66, in the order in
    // which the points are listed.
    touch()
        .release(0, visiblePoint(0), window->windowHandle())
        .release(2, visiblePoint(6), window->windowHandle());
    EXPECT_EQ(log->messages, (Messages { On(60), On(64), On(66), Off(64), Off(60), Off(66) }));
    EXPECT_EQ(colour(0), ColourWhite);
    EXPECT_EQ(colour(6), ColourBlack);
    for (int i = 0; i < ScannedSlots; ++i) {
        EXPECT_EQ(commdl.KeyHeld[i], 0) << "slot " << i;
    }
}

// The key that took the touch press keeps the finger. Sliding over keys 9 and 11 starts nothing
// there, and lifting above key 11 stops note 67, the one that was started.
TEST_F(TouchTest, AFingerThatSlidesOffItsKeyKeepsItUntilLifted)
{
    touch().press(0, visiblePoint(7), window->windowHandle());
    touch().move(0, visiblePoint(9), window->windowHandle());
    touch().move(0, visiblePoint(11), window->windowHandle());
    EXPECT_EQ(log->messages, (Messages { On(67) }));
    EXPECT_EQ(colour(9), ColourWhite);
    touch().release(0, visiblePoint(11), window->windowHandle());
    EXPECT_EQ(log->messages, (Messages { On(67), Off(67) }));
    EXPECT_EQ(colour(7), ColourWhite);
    EXPECT_EQ(colour(11), ColourWhite);
}

// ---- Screen readers ----

QString AccessibleText(QObject* control, QAccessible::Text which = QAccessible::Name)
{
    // Falls back to a marker text when the control has no accessible interface, so a failed name
    // comparison shows the cause instead of crashing on a null pointer.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(control);
    return accessible != nullptr ? accessible->text(which) : QStringLiteral("(no interface)");
}

// The spoken octave is the bar's value plus index / 12, and the letter comes from index % 12. With
// the bar at 2, key 22 gives 2 + 1 = 3 and pitch 10, hence A#3. The names must be renewed whenever
// the octave bar moves.
TEST_F(PlayingTest, KeysAreNamedByNoteAndOctaveAndFollowTheOctaveBar)
{
    const std::pair<int, const char*> atFive[]
        = { { 0, "C5" }, { 1, "C#5" }, { 11, "B5" }, { 12, "C6" }, { 17, "F6" }, { 35, "B7" } };
    for (auto [index, name] : atFive) {
        EXPECT_EQ(AccessibleText(key(index)), QString::fromLatin1(name)) << index;
    }
    bar("Octs")->setValue(2);
    EXPECT_EQ(AccessibleText(key(0)), "C2");
    EXPECT_EQ(AccessibleText(key(22)), "A#3");
    EXPECT_EQ(AccessibleText(key(35)), "B4");
}

TEST_F(PlayingTest, BarsAreNamedByTheirCaptionsAndGiveTheirValues)
{
    const std::pair<const char*, QString> names[] = { { "HScroll1", QStringLiteral("Volume") },
        { "Prgchg", QStringLiteral("楽器の種類") }, { "Octs", QStringLiteral("音の高さ") } };
    for (const auto& [control, name] : names) {
        EXPECT_EQ(AccessibleText(bar(control)), name) << control;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(bar(control));
        ASSERT_NE(accessible, nullptr);
        ASSERT_NE(accessible->valueInterface(), nullptr) << control;
        EXPECT_EQ(accessible->valueInterface()->currentValue().toInt(), bar(control)->value());
    }
    // The bar reports the plain number through its value interface, while the instrument's name is
    // available as the description of the PrgName label.
    bar("Prgchg")->setValue(40);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(bar("Prgchg"))
                  ->valueInterface()
                  ->currentValue()
                  .toInt(),
        40);
    EXPECT_EQ(AccessibleText(window->findChild<QLabel*>("PrgName"), QAccessible::Description),
        " 40:Violin");
}

// A label normally takes its accessible name from its text, which would leave the empty banner
// nameless. Here the name is a fixed caption and the changing text goes into the description,
// which is checked for the octave label and the banner.
TEST_F(PlayingTest, EveryLabelHasAnAccessibleNameEvenTheEmptyBanner)
{
    for (QLabel* label : window->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        EXPECT_FALSE(AccessibleText(label).isEmpty()) << label->objectName().toStdString();
    }
    EXPECT_EQ(AccessibleText(window->findChild<QLabel*>("Octv")), QStringLiteral("音の高さ"));
    EXPECT_EQ(AccessibleText(window->findChild<QLabel*>("Octv"), QAccessible::Description), " 5");
    mouseClickKey(0);
    EXPECT_EQ(AccessibleText(window->findChild<QLabel*>("MData"), QAccessible::Description), "C ");
}

// ---- Sound controls ----

TEST_F(PlayingTest, ScrollBarsStartWithTheirRangesAndPositions)
{
    struct Expected {
        const char* name;
        int maximum, pageStep, value;
        QRect geometry;
    };
    const Expected bars[] = { { "HScroll1", 255, 10, 255, QRect(64, 176, 281, 9) },
        { "Octs", 7, 1, 5, QRect(288, 144, 97, 9) },
        { "Prgchg", 255, 10, 0, QRect(288, 96, 97, 9) } };
    for (const Expected& e : bars) {
        QScrollBar* b = bar(e.name);
        ASSERT_NE(b, nullptr) << e.name;
        EXPECT_EQ(b->orientation(), Qt::Horizontal);
        EXPECT_EQ(b->minimum(), 0);
        EXPECT_EQ(b->maximum(), e.maximum) << e.name;
        EXPECT_EQ(b->singleStep(), 1);
        EXPECT_EQ(b->pageStep(), e.pageStep) << e.name;
        EXPECT_EQ(b->value(), e.value) << e.name;
        EXPECT_EQ(b->geometry(), e.geometry) << e.name;
        // Without tracking, a drag reports its value on release and not on the way; the dragging
        // test below depends on this.
        EXPECT_FALSE(b->hasTracking());
    }
}

TEST_F(PlayingTest, VelocityFollowsTheBarFromItsFirstStepAndTheBarsZeroStillSendsNoteOn)
{
    // The first click comes before the bar is touched, because bar and store start out different.
    // The first step then takes the bar from 255 to 254, and the store follows that number, not
    // its own 127.
    mouseClickKey(0);
    EXPECT_EQ(log->messages.front(), On(60, 127)) << "the bar shows 255, the store holds 127";
    bar("HScroll1")->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(commdl.Velocity, 254);
    bar("HScroll1")->setValue(100);
    EXPECT_EQ(commdl.Velocity, 100);
    log->messages.clear();
    mouseClickKey(0);
    // MIDI receivers read a Note-On with velocity 0 as a Note-Off, yet the message must still go
    // out as a Note-On, followed by its normal Note-Off. The banner counts the note as well, which
    // makes three names.
    bar("HScroll1")->setValue(0);
    mouseClickKey(0);
    EXPECT_EQ(log->messages, (Messages { On(60, 100), Off(60), On(60, 0), Off(60) }));
    EXPECT_EQ(caption("MData"), "C C C ");
}

// The store keeps the bar's raw number and the limit is applied when the message is sent: 200 and
// 255 both leave as 127, while commdl still reads 200 and 255.
TEST_F(PlayingTest, VelocityAboveOneTwentySevenGoesOutAtTheSevenBitLimit)
{
    bar("HScroll1")->setValue(200);
    EXPECT_EQ(commdl.Velocity, 200);
    mouseClickKey(0);
    bar("HScroll1")->setValue(255);
    EXPECT_EQ(commdl.Velocity, 255);
    mouseClickKey(0);
    EXPECT_EQ(log->messages, (Messages { On(60, 127), Off(60), On(60, 127), Off(60) }));
}

TEST_F(PlayingTest, OctaveChangeWithNoKeyHeldChangesTheLabelAndSendsNothing)
{
    // Triggering the action moves the bar by its single step and reports the new value at once, as
    // a click on its arrow would.
    bar("Octs")->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(commdl.Octave, 6);
    EXPECT_EQ(caption("Octv"), " 6");
    EXPECT_TRUE(log->messages.empty());
}

// Tests both ends of octave * 12 + index: 0 * 12 + 0 = 0 and 7 * 12 + 35 = 119. No combination of
// bar and key leaves the MIDI note range of 0 to 127.
TEST_F(PlayingTest, NotesRunFromZeroAtOctaveZeroToOneNineteenAtOctaveSeven)
{
    bar("Octs")->setValue(0);
    mouseClickKey(0);
    bar("Octs")->setValue(7);
    mouseClickKey(35);
    EXPECT_EQ(caption("Octv"), " 7");
    EXPECT_EQ(log->messages, (Messages { On(0), Off(0), On(119), Off(119) }));
}

// The held colour differs between white and black keys, and it is the colour that must remain
// after the octave change.
struct OctaveCase {
    const char* name;
    int keyIndex;
    quint32 scanCode;
    int qtKey;
    Rgb heldColour;
};

class OctaveHeldTest : public PlayingTest, public ::testing::WithParamInterface<OctaveCase>
{
};

// For the black key, S sends On(61) and turns it blue. The step to octave 6 must send Off(61), not
// Off(73), since 61 is the note that is sounding. The slot is freed but the blue stays, and so the
// next press follows the rule for a blue key and gives green, then white on release.
TEST_P(OctaveHeldTest, OctaveChangeReleasesTheHeldKeyAtTheOldOctaveAndLeavesItsColour)
{
    const OctaveCase& c = GetParam();
    keyDown(c.scanCode, c.qtKey);
    bar("Octs")->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    EXPECT_EQ(log->messages, (Messages { On(60 + c.keyIndex), Off(60 + c.keyIndex) }));
    EXPECT_EQ(commdl.KeyHeld[c.keyIndex], 0);
    EXPECT_EQ(colour(c.keyIndex), c.heldColour);
    keyUp(c.scanCode, c.qtKey);
    EXPECT_EQ(log->messages.size(), 2u) << "the key-up finds no held slot";
    EXPECT_EQ(colour(c.keyIndex), c.heldColour);

    // Pressed again at the new octave: the colour rules read green, not black.
    keyDown(c.scanCode, c.qtKey);
    EXPECT_EQ(colour(c.keyIndex), ColourGreen);
    keyUp(c.scanCode, c.qtKey);
    EXPECT_EQ(colour(c.keyIndex), ColourWhite);
    EXPECT_EQ(log->messages.back(), Off(72 + c.keyIndex));
}

INSTANTIATE_TEST_SUITE_P(Keys, OctaveHeldTest,
    ::testing::Values(OctaveCase { "White", 0, ScanZ, Qt::Key_Z, ColourGreen },
        OctaveCase { "Black", 1, ScanS, Qt::Key_S, ColourBlue }),
    [](const auto& info) { return std::string(info.param.name); });

// An octave change releases just the held key with the lowest index, here Z at index 0. X keeps
// its slot at -1, and its later release must stop the note it started, 62, and not 50, which key 2
// would play at octave 4.
TEST_F(PlayingTest, OctaveChangeWithTwoKeysHeldReleasesTheLowerAndTheOtherStopsItsOwnNote)
{
    keyDown(ScanX, Qt::Key_X);
    keyDown(ScanZ, Qt::Key_Z);
    bar("Octs")->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(commdl.KeyHeld[0], 0);
    EXPECT_EQ(commdl.KeyHeld[2], -1);
    keyUp(ScanX, Qt::Key_X);
    EXPECT_EQ(log->messages, (Messages { On(62), On(60), Off(60), Off(62) }));
    EXPECT_EQ(colour(2), ColourWhite);
    keyUp(ScanZ, Qt::Key_Z);
    EXPECT_EQ(log->messages.size(), 4u);
}

// The expected label starts with a space before the number, and the message is given in full,
// because it stops following the program number above 127.
struct InstrumentCase {
    int program;
    const char* label;
    std::uint32_t sent;
};

class InstrumentBarTest : public PlayingTest, public ::testing::WithParamInterface<InstrumentCase>
{
};

// The store and the label take the bar's number unchanged, and only the message is limited.
// Program 200 shows " 200:" without a name and goes out as 127.
TEST_P(InstrumentBarTest, InstrumentBarWritesNumberAndNameAndSendsTheProgram)
{
    const InstrumentCase& c = GetParam();
    bar("Prgchg")->setValue(c.program);
    EXPECT_EQ(commdl.ProgramNo, c.program);
    EXPECT_EQ(caption("PrgName"), QString::fromLatin1(c.label));
    EXPECT_EQ(log->messages, (Messages { c.sent }));
}

// The port limits data bytes to 7 bits, so programs above 127 go out as 127.
INSTANTIATE_TEST_SUITE_P(Programs, InstrumentBarTest,
    ::testing::Values(InstrumentCase { 1, " 1:Bright Acoustic Piano", ProgramChange(1) },
        InstrumentCase { 10, " 10:Music Box", ProgramChange(10) },
        InstrumentCase { 127, " 127:Gunshot", ProgramChange(127) },
        InstrumentCase { 128, " 128:", ProgramChange(127) },
        InstrumentCase { 200, " 200:", ProgramChange(127) },
        InstrumentCase { 255, " 255:", ProgramChange(127) }));

// Moving away first is necessary: the bar starts at 0, and setting a scroll bar to the value it
// already has reports no change. The page step of 10 accounts for the message in between.
TEST_F(PlayingTest, InstrumentBarBackToZeroShowsTheFirstName)
{
    bar("Prgchg")->triggerAction(QAbstractSlider::SliderPageStepAdd);
    bar("Prgchg")->triggerAction(QAbstractSlider::SliderPageStepSub);
    EXPECT_EQ(caption("PrgName"), " 0:Acoustic Grand Piano");
    EXPECT_EQ(log->messages, (Messages { ProgramChange(10), ProgramChange(0) }));
}

TEST_F(PlayingTest, DraggingTheThumbChangesNothingUntilItIsReleased)
{
    QScrollBar* b = bar("Prgchg");
    // QScrollBar does not expose the rectangle of its thumb, so the style option is filled in by
    // hand from the bar's state and the style is asked where it draws the thumb.
    QStyleOptionSlider option;
    option.initFrom(b);
    option.orientation = Qt::Horizontal;
    option.state |= QStyle::State_Horizontal;
    option.minimum = b->minimum();
    option.maximum = b->maximum();
    option.sliderPosition = option.sliderValue = b->value();
    option.singleStep = b->singleStep();
    option.pageStep = b->pageStep();
    option.subControls = QStyle::SC_All;
    const QRect thumb
        = b->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, b);
    ASSERT_TRUE(thumb.isValid());

    const QPoint start = thumb.center();
    QTest::mousePress(b, Qt::LeftButton, {}, start);
    // The moves carry the left button as held, since a drag is recognised by that state. While
    // they run, sliderPosition changes but value does not, so nothing may be sent.
    for (int dx = 5; dx <= 30; dx += 5) {
        QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(dx, 0)),
            QPointF(b->mapToGlobal(start + QPoint(dx, 0))), Qt::NoButton, Qt::LeftButton, {});
        QCoreApplication::sendEvent(b, &move);
    }
    EXPECT_GT(b->sliderPosition(), 0);
    EXPECT_TRUE(log->messages.empty()) << "no change while dragging";
    QTest::mouseRelease(b, Qt::LeftButton, {}, start + QPoint(30, 0));
    // The release turns the whole drag into a single value change and hence a single program
    // change. The final value depends on the style's geometry, so it is read from the bar and
    // limited to 127.
    ASSERT_EQ(log->messages.size(), 1u);
    EXPECT_EQ(log->messages[0], ProgramChange(std::min(b->value(), 127)));
    EXPECT_EQ(commdl.ProgramNo, b->value());
}

// An empty sent list is a real expectation: moving the octave or velocity bar with no key held
// must not produce a message.
struct BarKeyCase {
    const char* name;
    const char* bar;
    quint32 scanCode;
    int key;
    int valueAfter;
    Messages sent;
};

class BarKeyTest : public PlayingTest, public ::testing::WithParamInterface<BarKeyCase>
{
};

TEST_P(BarKeyTest, ArrowKeyOnAFocusedBarStepsTheWayItPoints)
{
    const BarKeyCase& c = GetParam();
    // Key events go to the native window and from there to the focused control, so the arrow would
    // miss the bar without this focus.
    bar(c.bar)->setFocus();
    ASSERT_TRUE(bar(c.bar)->hasFocus());
    keyDown(c.scanCode, c.key);
    keyUp(c.scanCode, c.key);
    EXPECT_EQ(bar(c.bar)->value(), c.valueAfter);
    EXPECT_EQ(log->messages, c.sent);
}

constexpr quint32 ScanLeft = 113, ScanRight = 114;

// The two rows at the end of a range expect the value to stay put and nothing to be sent, because
// a bar that cannot move reports no change.
INSTANTIATE_TEST_SUITE_P(Bars, BarKeyTest,
    ::testing::Values(BarKeyCase { "InstrumentRight", "Prgchg", ScanRight, Qt::Key_Right, 1,
                          { ProgramChange(1) } },
        BarKeyCase { "InstrumentLeftAtZero", "Prgchg", ScanLeft, Qt::Key_Left, 0, {} },
        BarKeyCase { "OctaveRight", "Octs", ScanRight, Qt::Key_Right, 6, {} },
        BarKeyCase { "OctaveLeft", "Octs", ScanLeft, Qt::Key_Left, 4, {} },
        BarKeyCase { "VelocityLeft", "HScroll1", ScanLeft, Qt::Key_Left, 254, {} },
        BarKeyCase { "VelocityRightAtTheTop", "HScroll1", ScanRight, Qt::Key_Right, 255, {} }),
    [](const auto& info) { return std::string(info.param.name); });

// Angles are in eighths of a degree, the unit of QWheelEvent, where 120 is one notch of an
// ordinary wheel. The notches field counts events, so a row can also send partial notches.
struct WheelCase {
    const char* name;
    QPoint angle;
    int notches;
    int valueAfter;
};

class BarWheelTest : public PlayingTest, public ::testing::WithParamInterface<WheelCase>
{
};

TEST_P(BarWheelTest, EachWheelNotchOnTheInstrumentBarIsOneStepAndOneProgramChange)
{
    const WheelCase& c = GetParam();
    QScrollBar* b = bar("Prgchg");
    // Starting at 100 leaves room in both directions. Setting it sends a program change of its
    // own, which is why the log is cleared afterwards.
    b->setValue(100);
    log->messages.clear();
    const QPoint at = b->geometry().center();
    for (int i = 0; i < c.notches; ++i) {
        QWheelEvent wheel(QPointF(at), QPointF(window->mapToGlobal(at)), QPoint(), c.angle,
            Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window->windowHandle(), &wheel);
    }
    EXPECT_EQ(b->value(), c.valueAfter);
    Messages expected;
    // Builds one message for each value passed on the way. From 100 to 98 that is program 99 and
    // then 98, so a jump straight to the end value would fail.
    for (int v = 100; v != c.valueAfter;) {
        v += c.valueAfter > 100 ? 1 : -1;
        expected.push_back(ProgramChange(std::min(v, 127)));
    }
    EXPECT_EQ(log->messages, expected);
}

// Half notches are collected until they make a whole one: three times 60 is 180, which gives one
// step and leaves 60 over. A tilt to the right arrives as a negative x angle and must still
// increase the value.
INSTANTIATE_TEST_SUITE_P(Notches, BarWheelTest,
    ::testing::Values(WheelCase { "OneUp", { 0, 120 }, 1, 101 },
        WheelCase { "TwoDown", { 0, -120 }, 2, 98 },
        WheelCase { "HalfNotchesAddUp", { 0, 60 }, 3, 101 },
        WheelCase { "TiltRight", { -120, 0 }, 1, 101 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlayingTest, RightClickOnABarOpensNoMenuAndLeavesTheHeldNoteSounding)
{
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    keyDown(ScanZ, Qt::Key_Z);
    // A menu would run its own event loop until closed: close any that opens, and note it.
    bool menuOpened = false;
    // If a menu did open, the mouse call below would not return until it closed. The timer keeps
    // firing inside the menu's own event loop, so the test fails on the flag instead of hanging.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            menuOpened = true;
            popup->close();
        }
    });
    closer.start(10);
    for (const char* name : { "HScroll1", "Octs", "Prgchg" }) {
        const QPoint at = bar(name)->geometry().center();
        QTest::mousePress(window->windowHandle(), Qt::RightButton, {}, at);
        QTest::mouseRelease(window->windowHandle(), Qt::RightButton, {}, at);
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(menuOpened);
    // A lone Note-On and a slot still at -1 show that the right clicks did not release the key
    // held on the keyboard.
    EXPECT_EQ(log->messages, (Messages { On(60) }));
    EXPECT_EQ(commdl.KeyHeld[0], -1);
    keyUp(ScanZ, Qt::Key_Z);
}

// The darkest pixel of a widget as it renders, as a grey level.
int DarkestGrey(QWidget& widget)
{
    const QImage image = widget.grab().toImage();
    int darkest = 255;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            darkest = std::min(darkest, qGray(image.pixel(x, y)));
        }
    }
    return darkest;
}

TEST_F(PlayingTest, BarsDrawTheirArrowsInTheToolkitsColoursNotTheWindowsPalette)
{
    for (const char* name : { "HScroll1", "Octs", "Prgchg" }) {
        QScrollBar* b = bar(name);
        // The reference bar has no parent, so it cannot inherit the window's palette. It gets the
        // same range, value and size, since a different thumb or arrow layout could change the
        // darkest pixel.
        QScrollBar plain(Qt::Horizontal);
        plain.setRange(b->minimum(), b->maximum());
        plain.setValue(b->value());
        plain.resize(b->size());
        EXPECT_EQ(DarkestGrey(*b), DarkestGrey(plain)) << name;
        EXPECT_EQ(b->palette().color(QPalette::ButtonText),
            QApplication::palette(b).color(QPalette::ButtonText))
            << name;
    }
}

TEST_F(PlayingTest, PlayToggleSilencesTheComputerKeyboardAndTheSecondClickRestoresIt)
{
    // The toggle is hidden from the start, but click() works on a hidden button, so the test can
    // still operate it.
    auto* play = window->findChild<ColourButton*>("Command5");
    ASSERT_NE(play, nullptr);
    EXPECT_TRUE(play->isHidden());
    EXPECT_EQ(play->backColour(), 0x404040u);
    EXPECT_EQ(play->text(), QStringLiteral("えんそう中"));

    play->click();
    EXPECT_EQ(play->text(), QStringLiteral("えんそうしてない"));
    keyDown(ScanZ, Qt::Key_Z);
    keyUp(ScanZ, Qt::Key_Z);
    EXPECT_TRUE(log->messages.empty());
    mouseClickKey(0);
    EXPECT_EQ(log->messages, (Messages { On(60), Off(60) })) << "key buttons still play";

    play->click();
    EXPECT_EQ(play->text(), QStringLiteral("えんそう中"));
    keyDown(ScanZ, Qt::Key_Z);
    keyUp(ScanZ, Qt::Key_Z);
    // Two messages from the mouse click and two from the computer key after the second toggle; the
    // key pressed while the toggle was off has added nothing.
    EXPECT_EQ(log->messages.size(), 4u);
}

TEST_F(PlayingTest, NoteCellTurnsRedCyanRedOnThreeClicks)
{
    auto* cell = window->findChild<OpaqueLabel*>("Mdat(0)");
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->backColour(), 0x8080FFu);
    EXPECT_EQ(cell->text(), QStringLiteral("ド"));
    EXPECT_EQ(cell->geometry(), QRect(408, 72, 17, 17));
    const Rgb expected[] = { ColourRed, ColourCyan, ColourRed };
    // The resting colour is neither red nor cyan. The first click gives red, and further clicks
    // alternate between the two, so three clicks end on red with the flag at -1.
    for (Rgb c : expected) {
        QTest::mouseClick(cell, Qt::LeftButton);
        EXPECT_EQ(cell->backColour(), c);
    }
    EXPECT_EQ(commdl.MdatFlag, -1);
    QTest::mouseClick(cell, Qt::RightButton);
    EXPECT_EQ(cell->backColour(), ColourRed) << "only the left button clicks";
}

// ---- Released when the window can no longer hear the release ----

TEST_F(PlayingTest, LosingTheFocusToAnotherWindowReleasesEveryHeldKey)
{
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // Two keys are held on the keyboard and one by the mouse, because losing the focus has to
    // release both kinds. Press order and index order are the same here, so the expected Note-Offs
    // fit either.
    keyDown(ScanZ, Qt::Key_Z);
    keyDown(ScanS, Qt::Key_S);
    mouseDown(4);

    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));

    EXPECT_EQ(log->messages, (Messages { On(60), On(61), On(64), Off(60), Off(61), Off(64) }));
    EXPECT_EQ(colour(0), ColourWhite);
    EXPECT_EQ(colour(1), ColourBlack);
    EXPECT_EQ(colour(4), ColourWhite);
    for (int i = 0; i < ScannedSlots; ++i) {
        EXPECT_EQ(commdl.KeyHeld[i], 0) << "slot " << i;
    }

    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // The physical key comes up after the program has already released it. The count stays at 6,
    // and the press that follows must sound again, which proves that the slot was not left as
    // held.
    keyUp(ScanZ, Qt::Key_Z);
    EXPECT_EQ(log->messages.size(), 6u);
    keyDown(ScanZ, Qt::Key_Z);
    EXPECT_EQ(log->messages.back(), On(60));
}

enum class ProgramRelease { FocusLoss, PlayToggle };

class ReleasedByTheProgramTest : public PlayingTest,
                                 public ::testing::WithParamInterface<ProgramRelease>
{
};

// The program can release a key while the mouse button is still down, and the real mouse-up
// follows later. The pairing of button and key must be forgotten at the first release, or the
// second would send Off(61) again.
TEST_P(ReleasedByTheProgramTest, MouseUpOfAKeyTheProgramAlreadyReleasedSendsNothingMore)
{
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    mouseDown(1);
    QWidget other;
    switch (GetParam()) {
    case ProgramRelease::FocusLoss:
        other.show();
        other.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
        // The window is made active again so that the mouse-up below arrives in the same state as
        // in ordinary use.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        break;
    case ProgramRelease::PlayToggle:
        window->findChild<QAbstractButton*>(QStringLiteral("Command5"))->click();
        break;
    }
    EXPECT_EQ(log->messages, (Messages { On(61), Off(61) }));
    EXPECT_EQ(colour(1), ColourBlack);
    mouseUp(1);
    EXPECT_EQ(log->messages, (Messages { On(61), Off(61) })) << "no second Note-Off";
    // Applying the release rule twice would take the key from blue to black and then to white.
    EXPECT_EQ(colour(1), ColourBlack) << "the release colour rule is not applied again";
    mouseClickKey(1);
    EXPECT_EQ(log->messages, (Messages { On(61), Off(61), On(61), Off(61) }));
    EXPECT_EQ(colour(1), ColourBlack);
}

// The lambda spells out the enum values because GoogleTest would otherwise number the cases.
INSTANTIATE_TEST_SUITE_P(Releases, ReleasedByTheProgramTest,
    ::testing::Values(ProgramRelease::FocusLoss, ProgramRelease::PlayToggle), [](const auto& info) {
        return std::string(info.param == ProgramRelease::FocusLoss ? "FocusLoss" : "PlayToggle");
    });

// The events go straight to the widgets, past the window's routing, so key 4 really receives a
// release for a press made on key 0. The key to stop is found by the mouse button, not by the
// widget that gets the event.
TEST_F(PlayingTest, AButtonsReleaseStopsTheKeyItPressedWhicheverKeyTheReleaseReaches)
{
    QTest::mousePress(key(0), Qt::LeftButton, {}, key(0)->rect().center());
    QTest::mouseRelease(key(4), Qt::LeftButton, {}, key(4)->rect().center());
    EXPECT_EQ(log->messages, (Messages { On(60), Off(60) }));
    EXPECT_EQ(colour(0), ColourWhite);
    EXPECT_EQ(colour(4), ColourWhite);
    EXPECT_EQ(commdl.KeyHeld[0], 0);
}

// Left holds key 0 and right holds key 4, and each is released over the other's key. The left
// release must send Off(60) although key 4 receives it, and key 4 stays green until the right
// button goes up.
TEST_F(PlayingTest, EachButtonOfAChordStopsOnlyTheKeyItPressed)
{
    QTest::mousePress(key(0), Qt::LeftButton, {}, key(0)->rect().center());
    QTest::mousePress(key(4), Qt::RightButton, {}, key(4)->rect().center());
    QTest::mouseRelease(key(4), Qt::LeftButton, {}, key(4)->rect().center());
    EXPECT_EQ(log->messages, (Messages { On(60), On(64), Off(60) }));
    EXPECT_EQ(colour(4), ColourGreen);
    QTest::mouseRelease(key(0), Qt::RightButton, {}, key(0)->rect().center());
    EXPECT_EQ(log->messages, (Messages { On(60), On(64), Off(60), Off(64) }));
    EXPECT_EQ(colour(0), ColourWhite);
    EXPECT_EQ(colour(4), ColourWhite);
}

TEST_F(PlayingTest, AButtonPressedAgainAfterItsReleaseWasLostStopsTheKeyItStillHeldFirst)
{
    // Straight to the buttons, past the toolkit's own pairing of presses and releases: the left
    // button's release never reaches a key, and its next press lands on E.
    QTest::mousePress(key(0), Qt::LeftButton, {}, key(0)->rect().center());
    // The second press of the same button proves that its first release was lost. Off(60) must
    // come before On(64), because the button can remember one key and note 60 would have nothing
    // left to stop it.
    QTest::mousePress(key(4), Qt::LeftButton, {}, key(4)->rect().center());
    EXPECT_EQ(log->messages, (Messages { On(60), Off(60), On(64) }));
    EXPECT_EQ(colour(0), ColourWhite);
    EXPECT_EQ(commdl.KeyHeld[0], 0);
    QTest::mouseRelease(key(4), Qt::LeftButton, {}, key(4)->rect().center());
    EXPECT_EQ(log->messages, (Messages { On(60), Off(60), On(64), Off(64) }));
    EXPECT_EQ(colour(4), ColourWhite);
    EXPECT_EQ(commdl.KeyHeld[4], 0);
}

TEST_F(PlayingTest, AKeyHeldByAButtonWhoseReleaseWentElsewhereStopsWhenTheMouseMovesWithNoButton)
{
    mouseDown(7);
    // The pointer's next report says no button is down: the release was never delivered here.
    QMouseEvent move(QEvent::MouseMove, QPointF(visiblePoint(9)),
        QPointF(window->mapToGlobal(visiblePoint(9))), Qt::NoButton, Qt::NoButton, {});
    QCoreApplication::sendEvent(window->windowHandle(), &move);
    EXPECT_EQ(log->messages, (Messages { On(67), Off(67) }));
    EXPECT_EQ(colour(7), ColourWhite);
    EXPECT_EQ(commdl.KeyHeld[7], 0);
    // A release that turns up after all must find nothing to stop, so the count stays at 2.
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, visiblePoint(9));
    EXPECT_EQ(log->messages.size(), 2u);
}

TEST_F(PlayingTest, ClosingTheWindowStopsHeldNotesBeforeTheOutputCloses)
{
    keyDown(ScanZ, Qt::Key_Z);
    mouseDown(13);
    // Closing has to send the Note-Offs while the output is still open; otherwise a synthesiser
    // would keep sounding. The count of sends after closing checks that order, and the single
    // close shows that the output is not shut twice.
    window->close();
    EXPECT_EQ(log->messages, (Messages { On(60), On(73), Off(60), Off(73) }));
    EXPECT_EQ(log->closes, 1);
    EXPECT_EQ(log->sendsAfterClose, 0);
}

// Two stuck notes an input storm found, each as the shortest sequence that showed it.
TEST_F(PlayingTest, SwitchingThePlayToggleOffStopsTheNotesOfHeldKeys)
{
    keyDown(52, Qt::Key_Z);
    // The key is still down when the toggle goes off, and the keyboard is ignored from then on.
    // The note must stop right here, because the later key-up will not do it.
    window->findChild<QAbstractButton*>(QStringLiteral("Command5"))->click();
    keyUp(52, Qt::Key_Z);
    EXPECT_EQ(log->messages, (std::vector<std::uint32_t> { 0x7F3C90u, 0x3C80u }));
    EXPECT_EQ(commdl.KeyHeld[0], 0);
}

// Z and C start 60 and 64, and the octave step stops 60 alone. Clicking key 4 reuses a slot that
// still sounds 64, so Off(64) must go out before On(76). The mouse-up stops 76, and both key-ups
// then find free slots. At an unchanged octave no such extra Note-Off is sent, as the colour cases
// with key and mouse show.
TEST_F(PlayingTest, AKeyStartedAgainAtAnotherOctaveStopsItsFirstNote)
{
    keyDown(52, Qt::Key_Z); // note 60
    keyDown(54, Qt::Key_C); // note 64
    bar("Octs")->triggerAction(QAbstractSlider::SliderSingleStepAdd); // stops Z only; octave 6
    mouseClickKey(4); // C again: note 76
    keyUp(54, Qt::Key_C);
    keyUp(52, Qt::Key_Z);
    const std::vector<std::uint32_t> expected
        = { 0x7F3C90u, 0x7F4090u, 0x3C80u, 0x4080u, 0x7F4C90u, 0x4C80u };
    EXPECT_EQ(log->messages, expected) << "note 64 must stop when C starts note 76";
}

} // namespace
