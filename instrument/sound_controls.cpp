/*
 * Reacts to the controls for velocity, octave, program and keyboard playing. Velocity and octave
 * are only stored in commdl, where NoteOn picks them up for the next note, while a program change
 * is also sent to the output at once.
 */
#include "commdl.h"
#include "constc.h"
#include "instrument.h"
#include "midi/midi_out.h"
#include "number_text.h"

namespace beluta
{

void Instrument::HScroll1_Change()
{
    commdl.Velocity = view_.hScroll1Value();
}

void Instrument::Octs_Change()
{
    for (std::int16_t i = 0; i < ScannedSlots; ++i) {
        if (commdl.KeyHeld[i] == -1) {
            NoteOff(i);
            commdl.KeyHeld[i] = 0;
            break;
        }
    }
    // A key still held across this change keeps its old note in KeyNote, so its release stops the
    // right pitch.
    commdl.Octave = view_.octsValue();
    view_.setOctvCaption(SignBlankText(commdl.Octave));
    // The marks depend on the octave, so the same input notes now belong to other keys.
    ShowInputMarks();
}

void Instrument::Prgchg_Change()
{
    commdl.ProgramNo = view_.prgchgValue();
    view_.setPrgNameCaption(
        SignBlankText(commdl.ProgramNo) + QLatin1Char(':') + commdl.ProgramNames[commdl.ProgramNo]);
    midiOutShortMsg(commdl.MidiOutHandle, PackShortMsg(0xC0, commdl.ProgramNo));
}

void Instrument::Command5_Click()
{
    // The caption itself is the record of whether keyboard playing is on.
    if (view_.command5Caption() == QStringView(PlayingCaption)) {
        view_.setCommand5Caption(QString::fromUtf16(NotPlayingCaption));
        // The handlers will not hear the releases of keys held now: stop their notes here.
        ReleaseHeldKeys();
        view_.setKeyPreview(false);
    } else {
        view_.setCommand5Caption(QString::fromUtf16(PlayingCaption));
        view_.setKeyPreview(true);
    }
}

void Instrument::Mdat_Click(std::int16_t index)
{
    if (commdl.MdatFlag == 0) {
        view_.setMdatBackColour(index, ColourRed);
        commdl.MdatFlag = -1;
    } else {
        view_.setMdatBackColour(index, ColourCyan);
        commdl.MdatFlag = 0;
    }
}

} // namespace beluta
