/*
 * Turns computer keys and mouse presses on the Command1 buttons into notes and button colours.
 * Both routes share commdl.KeyHeld: a press starts the note, recolours the button and marks the
 * slot held, and a release undoes all three. Key events first find their slot through ScanKeySlot,
 * while mouse events bring the index with them. ReleaseHeldKeys walks the same marks to let go of
 * everything at once.
 */
#include "commdl.h"
#include "constc.h"
#include "instrument.h"

namespace beluta
{

namespace
{
constexpr std::int16_t Held = -1;
constexpr std::int16_t Free = 0;
} // namespace

int Instrument::ScanKeySlot(std::int16_t keyCode, std::int16_t held) const
{
    // Code 0 names no key; the scan would match the empty slot 36, which has no button.
    if (keyCode == 0) {
        return -1;
    }
    for (int i = 0; i < ScannedSlots; ++i) {
        if (commdl.KeyCodes[i] == keyCode && commdl.KeyHeld[i] == held) {
            return i;
        }
    }
    return -1;
}

void Instrument::ApplyPressColour(std::int16_t index)
{
    // The button's present colour is the only record of its kind: black turns blue and anything
    // else turns green, which ApplyReleaseColour reads to restore black or white.
    view_.setCommand1BackColour(
        index, view_.command1BackColour(index) == ColourBlack ? ColourBlue : ColourGreen);
}

void Instrument::ApplyReleaseColour(std::int16_t index)
{
    view_.setCommand1BackColour(
        index, view_.command1BackColour(index) == ColourBlue ? ColourBlack : ColourWhite);
}

void Instrument::Form_KeyDown(std::int16_t keyCode, std::int16_t)
{
    // Only a free slot matches, so the auto-repeat of a key whose slot is already held does not
    // start the note again.
    const int slot = ScanKeySlot(keyCode, Free);
    if (slot < 0) {
        return;
    }
    const auto i = static_cast<std::int16_t>(slot);
    NoteOn(i);
    ApplyPressColour(i);
    commdl.KeyHeld[i] = Held;
}

void Instrument::Form_KeyUp(std::int16_t keyCode, std::int16_t)
{
    // A key up whose slot was already freed, for example by ReleaseHeldKeys, finds nothing here
    // and sends no second note off.
    const int slot = ScanKeySlot(keyCode, Held);
    if (slot < 0) {
        return;
    }
    const auto i = static_cast<std::int16_t>(slot);
    NoteOff(i);
    ApplyReleaseColour(i);
    commdl.KeyHeld[i] = Free;
}

void Instrument::Command1_MouseDown(std::int16_t index, std::int16_t, std::int16_t, float, float)
{
    NoteOn(index);
    commdl.KeyHeld[index] = Held;
    ApplyPressColour(index);
}

void Instrument::Command1_MouseUp(std::int16_t index, std::int16_t, std::int16_t, float, float)
{
    NoteOff(index);
    commdl.KeyHeld[index] = Free;
    ApplyReleaseColour(index);
}

void Instrument::ReleaseKey(std::int16_t index)
{
    NoteOff(index);
    ApplyReleaseColour(index);
    commdl.KeyHeld[index] = Free;
}

void Instrument::ReleaseHeldKeys()
{
    for (std::int16_t i = 0; i < KeyCount; ++i) {
        if (commdl.KeyHeld[i] == Held) {
            ReleaseKey(i);
        }
    }
    // Those releases already happened: the buttons' and fingers' later ups belong to no key.
    pressedKeys_.clear();
}

void Instrument::Form_Deactivate()
{
    // Without the focus the form would miss the coming key ups, and the held notes would sound on.
    ReleaseHeldKeys();
}

} // namespace beluta
