/*
 * Copies the constant program and pitch-class names into the shared store as QStrings, where the
 * captions and the note history read them.
 */
#include "mml.h"

#include "commdl.h"
#include "constc.h"

namespace beluta
{

void SetNameTables()
{
    for (std::size_t i = 0; i < GeneralMidiProgramNames.size(); ++i) {
        const auto name = GeneralMidiProgramNames[i];
        // The length is passed explicitly, so the name needs no terminator.
        commdl.ProgramNames[i]
            = QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    }
    for (std::size_t i = 0; i < PitchClassNames.size(); ++i) {
        const auto name = PitchClassNames[i];
        commdl.NoteNames[i] = QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    }
}

} // namespace beluta
