// A seeded storm of random input on the main window, through Qt's own event delivery, checking the
// store and every message after each step, and that no note sounds once everything is released.
// BELUTA_STORM_SEED=N replays one seed; BELUTA_STORM_STEPS=N changes the steps per seed;
// BELUTA_STORM_LOG=FILE writes every action and message of a failing storm to FILE.

#include "instrument/commdl.h"
#include "instrument/constc.h"
#include "midi/midi_mapper.h"
#include "midi/recording_backend.h"
#include "ui/colour_button.h"
#include "ui/fmain.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <sstream>

using namespace beluta;

namespace
{

constexpr int DefaultStepsPerSeed = 20000;
// Fixed seeds, so an ordinary run repeats the same choices and a failure can be replayed.
constexpr std::uint32_t DefaultSeeds[] = { 20240601u, 7u, 4099u };
// A wall-clock limit that ends a storm early (and says so) on a very slow machine.
constexpr qint64 StormTimeLimitMs = 120000;

/// A physical key: its XKB keycode (what X11 and Wayland deliver) and the Qt key it types.
struct PhysicalKey {
    // Names the position of the key and stays the same whatever Shift does to the typed character.
    quint32 scanCode;
    int qtKey;
    // What the same position types with Shift: scan code 59 gives Key_Comma without it and
    // Key_Less with it. Letters have the same value in both fields.
    int shiftedQtKey;
};

// The 36 keys that play, by position, and keys around them that must not.
constexpr PhysicalKey PlayingKeys[] = {
    { 52, Qt::Key_Z, Qt::Key_Z },
    { 39, Qt::Key_S, Qt::Key_S },
    { 53, Qt::Key_X, Qt::Key_X },
    { 40, Qt::Key_D, Qt::Key_D },
    { 54, Qt::Key_C, Qt::Key_C },
    { 55, Qt::Key_V, Qt::Key_V },
    { 42, Qt::Key_G, Qt::Key_G },
    { 56, Qt::Key_B, Qt::Key_B },
    { 43, Qt::Key_H, Qt::Key_H },
    { 57, Qt::Key_N, Qt::Key_N },
    { 44, Qt::Key_J, Qt::Key_J },
    { 58, Qt::Key_M, Qt::Key_M },
    { 59, Qt::Key_Comma, Qt::Key_Less },
    { 46, Qt::Key_L, Qt::Key_L },
    { 60, Qt::Key_Period, Qt::Key_Greater },
    { 47, Qt::Key_Semicolon, Qt::Key_Colon },
    { 61, Qt::Key_Slash, Qt::Key_Question },
    { 97, Qt::Key_Backslash, Qt::Key_Underscore },
    { 10, Qt::Key_1, Qt::Key_Exclam },
    { 24, Qt::Key_Q, Qt::Key_Q },
    { 11, Qt::Key_2, Qt::Key_At },
    { 25, Qt::Key_W, Qt::Key_W },
    { 12, Qt::Key_3, Qt::Key_NumberSign },
    { 26, Qt::Key_E, Qt::Key_E },
    { 27, Qt::Key_R, Qt::Key_R },
    { 14, Qt::Key_5, Qt::Key_Percent },
    { 28, Qt::Key_T, Qt::Key_T },
    { 15, Qt::Key_6, Qt::Key_AsciiCircum },
    { 29, Qt::Key_Y, Qt::Key_Y },
    { 30, Qt::Key_U, Qt::Key_U },
    { 17, Qt::Key_8, Qt::Key_Asterisk },
    { 31, Qt::Key_I, Qt::Key_I },
    { 18, Qt::Key_9, Qt::Key_ParenLeft },
    { 32, Qt::Key_O, Qt::Key_O },
    { 19, Qt::Key_0, Qt::Key_ParenRight },
    { 33, Qt::Key_P, Qt::Key_P },
};
// Keys for which the storm expects no special treatment, mixed in to disturb the playing. The last
// entry has no scan code and no Qt key; keyAction() replaces about half of its picks with a
// synthetic Z event.
constexpr PhysicalKey SilentKeys[] = {
    { 38, Qt::Key_A, Qt::Key_A },
    { 41, Qt::Key_F, Qt::Key_F },
    { 45, Qt::Key_K, Qt::Key_K },
    { 13, Qt::Key_4, Qt::Key_Dollar },
    { 16, Qt::Key_7, Qt::Key_Ampersand },
    { 65, Qt::Key_Space, Qt::Key_Space },
    { 111, Qt::Key_Up, Qt::Key_Up },
    { 113, Qt::Key_Left, Qt::Key_Left },
    { 114, Qt::Key_Right, Qt::Key_Right },
    { 116, Qt::Key_Down, Qt::Key_Down },
    { 50, Qt::Key_Shift, Qt::Key_Shift },
    { 62, Qt::Key_Shift, Qt::Key_Shift },
    { 37, Qt::Key_Control, Qt::Key_Control },
    { 23, Qt::Key_Tab, Qt::Key_Backtab },
    { 36, Qt::Key_Return, Qt::Key_Return },
    { 9, Qt::Key_Escape, Qt::Key_Escape },
    { 0, 0, 0 },
};

// chordAction() takes the first three entries, so the left, right and middle buttons have to stay
// in front.
constexpr std::array<Qt::MouseButton, 5> MouseButtons
    = { Qt::LeftButton, Qt::RightButton, Qt::MiddleButton, Qt::BackButton, Qt::ForwardButton };

// Accepts the three kinds of message the window may send, all on the first channel: Note-On,
// Note-Off and program change. Bytes are packed from the lowest upwards, so 0x007F3C90 is 90 3C 7F
// and passes. 0x00403C80 fails, because only a Note-On may have a second data byte other than 0.
// The top byte must be 0.
bool IsValidMessage(std::uint32_t message)
{
    const std::uint32_t status = message & 0xFFu;
    const std::uint32_t data1 = (message >> 8) & 0xFFu;
    const std::uint32_t data2 = (message >> 16) & 0xFFu;
    const bool kindOk = status == 0x90u || status == 0x80u || status == 0xC0u;
    const bool secondOk = status == 0x90u ? data2 < 0x80u : data2 == 0;
    return kindOk && data1 < 0x80u && secondOk && (message >> 24) == 0;
}

// Plays a random user against one window. The caller alternates step(), which performs and logs
// one action, with violations(), which checks the store and reads the new messages. The class
// keeps its own picture of which keys and buttons are down and where the pointer is, so that later
// actions fit the earlier ones and releaseEverything() knows what to let go. The window and the
// log are held by reference and must outlive the object.
class Storm
{
public:
    Storm(FMain& window, RecordingLog& log, std::uint32_t seed)
        : window_(window)
        , log_(log)
        , random_(seed)
    {
        for (int i = 0; i < KeyCount; ++i) {
            // Controls are found by object name, and one that is missing leaves a null pointer.
            // The actions use these pointers unchecked, so complete() has to be true before the
            // first step().
            keys_[i] = window.findChild<ColourButton*>(QStringLiteral("Command1(%1)").arg(i));
        }
        for (const char* name : { "HScroll1", "Octs", "Prgchg" }) {
            bars_.push_back(window.findChild<QScrollBar*>(name));
        }
        command5_ = window.findChild<QAbstractButton*>(QStringLiteral("Command5"));
        mdat0_ = window.findChild<QWidget*>(QStringLiteral("Mdat(0)"));
        command3_ = window.findChild<QAbstractButton*>(QStringLiteral("Command3"));
        command4_ = window.findChild<QAbstractButton*>(QStringLiteral("Command4"));
        // A second top-level window that can take the focus away. It stays hidden until
        // focusAction() or focusFlicker() shows it.
        other_.setWindowTitle(QStringLiteral("another program"));
        other_.resize(100, 100);
    }

