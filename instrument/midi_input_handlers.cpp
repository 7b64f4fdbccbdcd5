#include "commdl.h"
#include "constc.h"
#include "instrument.h"
#include "midi/midi_out.h"

namespace beluta
{

namespace
{
// The input's senders are not told apart: one source for all of them.
constexpr SoundingLedger::Source InputSource = 0;
} // namespace

void Instrument::MidiIn_Message(std::uint32_t message)
{
    // Passed on unchanged: the input's bytes are MIDI data bytes already.
    midiOutShortMsg(commdl.MidiOutHandle, message);
    const std::size_t before = input_.held();
    const bool noteMessage = (message & 0xE0u) == 0x80u || (message & 0xF0u) == 0xB0u;
    input_.record(InputSource, message);
    inputMarksStale_ = inputMarksStale_ || (noteMessage && input_.held() != before);
}

void Instrument::MidiIn_Gone()
{
    input_.release(
        InputSource, [](std::uint32_t message) { midiOutShortMsg(commdl.MidiOutHandle, message); });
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
        view_.setCommand1InputMark(index, InputNoteMarked(commdl.Octave * 12 + index));
    }
}

} // namespace beluta
