/*
 * Builds the key buttons, the scroll bars, Command5 and Mdat(0), and passes what happens on them
 * to instrument_. KeyRect places the keys, and their stacking decides which one the mouse or a
 * finger hits where two overlap. Mouse buttons and fingers both become a Presser, whose identity
 * ties a release to its earlier press. The InstrumentView overrides at the end serve the other
 * direction, reading bar values and setting colours and captions; they use the control pointers
 * unchecked, so the builders must have run.
 */
#include "fmain.h"

#include "colour_button.h"
#include "instrument/virtual_keys.h"
#include "opaque_label.h"
#include "sound_bar.h"
#include "twips.h"

#include <QMouseEvent>
#include <QScrollBar>
#include <QTouchEvent>
#include <algorithm>
#include <array>

namespace beluta
{

namespace
{

// Per pitch class: black or white, the white key at or just below it in its octave, top and
// height in twips.
struct KeyShape {
    bool black;
    int whiteBelow;
    int top;
    int height;
};

constexpr std::array<KeyShape, 12> KeyShapes = { {
    { false, 0, 3120, 1095 }, // C
    { true, 0, 3000, 855 }, // C#
    { false, 1, 3360, 855 }, // D
    { true, 1, 3000, 855 }, // D#
    { false, 2, 3120, 1095 }, // E
    { false, 3, 3120, 1095 }, // F
    { true, 3, 3000, 855 }, // F#
    { false, 4, 3360, 855 }, // G
    { true, 4, 3000, 855 }, // G#
    { false, 5, 3360, 855 }, // A
    { true, 5, 3000, 855 }, // A#
    { false, 6, 3120, 1095 }, // B
} };

constexpr int KeyWidth = 255;
constexpr int FirstWhiteLeft = 480;
constexpr int WhiteKeyPitch = 240;
// A black key stands on the seam between the white key below it and the next.
constexpr int BlackKeyOffset = 120;

// Counts white keys from the left, seven to an octave, and shifts a black key half a pitch right
// of the white one below it. Index 13 is C# in the second octave: white is 7, so left is 480 + 240
// * 7 + 120 = 2280, and top is 3000. A key is 15 twips wider than the pitch, so neighbouring white
// keys overlap slightly.
constexpr QRect KeyRect(int index)
{
    const KeyShape& shape = KeyShapes[index % 12];
    const int white = 7 * (index / 12) + shape.whiteBelow;
    const int left = FirstWhiteLeft + WhiteKeyPitch * white + (shape.black ? BlackKeyOffset : 0);
    return TwipsRect(left, shape.top, KeyWidth, shape.height);
}

// Every black key lies above the white keys it overlaps.
constexpr std::array<int, KeyCount> KeyStackingFromTop = {
    34, 32, 30, 27, 25, 22, 20, 18, 15, 13, //
    35, 33, 31, 29, 28, 26, 24, 23, 21, 19, 17, 16, 14, 12, //
    10, 8, 6, 3, 1, //
    11, 9, 7, 5, 4, 2, 0, //
};

constexpr Rgb Command5Back = ColourDarkGrey;
constexpr Rgb MdatBack = 0x8080FF;
constexpr Rgb MdatText = 0x000000;

// Gives left, right and middle a bit each and any other button 0. Side buttons therefore share a
// code, but the Presser made from the Qt value still tells them apart.
std::int16_t MouseButtonCode(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton:
        return 1;
    case Qt::RightButton:
        return 2;
    case Qt::MiddleButton:
        return 4;
    default:
        return 0;
    }
}

std::int16_t ShiftCode(Qt::KeyboardModifiers m)
{
    return ShiftState(m.testFlag(Qt::ShiftModifier), m.testFlag(Qt::ControlModifier),
        m.testFlag(Qt::AltModifier));
}

// Turns a left-button press and release over a widget into one call, as a label's click.
class ClickFilter : public QObject
{
public:
    // The widget is the parent, so the filter is destroyed with it and needs no other owner.
    ClickFilter(QWidget* widget, std::function<void()> clicked)
        : QObject(widget)
        , clicked_(std::move(clicked))
    {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Qt sends a double click in place of the second press of a quick pair; without this case
        // that second click would be lost.
        if (event->type() == QEvent::MouseButtonPress
            || event->type() == QEvent::MouseButtonDblClick) {
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                pressed_ = true;
            }
        } else if (event->type() == QEvent::MouseButtonRelease) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            auto* widget = static_cast<QWidget*>(watched);
            if (mouse->button() == Qt::LeftButton && pressed_) {
                // Cleared even when the release falls outside, so a press dragged off the widget
                // calls nothing and leaves no press pending.
                pressed_ = false;
                if (widget->rect().contains(mouse->position().toPoint())) {
                    clicked_();
                }
            }
        }
        // The filter only watches; the widget still gets the event.
        return false;
    }

private:
    std::function<void()> clicked_;
    bool pressed_ = false;
};

QScrollBar* MakeScrollBar(
    const char* name, QRect geometry, int maximum, int largeChange, int value, QWidget* parent)
{
    auto* bar = new SoundBar(parent);
    bar->setObjectName(QString::fromLatin1(name));
    bar->setGeometry(geometry);
    // The range is set before the value, because a new bar ends at 99 and would cut a starting
    // value of 255 down to that.
    bar->setRange(0, maximum);
    bar->setSingleStep(1);
    bar->setPageStep(largeChange);
    bar->setValue(value);
    // Change comes per step and on thumb release, never while the thumb is dragged.
    bar->setTracking(false);
    return bar;
}

} // namespace