    bool complete() const
    {
        return std::all_of(keys_.begin(), keys_.end(), [](auto* k) { return k != nullptr; })
            && std::all_of(bars_.begin(), bars_.end(), [](auto* b) { return b != nullptr; })
            && command5_ && mdat0_ && command3_ && command4_;
    }

    /// One random user action, noted for the failure report.
    void step()
    {
        // The limits are shares of a thousand: 420 for keys, 240 for the mouse, 40 for chords, 180
        // for scroll bars, down to 5 each for the two focus actions. Changing a limit, or adding a
        // random draw anywhere, changes what a given seed replays.
        const int pick = uniform(0, 999);
        if (pick < 420) {
            keyAction();
        } else if (pick < 660) {
            mouseAction();
        } else if (pick < 700) {
            chordAction();
        } else if (pick < 880) {
            scrollBarAction();
        } else if (pick < 900) {
            note("Command5");
            command5_->click();
        } else if (pick < 915) {
            note("Mdat(0) click");
            QTest::mouseClick(mdat0_, Qt::LeftButton);
        } else if (pick < 925) {
            windowButtonAction();
        } else if (pick < 960) {
            trackWindowAction();
        } else if (pick < 965) {
            focusAction();
        } else if (pick < 970) {
            focusFlicker();
        } else {
            note("process events");
            // Handling pending events is an action of its own, so its place among the other
            // actions varies with the seed.
            QCoreApplication::processEvents();
        }
    }

