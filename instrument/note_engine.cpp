#include "commdl.h"
#include "instrument.h"
#include "midi/midi_out.h"

namespace beluta
{

namespace
{
constexpr int HistoryNames = 15;
constexpr int NoteOnStatus = 0x90;
constexpr int NoteOffStatus = 0x80;

std::int16_t NoteNumber(std::int16_t keyIndex)
{
    return static_cast<std::int16_t>(commdl.Octave * 12 + keyIndex);
}
} // namespace

void Instrument::NoteOn(std::int16_t keyIndex)
{
    const std::int16_t note = NoteNumber(keyIndex);
    // Started again at another octave while its first note sounds (mouse and computer key on one
    // key), the key stops that note first: it remembers only one, so no release would reach it.
    if (const std::int16_t sounding = commdl.KeyNote[keyIndex];
        sounding != NoKeyNote && sounding != note) {
        midiOutShortMsg(commdl.MidiOutHandle, PackShortMsg(NoteOffStatus, sounding));
    }
    midiOutShortMsg(commdl.MidiOutHandle, PackShortMsg(NoteOnStatus, note, commdl.Velocity));
    commdl.KeyNote[keyIndex] = note;

    auto& history = commdl.NoteHistory;
    for (int slot = HistoryNames - 1; slot >= 1; --slot) {
        history[slot] = std::move(history[slot - 1]);
    }
    history[0] = commdl.NoteNames[keyIndex % 12];

    QString banner;
    banner.reserve(2 * static_cast<qsizetype>(HistoryNames));
    for (int slot = HistoryNames - 1; slot >= 0; --slot) {
        banner += history[slot];
    }
    view_.setMDataCaption(banner);
}

void Instrument::NoteOff(std::int16_t keyIndex)
{
    std::int16_t note = commdl.KeyNote[keyIndex];
    if (note == NoKeyNote) {
        note = NoteNumber(keyIndex);
    }
    commdl.KeyNote[keyIndex] = NoKeyNote;
    midiOutShortMsg(commdl.MidiOutHandle, PackShortMsg(NoteOffStatus, note));
}

} // namespace beluta