void FMain::buildKeyboard()
{
    for (int i = 0; i < KeyCount; ++i) {
        const Rgb rest = KeyShapes[i % 12].black ? ColourBlack : ColourWhite;
        auto* key = new ColourButton(i, rest, this);
        key->setObjectName(QStringLiteral("Command1(%1)").arg(i));
        key->setGeometry(KeyRect(i));
        // A Tab stop that a mouse press does not take the focus to.
        key->setFocusPolicy(Qt::TabFocus);
        connect(key, &ColourButton::mouseDown, this,
            [this](int index, Qt::MouseButton button, Qt::KeyboardModifiers modifiers,
                QPoint position) {
                // Pixels times 15 give twips, so an x of 8 is passed on as 120. The position is
                // relative to the key.
                instrument_.PresserDown({ Presser::Kind::MouseButton, static_cast<int>(button) },
                    static_cast<std::int16_t>(index), MouseButtonCode(button), ShiftCode(modifiers),
                    static_cast<float>(position.x() * 15), static_cast<float>(position.y() * 15));
            });
        connect(key, &ColourButton::mouseUp, this,
            [this](int, Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint position) {
                // The key this button pressed, which the toolkit may not have given the release.
                instrument_.PresserUp({ Presser::Kind::MouseButton, static_cast<int>(button) },
                    MouseButtonCode(button), ShiftCode(modifiers),
                    static_cast<float>(position.x() * 15), static_cast<float>(position.y() * 15));
            });
        command1_[i] = key;
    }
    // The widget raised last ends on top, so the list is walked from its bottom end.
    for (auto it = KeyStackingFromTop.rbegin(); it != KeyStackingFromTop.rend(); ++it) {
        command1_[*it]->raise();
    }
}

// Each point is handled by its own state, since one touch event can carry one finger going down
// and another lifting. A moving or resting finger is passed over, so sliding onto another key
// starts nothing there. The release names the finger and not a key.
void FMain::keysTouched(const QTouchEvent& touch)
{
    constexpr std::int16_t FingerButton = 1;
    for (const QEventPoint& point : touch.points()) {
        const Presser finger { Presser::Kind::Finger, point.id() };
        const QPoint at = point.position().toPoint();
        const float x = static_cast<float>(at.x() * 15), y = static_cast<float>(at.y() * 15);
        if (point.state() == QEventPoint::State::Pressed) {
            // The finger plays the key under it; a spot between the keys plays nothing.
            auto* key = qobject_cast<ColourButton*>(childAt(at));
            // childAt gives the topmost visible child, so the stacking makes a black key win over
            // the white ones beneath it. A child of another type casts to null and plays nothing.
            const auto found = std::find(command1_.begin(), command1_.end(), key);
            if (key != nullptr && found != command1_.end()) {
                instrument_.PresserDown(finger,
                    static_cast<std::int16_t>(found - command1_.begin()), FingerButton, 0, x, y);
            }
        } else if (point.state() == QEventPoint::State::Released) {
            instrument_.PresserUp(finger, FingerButton, 0, x, y);
        }
    }
}

void FMain::buildSoundControls()
{
    hScroll1_ = MakeScrollBar("HScroll1", TwipsRect(960, 2640, 4215, 135), 255, 10, 255, this);
    octs_ = MakeScrollBar("Octs", TwipsRect(4320, 2160, 1455, 135), 7, 1, 5, this);
    prgchg_ = MakeScrollBar("Prgchg", TwipsRect(4320, 1440, 1455, 135), 255, 10, 0, this);
    // The bars already hold their starting values when they are connected, so building them calls
    // no handler.
    connect(hScroll1_, &QScrollBar::valueChanged, this, [this] { instrument_.HScroll1_Change(); });
    connect(octs_, &QScrollBar::valueChanged, this, [this] {
        instrument_.Octs_Change();
        // The names are built from commdl.Octave, so they are refreshed after the handler has run.
        nameKeys();
    });
    connect(prgchg_, &QScrollBar::valueChanged, this, [this] { instrument_.Prgchg_Change(); });

    command5_ = new ColourButton(0, Command5Back, this);
    command5_->setObjectName(QStringLiteral("Command5"));
    command5_->setGeometry(TwipsRect(240, 2040, 1695, 285));
    command5_->setText(QString::fromUtf16(PlayingCaption));
    command5_->hide();
    connect(command5_, &ColourButton::clicked, this, [this] { instrument_.Command5_Click(); });

    mdat0_ = new OpaqueLabel(QStringLiteral("ド"), MdatBack, MdatText, true, this);
    mdat0_->setObjectName(QStringLiteral("Mdat(0)"));
    mdat0_->setGeometry(TwipsRect(6120, 1080, 255, 255));
    mdat0_->setAlignment(Qt::AlignCenter);
    new ClickFilter(mdat0_, [this] { instrument_.Mdat_Click(0); });
}

// The index must be 0 to 35, as the array access is unchecked.
Rgb FMain::command1BackColour(int index) const
{
    return command1_[index]->backColour();
}

void FMain::setCommand1BackColour(int index, Rgb colour)
{
    command1_[index]->setBackColour(colour);
}

// The bar's range of 0 to 255 fits in 16 bits, so the cast loses nothing.
std::int16_t FMain::hScroll1Value() const
{
    return static_cast<std::int16_t>(hScroll1_->value());
}

std::int16_t FMain::octsValue() const
{
    return static_cast<std::int16_t>(octs_->value());
}

std::int16_t FMain::prgchgValue() const
{
    return static_cast<std::int16_t>(prgchg_->value());
}

QString FMain::command5Caption() const
{
    return command5_->text();
}

void FMain::setCommand5Caption(const QString& text)
{
    command5_->setText(text);
}

void FMain::setMdatBackColour(int index, Rgb colour)
{
    // Only one Mdat label is built, so any other index is ignored.
    if (index == 0) {
        mdat0_->setBackColour(colour);
    }
}

} // namespace beluta
