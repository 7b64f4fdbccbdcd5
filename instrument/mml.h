#pragma once

namespace beluta
{

/// Fills ProgramNames slots 0 to 127 and NoteNames slots 0 to 11 of the shared store.
void SetNameTables();

} // namespace beluta
