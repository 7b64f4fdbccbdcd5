/*
 * Plays incoming MIDI messages straight through the output while a ledger records what each sender
 * holds. A message only flags the key marks as stale, and a later call redraws them. When a sender
 * goes away, its notes are released and the marks redrawn at once.
 */
#include "commdl.h"
#include "constc.h"
#include "instrument.h"
#include "midi/midi_out.h"

namespace beluta
{

namespace
{
void sendToOutput(std::uint32_t message)
{
    midiOutShortMsg(commdl.MidiOutHandle, message);
}
} // namespace

void Instrument::MidiIn_Message(std::uint32_t message, SoundingLedger::Source sender)
{
    // Passed on unchanged: the input's bytes are MIDI data bytes already.
    midiOutShortMsg(commdl.MidiOutHandle, message);
    const std::size_t before = input_.held();
    // The first mask matches Note-Off and Note-On on any channel (0x93 & 0xE0 is 0x80), the second
    // control changes.
    const bool noteMessage = (message & 0xE0u) == 0x80u || (message & 0xF0u) == 0xB0u;
    input_.record(sender, message);
    inputMarksStale_ = inputMarksStale_ || (noteMessage && input_.held() != before);
}

void Instrument::MidiIn_Gone()
{
    input_.releaseAll(sendToOutput);
    ShowInputMarks();
}

void Instrument::MidiIn_SenderGone(SoundingLedger::Source sender)
{
    input_.release(sender, sendToOutput);
    ShowInputMarks();
}

bool Instrument::InputNoteMarked(int note) const
{
    return input_.noteHeld(note);
}

void Instrument::ShowStaleInputMarks()
{
    if (inputMarksStale_) {
        ShowInputMarks();
    }
}

void Instrument::ShowInputMarks()
{
    inputMarksStale_ = false;
    for (int index = 0; index < KeyCount; ++index) {
        // At octave 5 the 36 keys cover notes 60 to 95.
        view_.setCommand1InputMark(index, InputNoteMarked(commdl.Octave * 12 + index));
    }
}

} // namespace beluta
