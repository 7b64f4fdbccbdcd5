/*
 * Plays incoming MIDI messages on the output and remembers, per channel, which notes and sustain
 * pedals the input holds. MidiIn_Message keeps that record, ShowInputMarks draws the notes in it
 * on the keys, and MidiIn_Gone uses it to release what a vanished input left sounding.
 */
#include "commdl.h"
#include "constc.h"
#include "instrument.h"
#include "midi/midi_out.h"

namespace beluta
{

namespace
{
std::size_t noteBit(int channel, int note)
{
    // Each channel owns 128 consecutive bits, so channel 2, note 60 is bit 316.
    return static_cast<std::size_t>(channel) * 128 + static_cast<std::size_t>(note);
}
} // namespace

void Instrument::MidiIn_Message(std::uint32_t message)
{
    // Passed on unchanged: the input's bytes are MIDI data bytes already.
    midiOutShortMsg(commdl.MidiOutHandle, message);
    const int status = static_cast<int>(message & 0xF0u);
    const int channel = static_cast<int>(message & 0x0Fu);
    const int data1 = static_cast<int>((message >> 8) & 0x7Fu);
    const int data2 = static_cast<int>((message >> 16) & 0x7Fu);
    // MIDI treats a note on with velocity 0 as a note off, so it falls to the next branch. Message
    // 0x643C91 is channel 1, note 60, velocity 100 and sets bit 188.
    if (status == 0x90 && data2 != 0) {
        inputNotes_.set(noteBit(channel, data1));
    } else if (status == 0x80 || status == 0x90) {
        inputNotes_.reset(noteBit(channel, data1));
    } else if (status == 0xB0 && (data1 == 120 || data1 == 123)) {
        for (int note = 0; note < 128; ++note) {
            inputNotes_.reset(noteBit(channel, note));
        }
    } else if (status == 0xB0 && (data1 == 64 || data1 == 121)) {
        // Controller 121 resets the controllers, so it lifts the pedal whatever its value. Pedals
        // have no mark on the keys, hence the early return.
        inputPedals_.set(static_cast<std::size_t>(channel), data1 == 64 && data2 >= 64);
        return;
    } else {
        return;
    }
    ShowInputMarks();
}

void Instrument::MidiIn_Gone()
{
    for (int channel = 0; channel < 16; ++channel) {
        for (int note = 0; note < 128; ++note) {
            if (inputNotes_.test(noteBit(channel, note))) {
                midiOutShortMsg(commdl.MidiOutHandle, PackShortMsg(0x80 | channel, note));
            }
        }
        if (inputPedals_.test(static_cast<std::size_t>(channel))) {
            midiOutShortMsg(commdl.MidiOutHandle, PackShortMsg(0xB0 | channel, 64, 0));
        }
    }
    // Cleared only after the loop, which needs both records to know what to release.
    inputNotes_.reset();
    inputPedals_.reset();
    ShowInputMarks();
}

bool Instrument::InputNoteMarked(int note) const
{
    // High octaves run past the MIDI range: octave 10 with key 8 gives 128, which noteBit would
    // place on note 0 of the next channel.
    if (note < 0 || note > 127) {
        return false;
    }
    for (int channel = 0; channel < 16; ++channel) {
        if (inputNotes_.test(noteBit(channel, note))) {
            return true;
        }
    }
    return false;
}

void Instrument::ShowInputMarks()
{
    for (int index = 0; index < KeyCount; ++index) {
        view_.setCommand1InputMark(index, InputNoteMarked(commdl.Octave * 12 + index));
    }
}

} // namespace beluta
