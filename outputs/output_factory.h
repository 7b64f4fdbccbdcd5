#pragma once

#include "midi/input_choice.h"
#include "midi/midi_input.h"
#include "midi/midi_mapper.h"
#include "midi/output_choice.h"
#include "synth/synth_options.h"

#include <string>

namespace beluta
{

/// A factory for the MIDI Mapper that makes the chosen backend: the synthesizer or an external
/// port (the dump output is the program's own).
MidiBackendFactory MakeBackendFactory(const OutputChoice& choice, const SynthOptions& synth);

/// A human-readable list of the output and input kinds and the external ports found now.
std::string DescribeOutputs();

/// The MIDI input of the chosen kind, not yet open.
std::unique_ptr<MidiInput> MakeMidiInput(const InputChoice& choice);

} // namespace beluta