    /// Lets go of every mouse button and every key that is down, as a user's hands would.
    void releaseEverything()
    {
        for (Qt::MouseButton button : MouseButtons) {
            // The release goes to the last pointer position, and the button is removed from the
            // picture so that it is not released twice.
            if (mouseDown_ & button) {
                note("release mouse button " + std::to_string(button));
                QTest::mouseRelease(window_.windowHandle(), button, {}, pointer_);
                mouseDown_ &= ~button;
            }
        }
        // Loops over a copy, because sendKey() erases the key from keysDown_ and would invalidate
        // the iterator of the original set.
        for (const PhysicalKey* key : std::set<const PhysicalKey*>(keysDown_)) {
            sendKey(QEvent::KeyRelease, *key, false);
        }
        QCoreApplication::processEvents();
        // The second pass picks up events that were posted while the first was running.
        QCoreApplication::processEvents();
    }

    /// Checks the store and the messages sent since the last check; empty when all is well.
    std::string violations()
    {
        std::ostringstream out;
        // Starts with whatever an action noticed by itself, then forgets it. New messages are used
        // up in the same way, so those findings appear in one call only, while a store value out
        // of range is reported as long as it lasts.
        out << broken_;
        broken_.clear();
        const CommonStore& s = commdl;
        if (s.Octave < 0 || s.Octave > 7) {
            out << "Octave " << s.Octave << "; ";
        }
        if (s.Velocity < 0 || s.Velocity > 255) {
            out << "Velocity " << s.Velocity << "; ";
        }
        if (s.ProgramNo < 0 || s.ProgramNo > 255) {
            out << "ProgramNo " << s.ProgramNo << "; ";
        }
        // The store writes a set flag as -1, not 1, so any other value counts as damage. KeyHeld
        // below follows the same rule.
        if (s.MdatFlag != 0 && s.MdatFlag != -1) {
            out << "MdatFlag " << s.MdatFlag << "; ";
        }
        if (s.EventOffset < 0) {
            out << "EventOffset " << s.EventOffset << "; ";
        }
        for (std::size_t i = 0; i < s.KeyHeld.size(); ++i) {
            const bool keySlot = i < static_cast<std::size_t>(KeyCount);
            // Slots past the playing keys must stay 0 even though the array is larger. For those,
            // -1 is a violation too.
            if ((s.KeyHeld[i] != 0 && s.KeyHeld[i] != -1) || (!keySlot && s.KeyHeld[i] != 0)) {
                out << "KeyHeld[" << i << "] " << s.KeyHeld[i] << "; ";
            }
            // NoKeyNote is the lowest value allowed, and a slot may hold it as well as a note up
            // to 119.
            if (s.KeyNote[i] < NoKeyNote || s.KeyNote[i] > 119) {
                out << "KeyNote[" << i << "] " << s.KeyNote[i] << "; ";
            }
        }
        for (int i = 0; i < KeyCount; ++i) {
            const Rgb c = keys_[i]->backColour();
            // A key may show one of four colours; anything else means that a repaint used a wrong
            // value.
            if (c != ColourWhite && c != ColourBlack && c != ColourGreen && c != ColourBlue) {
                out << "Command1(" << i << ") colour " << std::hex << c << std::dec << "; ";
            }
        }
        // checked_ keeps its place between calls, so a message is examined once and a long storm
        // does not reread its whole log.
        for (; checked_ < log_.messages.size(); ++checked_) {
            const std::uint32_t m = log_.messages[checked_];
            if (!IsValidMessage(m)) {
                out << "message " << std::hex << m << std::dec << "; ";
            }
            const std::uint32_t status = m & 0xFFu, note = (m >> 8) & 0x7Fu;
            // A Note-On with velocity 0 is a release by the MIDI standard, so it falls through to
            // the branch that erases the note.
            const bool noteOn = status == 0x90u && ((m >> 16) & 0xFFu) > 0;
            if (noteOn) {
                // The size at this moment is the index that the "sent" line gets below.
                // actionsAround() marks the entry before that index, which is the triggering
                // action when this was its first message. A repeated Note-On for the same note
                // replaces the older position.
                sounding_[note] = actions_.size();
            } else if (status == 0x80u || status == 0x90u) {
                // Erasing a note that is not sounding does nothing, so an extra release is not a
                // violation here.
                sounding_.erase(note);
            }
            // Each byte is masked to two hex digits, so the text is 17 characters and fits with
            // room to spare.
            char sent[32];
            std::snprintf(sent, sizeof sent, "    sent %02X %02X %02X", m & 0xFFu, (m >> 8) & 0xFFu,
                (m >> 16) & 0xFFu);
            actions_.emplace_back(sent);
        }
        return out.str();
    }

