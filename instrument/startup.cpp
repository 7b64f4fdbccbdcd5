/*
 * Prepares the instrument when its form loads and shuts it down when the form closes. Form_Load
 * resets the shared store, fills the key and name tables and opens the MIDI output, and
 * Form_QueryUnload silences the held keys and closes it.
 */
#include "commdl.h"
#include "constc.h"
#include "instrument.h"
#include "midi/midi_out.h"
#include "mml.h"
#include "number_text.h"

namespace beluta
{

Instrument::Instrument(InstrumentView& view)
    : view_(view)
{
}

void Instrument::SetKeyCodes()
{
    for (int i = 0; i < KeyCount; ++i) {
        commdl.KeyCodes[i] = VirtualKeyMap[i];
    }
}

void Instrument::Form_Load()
{
    for (int i = 0; i < ScannedSlots; ++i) {
        commdl.KeyHeld[i] = 0;
    }
    // Note 0 is a real pitch, so an idle key needs its own marker.
    commdl.KeyNote.fill(NoKeyNote);
    commdl.MdatFlag = 0;
    commdl.ProgramNo = 1;
    commdl.Octave = 5;
    view_.setOctvCaption(SignBlankText(commdl.Octave));
    commdl.Velocity = 127;
    SetKeyCodes();
    // Must come before the caption below, which reads ProgramNames.
    SetNameTables();
    view_.setPrgNameCaption(SignBlankText(commdl.ProgramNo - 1) + QLatin1Char(':')
        + commdl.ProgramNames[commdl.ProgramNo - 1]);

    HMIDIOUT handle = commdl.MidiOutHandle;
    const MMRESULT status = midiOutOpen(&handle, MIDI_MAPPER, 0, 0, CALLBACK_NULL);
    commdl.MidiOutHandle = handle;
    // A failed open is only reported; loading carries on.
    if (status != MIDIOUT_OK) {
        view_.showMessageBox(QString::fromUtf16(OpenFailureText),
            QString::fromUtf16(ApplicationTitle),
            QString::fromStdString(MidiOutOpenFailureAdvice()));
    }
    midiOutShortMsg(commdl.MidiOutHandle, PackShortMsg(0xC0, commdl.ProgramNo));
    view_.setMDataCaption(QString());
}

void Instrument::Form_QueryUnload()
{
    // The note offs go through the output handle, so they must be sent before it is closed.
    ReleaseHeldKeys();
    midiOutClose(commdl.MidiOutHandle);
}

} // namespace beluta
