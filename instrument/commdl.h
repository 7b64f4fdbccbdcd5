#pragma once

// The shared store of the instrument: one instance for the whole process, read and written
// directly by the window handlers.

#include "midi/midi_out.h"

#include <QString>
#include <array>
#include <cstdint>

namespace beluta
{

/// KeyNote entry of a key that has no sounding note.
inline constexpr std::int16_t NoKeyNote = -1;

/// Every member starts at 0 or the empty text.
struct CommonStore {
    std::int16_t Octave = 0;
    std::int32_t Velocity = 0;
    std::int32_t ProgramNo = 0;
    HMIDIOUT MidiOutHandle = 0;

    std::array<std::int16_t, 256> KeyCodes {};
    std::array<std::int16_t, 256> KeyHeld {};
    std::array<QString, 257> ProgramNames;
    std::array<QString, 13> NoteNames;

    std::array<QString, 16> NoteHistory;
    /// The note number each key index last started, or NoKeyNote; lets a key stop its own note
    /// after the octave has changed.
    std::array<std::int16_t, 256> KeyNote {};
    std::int16_t MdatFlag = 0;
    std::int16_t EventOffset = 0;
};

/// The one store of the process.
extern CommonStore commdl;

} // namespace beluta