    // The stored positions stay valid because actions_ only grows.
    const std::map<std::uint32_t, std::size_t>& sounding() const { return sounding_; }
    QString playCaption() const { return command5_->text(); }

    /// The actions and messages around one point of the log (all of it is kept), for a report.
    std::string actionsAround(std::size_t at, std::size_t before = 30, std::size_t after = 10) const
    {
        std::string text;
        // Limits the range to the log. With 100 entries and at = 50, the defaults give entries 20
        // to 59, with the mark on entry 49. A position of 12 starts at 0 instead of wrapping below
        // it.
        const std::size_t first = at > before ? at - before : 0;
        // Compares with the entries remaining instead of adding first, so after may be SIZE_MAX
        // without overflowing. at must not be greater than the number of entries.
        const std::size_t last = after > actions_.size() - at ? actions_.size() : at + after;
        for (std::size_t i = first; i < last; ++i) {
            text += (i + 1 == at ? "> " : "  ") + actions_[i] + "\n";
        }
        return text;
    }
    // With at equal to the size, this gives up to 30 last entries, and the mark falls on the
    // newest.
    std::string recentActions() const { return actionsAround(actions_.size()); }

private:
    // Both ends are included, so callers that pick an index pass the size minus one. The standard
    // leaves the algorithm of the distribution open, so a seed replays the same storm only with
    // the same standard library.
    int uniform(int low, int high) { return std::uniform_int_distribution(low, high)(random_); }
    // The draw is 0 to 99, so chance(10) is true for the ten values 0 to 9.
    bool chance(int percent) { return uniform(0, 99) < percent; }

    void note(std::string action) { actions_.push_back(std::move(action)); }

    // Key events go where the windowing system sends them: to the window that has the focus.
    void sendKey(QEvent::Type type, const PhysicalKey& key, bool autoRepeat)
    {
        // Shift also appears at random without its key being down. A press and its release can
        // therefore carry different Qt keys, such as Key_Comma and then Key_Less, and only the
        // scan code ties them together.
        const bool shift = shiftDown_ || chance(10);
        const int qtKey = shift ? key.shiftedQtKey : key.qtKey;
        // Can be null when none of the program's windows has the focus. The event is then
        // delivered to nobody, but the key still counts as pressed or released below.
        QWindow* target = QGuiApplication::focusWindow();
        note(std::string(type == QEvent::KeyPress ? "press" : "release") + " scan "
            + std::to_string(key.scanCode) + (autoRepeat ? " (repeat)" : "")
            + (shift ? " with Shift" : "")
            + (target == window_.windowHandle() ? "" : " elsewhere"));
        if (target != nullptr) {
            QKeyEvent event(type, qtKey, shift ? Qt::ShiftModifier : Qt::NoModifier, key.scanCode,
                0, 0, QString(), autoRepeat);
            // sendEvent() returns after the event has been handled, which lets keyAction() count
            // the messages it caused right away.
            QCoreApplication::sendEvent(target, &event);
        }
        if (key.qtKey == Qt::Key_Shift) {
            // Both Shift keys share this flag, and it applies to the events that follow, not to
            // this one.
            shiftDown_ = type == QEvent::KeyPress;
        }
        if (type == QEvent::KeyPress) {
            // Keys are told apart by address, so callers must pass an object that lasts, such as
            // an entry of the tables or the static synthetic key, and not a temporary.
            keysDown_.insert(&key);
        } else if (!autoRepeat) {
            // An auto-repeat release leaves the key in the set, because the finger is still on it.
            keysDown_.erase(&key);
        }
    }

