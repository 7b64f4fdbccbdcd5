#pragma once

#include "midi/midi_mapper.h"
#include "synth_backend.h"

namespace beluta
{

/// Starts opening the embedded synthesizer on a worker thread at once, so that the SoundFont loads
/// and the audio driver connects while the window is being built. The factory's first backend
/// hands over that synthesizer: its open() waits for the worker and reports the worker's result,
/// so a failure still surfaces where the MIDI Mapper is opened. Later backends open afresh.
MidiBackendFactory PreloadSynth(const SynthOptions& options);

} // namespace beluta
