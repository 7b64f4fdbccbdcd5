#pragma once

#include "midi_backend.h"

#include <functional>
#include <memory>

namespace beluta
{

/// Makes the backend that the MIDI Mapper opens.
using MidiBackendFactory = std::function<std::unique_ptr<MidiBackend>()>;

/// Chooses what the MIDI Mapper opens from now on; an empty factory restores the default synth.
void SetMidiMapper(MidiBackendFactory factory);

/// Makes a backend for the MIDI Mapper as currently chosen.
std::unique_ptr<MidiBackend> MakeMapperBackend();

} // namespace beluta