    void keyAction()
    {
        // Three picks in four are keys that play; the rest try to disturb them.
        const PhysicalKey& key = chance(75) ? PlayingKeys[uniform(0, std::size(PlayingKeys) - 1)]
                                            : SilentKeys[uniform(0, std::size(SilentKeys) - 1)];
        if (key.scanCode == 0 && chance(50)) {
            // A synthetic event: no scan code, only the Qt key of a key that plays.
            static constexpr PhysicalKey synthetic { 0, Qt::Key_Z, Qt::Key_Z };
            sendKey(chance(50) ? QEvent::KeyPress : QEvent::KeyRelease, synthetic, false);
            return;
        }
        // The set decides what makes sense: a key that is up is mostly pressed, and a key that is
        // down is either released or repeated.
        if (!keysDown_.count(&key)) {
            // Mostly a fresh press; now and then a release whose press went elsewhere.
            sendKey(chance(90) ? QEvent::KeyPress : QEvent::KeyRelease, key, false);
        } else if (chance(50)) {
            sendKey(QEvent::KeyRelease, key, false);
        } else {
            // X11's auto-repeat of a held key: a repeated release, then a repeated press. A key
            // whose note sounds sends nothing for it, and no other key is touched meanwhile:
            // anything else would make it stutter or put releases out of order.
            const auto index = &key - PlayingKeys;
            // For an entry of PlayingKeys, its position in the table is also its slot in KeyHeld,
            // so the table must keep the order of the playing keys. The flag is read before the
            // repeat, as the two events could change it.
            const bool sounding = index >= 0 && index < KeyCount && commdl.KeyHeld[index] == -1;
            const std::size_t before = log_.messages.size();
            sendKey(QEvent::KeyRelease, key, true);
            sendKey(QEvent::KeyPress, key, true);
            const std::size_t sent = log_.messages.size() - before;
            // A key that is down but holds no note may send messages here, for instance when its
            // press went to another window. Only a held note has to stay silent.
            if (sounding && sent != 0) {
                // Kept in broken_ instead of failing on the spot, so that violations() reports it
                // together with the log.
                broken_ = "auto-repeat of held key index " + std::to_string(index) + " sent "
                    + std::to_string(sent) + " messages; ";
            }
        }
    }

    QPoint pointOnKey(int index)
    {
        // Black keys lie on top; a white key shows along its lower edge between them.
        const QRect r = keys_[index]->geometry();
        // A key also turns green or blue, so colour alone would miss a black key in that state.
        // The top edge identifies it then.
        const bool black = keys_[index]->backColour() == ColourBlack || r.top() == 200;
        // The points stay at least one pixel inside a black key. For a white key they are limited
        // to the lowest rows, since a point higher up could hit a black key instead.
        return black
            ? QPoint(uniform(r.left() + 1, r.right() - 1), uniform(r.top() + 1, r.bottom() - 1))
            : QPoint(
                uniform(r.left() + 3, r.right() - 3), uniform(r.bottom() - 15, r.bottom() - 1));
    }

    void mouseAction()
    {
        Qt::MouseButton button = MouseButtons[uniform(0, MouseButtons.size() - 1)];
        if (grabOffKeys_ && mouseDown_ != Qt::NoButton) {
            // While a button holds a control off the keys, further presses would go to it.
            button = Qt::LeftButton;
        }
        // Picking a button that is already down lets go of it, so repeated picks alternate between
        // press and release.
        if (mouseDown_ & button) {
            if (chance(30)) {
                // Sometimes the pointer moves before the release, so a button can come up far from
                // where it went down.
                pointer_ = anywhere();
            }
            note("mouse release " + std::to_string(button));
            QTest::mouseRelease(window_.windowHandle(), button, {}, pointer_);
            mouseDown_ &= ~button;
            return;
        }
        // The first button goes to a key nine times in ten. While another button is down, a
        // further press is aimed at a key without a draw.
        const bool onKey = mouseDown_ != Qt::NoButton || chance(90);
        // Only the first button of a group sets the flag, because Qt keeps sending mouse events to
        // the widget that took that press until all buttons are up.
        if (mouseDown_ == Qt::NoButton) {
            grabOffKeys_ = !onKey;
        }
        pointer_ = onKey ? pointOnKey(uniform(0, KeyCount - 1)) : anywhere();
        note("mouse press " + std::to_string(button) + " at " + std::to_string(pointer_.x()) + ","
            + std::to_string(pointer_.y()));
        QTest::mousePress(window_.windowHandle(), button, {}, pointer_);
        // The position and the button are both remembered, so a later action can release it at the
        // same place.
        mouseDown_ |= button;
    }

