#pragma once

#include "instrument_view.h"
#include "midi/sounding_ledger.h"

#include <QtGlobal>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>

namespace beluta
{

/// Windows virtual-key codes, one bit each: the keys of the computer keyboard that are down.
using KeySet = std::bitset<256>;

/// What pressed a key button: a mouse button (its Qt::MouseButton value) or a finger on a touch
/// screen (its touch point id).
struct Presser {
    enum class Kind : std::uint8_t { MouseButton, Finger };
    Kind kind;
    int id;
    auto operator<=>(const Presser&) const = default;
};

/// The main window's handlers: start-up, shutdown and playing, on the shared store.
class Instrument
{
public:
    explicit Instrument(InstrumentView& view);

    /// Puts the store in its start values, opens the MIDI output and sends the first program.
    void Form_Load();
    /// Stops every held key, then closes the MIDI output.
    void Form_QueryUnload();
    /// Fills KeyCodes slots 0 to 35 with the computer-key map.
    void SetKeyCodes();

    /// Starts the note of a key at the current octave and velocity and records it in the banner.
    void NoteOn(std::int16_t keyIndex);
    /// Stops the note the key started (the current octave's note if it started none).
    void NoteOff(std::int16_t keyIndex);

    /// A key went down in the window; keyCode is its Windows virtual-key code.
    void Form_KeyDown(std::int16_t keyCode, std::int16_t shift);
    /// A key came up in the window; auto-repeated releases must not be passed here.
    void Form_KeyUp(std::int16_t keyCode, std::int16_t shift);
    /// The window lost the keyboard focus: its key releases will go elsewhere.
    void Form_Deactivate();

    /// A mouse button went down on key button Command1(index); only the index matters.
    void Command1_MouseDown(
        std::int16_t index, std::int16_t button, std::int16_t shift, float x, float y);
    /// The mouse button pressed on Command1(index) was released.
    void Command1_MouseUp(
        std::int16_t index, std::int16_t button, std::int16_t shift, float x, float y);

    /// A mouse button or finger went down on Command1(index): remembers which key it holds, then
    /// runs the mouse-down handler. One that still held a key lost its release: that key goes up
    /// first.
    void PresserDown(Presser presser, std::int16_t index, std::int16_t button, std::int16_t shift,
        float x, float y);
    /// A mouse button or finger came up, wherever it is now: runs the mouse-up handler for the
    /// key it pressed, if it still holds one.
    void PresserUp(Presser presser, std::int16_t button, std::int16_t shift, float x, float y);
    /// The mouse buttons down now: a button not among them holds no key any more.
    void MouseButtonsDown(Qt::MouseButtons buttons);
    /// Every finger left the screen.
    void FingersLifted();
    /// Whether a mouse button or finger holds the key.
    bool HeldByPresser(std::int16_t index) const;

    /// The keyboard's real state is known, as it was at a focus change: every slot held by a
    /// computer key whose key is not down, and by no mouse button or finger, is released as its
    /// key-up would release it.
    void ReconcileHeldKeys(const KeySet& down);

    /// The first of slots 0 to 40 whose key code is keyCode and whose held flag is held, or -1;
    /// always -1 for code 0.
    int ScanKeySlot(std::int16_t keyCode, std::int16_t held) const;
    /// Black turns blue, any other colour green.
    void ApplyPressColour(std::int16_t index);
    /// Blue turns black, any other colour white.
    void ApplyReleaseColour(std::int16_t index);
    /// Releases one key as its key-up would: Note-Off, release colour, slot freed.
    void ReleaseKey(std::int16_t index);
    /// Releases every held key as its key-up would; no mouse button or finger holds one after.
    void ReleaseHeldKeys();

    void HScroll1_Change();
    /// Releases the first held key at the old octave, then takes the new octave.
    void Octs_Change();
    void Prgchg_Change();
    /// Switches the computer keyboard off and on by the button's caption; switching it off
    /// releases every held key, whose key-up the handlers would no longer hear.
    void Command5_Click();
    void Mdat_Click(std::int16_t index);

    /// A channel message from a sender of the MIDI input, packed status lowest: played through
    /// the MIDI output as it came, on its own channel, and its notes marked on the keys in view.
    void MidiIn_Message(std::uint32_t message, SoundingLedger::Source sender = 0);
    /// The MIDI input went away: the notes and pedals its senders held are released through the
    /// output and their marks go.
    void MidiIn_Gone();
    /// One sender of the MIDI input went away: as MidiIn_Gone, for what it held only.
    void MidiIn_SenderGone(SoundingLedger::Source sender);
    /// Whether an incoming note holds a mark, on any channel.
    bool InputNoteMarked(int note) const;
    /// Brings the marks on the keys up to the input's messages played since they were last
    /// drawn; MidiIn_Message leaves them for this, so that a flood redraws them once per frame.
    void ShowStaleInputMarks();

private:
    // Marks on the keys in view exactly the notes the input holds now.
    void ShowInputMarks();

    // Releases the keys of every mouse button or finger that gone says has gone up.
    void ReleasePressers(const std::function<bool(const Presser&)>& gone);

    InstrumentView& view_;
    std::map<Presser, std::int16_t> pressedKeys_;
    // What the MIDI input holds at the output.
    SoundingLedger input_;
    bool inputMarksStale_ = false;
};

} // namespace beluta