    // Two or three buttons pressed on different keys with moves between, then let go in any
    // order; now and then the toolkit delivers a release to another key.
    void chordAction()
    {
        // A chord starts with no button down, so a button left over from mouseAction() cannot hold
        // a key while the chord is checked.
        for (Qt::MouseButton button : MouseButtons) {
            if (mouseDown_ & button) {
                note("chord: first let go of " + std::to_string(button));
                QTest::mouseRelease(window_.windowHandle(), button, {}, pointer_);
                mouseDown_ &= ~button;
            }
        }
        // Taken after the leftover releases and before the first press. Keys already held at this
        // point, for example from the keyboard, are left out of the check at the end.
        const auto heldBefore = commdl.KeyHeld;
        std::vector<Qt::MouseButton> chord(MouseButtons.begin(), MouseButtons.begin() + 3);
        // Shuffled before it is cut to size, so a chord of two can be any pair of the three
        // buttons.
        std::shuffle(chord.begin(), chord.end(), random_);
        chord.resize(static_cast<std::size_t>(uniform(2, 3)));
        for (Qt::MouseButton button : chord) {
            pointer_ = pointOnKey(uniform(0, KeyCount - 1));
            note("chord: move to " + std::to_string(pointer_.x()) + ","
                + std::to_string(pointer_.y()) + ", press " + std::to_string(button));
            // The move comes first, so the window sees the pointer arrive on the key before the
            // button goes down.
            QTest::mouseMove(window_.windowHandle(), pointer_);
            QTest::mousePress(window_.windowHandle(), button, {}, pointer_);
            mouseDown_ |= button;
        }
        // A new order for letting go, independent of the order of pressing.
        std::shuffle(chord.begin(), chord.end(), random_);
        for (Qt::MouseButton button : chord) {
            pointer_ = pointOnKey(uniform(0, KeyCount - 1));
            QTest::mouseMove(window_.windowHandle(), pointer_);
            if (chance(25)) {
                // The toolkit gives the release to another key than the one pressed.
                const int other = uniform(0, KeyCount - 1);
                note("chord: release " + std::to_string(button) + " delivered to key index "
                    + std::to_string(other));
                // Sent to the key widget itself, so it does not pass through the window's choice
                // of receiver. The position is therefore in the key's own coordinates, unlike
                // pointer_.
                QTest::mouseRelease(keys_[other], button, {}, keys_[other]->rect().center());
            } else {
                note("chord: release " + std::to_string(button));
                QTest::mouseRelease(window_.windowHandle(), button, {}, pointer_);
            }
            mouseDown_ &= ~button;
        }
        // With every button up again, none of them holds a key.
        for (int i = 0; i < KeyCount; ++i) {
            // A chord sends no key events, so a slot that was 0 before and is set now was left
            // behind by a mouse button. Several such slots are collected in one report.
            if (heldBefore[i] == 0 && commdl.KeyHeld[i] != 0) {
                broken_ += "key index " + std::to_string(i) + " still held after a chord; ";
            }
        }
    }

    QPoint anywhere()
    {
        // The size minus one is the last pixel inside the window, as uniform() includes its upper
        // end.
        return { uniform(0, window_.width() - 1), uniform(0, window_.height() - 1) };
    }

    void scrollBarAction()
    {
        // One of HScroll1, Octs and Prgchg. Half the time the bar is moved through its programming
        // interface and half the time by a click.
        QScrollBar* bar = bars_[uniform(0, bars_.size() - 1)];
        if (chance(50)) {
            static constexpr QAbstractSlider::SliderAction actions[]
                = { QAbstractSlider::SliderSingleStepAdd, QAbstractSlider::SliderSingleStepSub,
                      QAbstractSlider::SliderPageStepAdd, QAbstractSlider::SliderPageStepSub,
                      QAbstractSlider::SliderToMinimum, QAbstractSlider::SliderToMaximum };
            const auto action = actions[uniform(0, std::size(actions) - 1)];
            note(bar->objectName().toStdString() + " action " + std::to_string(action));
            // The bar keeps its value within its own range, so steps at either end are harmless
            // input worth sending.
            bar->triggerAction(action);
            return;
        }
        // A click on an arrow or on the groove, as the mouse gives it.
        QStyleOptionSlider option;
        // The style works out the parts from the range, the page step and the slider position, so
        // the option has to mirror the bar as it is now. It is filled by hand because the bar's
        // own initStyleOption() is protected.
        option.initFrom(bar);
        option.orientation = bar->orientation();
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.singleStep = bar->singleStep();
        option.pageStep = bar->pageStep();
        static constexpr QStyle::SubControl parts[] = { QStyle::SC_ScrollBarAddLine,
            QStyle::SC_ScrollBarSubLine, QStyle::SC_ScrollBarAddPage, QStyle::SC_ScrollBarSubPage };
        const QStyle::SubControl part = parts[uniform(0, std::size(parts) - 1)];
        const QRect r = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, bar);
        // With the slider at one end, the groove on that side has no length and there is nothing
        // to click. The step then passes without an action in the log.
        if (r.isEmpty()) {
            return;
        }
        note(bar->objectName().toStdString() + " click on part " + std::to_string(part));
        QTest::mouseClick(bar, Qt::LeftButton, {}, r.center());
    }

    void windowButtonAction()
    {
        // Command4 gets 70 clicks in a hundred and Command3 the rest.
        QAbstractButton* button = chance(70) ? command4_ : command3_;
        note(button->objectName().toStdString() + " click");
        QTest::mouseClick(button, Qt::LeftButton);
    }

    void trackWindowAction()
    {
        QWidget* track = nullptr;
        // Looked up anew for this action, since the window may have been closed or opened since
        // the last one and a stored pointer could be stale.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top->objectName() == QLatin1String("SubWindow2") && top->isVisible()) {
                track = top;
            }
        }
        if (track == nullptr) {
            return;
        }
        // Closing is kept rare, so the window usually stays open long enough for its buttons to be
        // used.
        if (chance(5)) {
            note("close the track window");
            track->close();
            return;
        }
        const int index = uniform(0, 1);
        auto* button
            = track->findChild<QAbstractButton*>(QStringLiteral("Command1(%1)").arg(index));
        // The search starts at the track window because the keys of the main window use the same
        // object names, Command1(0) and Command1(1).
        if (button != nullptr) {
            note("track window Command1(" + std::to_string(index) + ") click");
            QTest::mouseClick(button, Qt::LeftButton);
        }
    }

    void focusAction()
    {
        // Switches back and forth, so the storm can spend many steps with the keyboard going to
        // the other window.
        if (QGuiApplication::focusWindow() == window_.windowHandle()) {
            note("focus to another window");
            other_.show();
            other_.activateWindow();
            // The result is ignored on purpose of the flow: if the switch is not granted within a
            // second, sendKey() simply follows whichever window has the focus.
            static_cast<void>(QTest::qWaitForWindowActive(&other_, 1000));
        } else {
            note("focus back to the main window");
            window_.activateWindow();
            static_cast<void>(QTest::qWaitForWindowActive(&window_, 1000));
        }
    }

    // Away and back at once, with a key let go in the other window meanwhile: the toolkit may
    // report no focus change at all.
    void focusFlicker()
    {
        // Starts only from the main window; with the focus already elsewhere there is nothing to
        // leave and return to.
        if (QGuiApplication::focusWindow() != window_.windowHandle()) {
            return;
        }
        note("focus flicker");
        other_.show();
        // No wait follows, unlike in focusAction(), so the way back can be requested before the
        // first change has been reported.
        other_.activateWindow();
        if (!keysDown_.empty() && chance(70)) {
            auto it = keysDown_.begin();
            // A set has no index, so the iterator walks a random distance from 0 to the size minus
            // one.
            std::advance(it, uniform(0, static_cast<int>(keysDown_.size()) - 1));
            const PhysicalKey& key = **it;
            note("release scan " + std::to_string(key.scanCode) + " in the other window");
            QKeyEvent event(QEvent::KeyRelease, key.qtKey, Qt::NoModifier, key.scanCode, 0, 0);
            // The main window does not receive this release, so it has to let go of the key
            // without it. Forgetting the key below means that no later step releases it either,
            // and a note left on would show up at the end.
            QCoreApplication::sendEvent(other_.windowHandle(), &event);
            keysDown_.erase(it);
        }
        window_.activateWindow();
        static_cast<void>(QTest::qWaitForWindowActive(&window_, 1000));
    }

    FMain& window_;
    RecordingLog& log_;
    // The single source of chance for the actions, which is what makes a seed reproduce a storm.
    std::mt19937 random_;
    std::array<ColourButton*, KeyCount> keys_ {};
    std::vector<QScrollBar*> bars_;
    QAbstractButton* command5_ = nullptr;
    QWidget* mdat0_ = nullptr;
    QAbstractButton* command3_ = nullptr;
    QAbstractButton* command4_ = nullptr;
    // Owned by the storm, so it disappears together with it before the next seed starts.
    QWidget other_;

    // Points into the static key tables and does not own the keys.
    std::set<const PhysicalKey*> keysDown_;
    bool shiftDown_ = false;
    // Changed next to the calls that press or release a button, so that it agrees with what the
    // window was sent.
    Qt::MouseButtons mouseDown_;
    std::string broken_; ///< what an action found wrong, for the next check
    bool grabOffKeys_ = false; ///< the buttons down went down off the keys
    QPoint pointer_;

    // Index of the first message that violations() has not read yet.
    std::size_t checked_ = 0;
    std::map<std::uint32_t, std::size_t> sounding_; ///< note, and where its Note-On is logged
    // Actions and sent messages in the order they were noted. Entries are not removed, because
    // sounding_ refers to them by index.
    std::vector<std::string> actions_;
};

std::vector<std::uint32_t> Seeds()
{
    if (const char* seed = std::getenv("BELUTA_STORM_SEED")) {
        // A value that is not a number reads as 0 and runs the storm with seed 0.
        return { static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)) };
    }
    return { std::begin(DefaultSeeds), std::end(DefaultSeeds) };
}

int StepsPerSeed()
{
    const char* steps = std::getenv("BELUTA_STORM_STEPS");
    // Text without a number gives 0, in which case no step runs and only the checks after the
    // storm do.
    return steps != nullptr ? std::atoi(steps) : DefaultStepsPerSeed;
}

void CloseSecondaryWindows()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top->objectName() == QLatin1String("SubWindow2")
            || top->objectName() == QLatin1String("Subwindow1")) {
            top->close();
        }
    }
    // close() can leave a window waiting for its deferred deletion. Delivering those events here
    // removes it, so that trackWindowAction() of the next seed cannot find it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(InputStorm, KeepsTheStoreInRangeSendsOnlyValidMessagesAndLeavesNoNoteSounding)
{
    for (const std::uint32_t seed : Seeds()) {
        SCOPED_TRACE("reproduce with BELUTA_STORM_SEED=" + std::to_string(seed));
        std::printf("[ STORM    ] seed %u, %d steps\n", seed, StepsPerSeed());
        // Flushed so that the seed is already visible if the storm then crashes or hangs.
        std::fflush(stdout);

        // Reset before the window is built, because its constructor fills the store.
        commdl = CommonStore {};
        auto log = std::make_shared<RecordingLog>();
        SetMidiMapper([log] { return std::make_unique<RecordingBackend>(log); });
        FMain window([](const QString&, const QString&) {});
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        window.activateWindow();
        // Key events go to the focus window, so without this wait the first presses could reach
        // nobody.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

        Storm storm(window, *log, seed);
        ASSERT_TRUE(storm.complete()) << "a control the storm drives is missing";
        QElapsedTimer timer;
        timer.start();
        int steps = 0;
        // Both limits apply to one seed, since the timer starts anew for each.
        for (; steps < StepsPerSeed() && timer.elapsed() < StormTimeLimitMs; ++steps) {
            storm.step();
            // Checked after each step, so the end of the log in a failure report shows the action
            // that caused it.
            const std::string wrong = storm.violations();
            ASSERT_TRUE(wrong.empty())
                << "after step " << steps << ": " << wrong << "\nlast actions:\n"
                << storm.recentActions();
        }
        if (steps < StepsPerSeed()) {
            std::printf("[ STORM    ] time limit reached after %d steps\n", steps);
        }

        // The last check needs the hands off the keys first; until then a sounding note is no
        // error.
        storm.releaseEverything();
        ASSERT_TRUE(storm.violations().empty()) << storm.violations();
        std::string left;
        // The value is a position in the action log, so the report can show what happened around
        // the start of a note that was left on.
        for (auto [note, at] : storm.sounding()) {
            left += "note " + std::to_string(note) + ", started here:\n" + storm.actionsAround(at);
        }
        if (const char* path = std::getenv("BELUTA_STORM_LOG"); path && !storm.sounding().empty()) {
            if (std::FILE* file = std::fopen(path, "w")) {
                // Position 0 with SIZE_MAX entries after it selects the whole log. No line is
                // marked, because the mark would belong to an entry before the first.
                std::fputs(storm.actionsAround(0, 0, SIZE_MAX).c_str(), file);
                std::fclose(file);
            }
        }
        EXPECT_TRUE(storm.sounding().empty())
            << "notes still sounding after everything was released (Command5 reads "
            << storm.playCaption().toStdString() << "):\n"
            << left << "last actions:\n"
            << storm.recentActions();
        // Checked apart from the notes, since a slot could stay marked as held although its note
        // was ended.
        for (int i = 0; i < ScannedSlots; ++i) {
            EXPECT_EQ(commdl.KeyHeld[i], 0) << "slot " << i << " still held\nlast actions:\n"
                                            << storm.recentActions();
        }
        std::printf("[ STORM    ] %d steps, %zu messages, %lld ms\n", steps, log->messages.size(),
            static_cast<long long>(timer.elapsed()));

        window.close();
        CloseSecondaryWindows();
        // Removed last, after the windows are closed, so that no factory of this seed remains
        // installed.
        SetMidiMapper({});
        // The expectations above do not end the test by themselves. Stopping here keeps the report
        // to the seed that failed.
        if (HasFailure()) {
            return;
        }
    }
}

} // namespace
