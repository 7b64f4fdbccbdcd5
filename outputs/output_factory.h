#pragma once

#include "midi/midi_mapper.h"
#include "midi/output_choice.h"
#include "midi/synth_options.h"

#include <string>

namespace beluta
{

/// A factory for the MIDI Mapper that makes the chosen backend: the synthesizer or an external
/// port (the dump output is the program's own).
MidiBackendFactory MakeBackendFactory(const OutputChoice& choice, const SynthOptions& synth);

/// A human-readable list of the output kinds and the external ports found now.
std::string DescribeOutputs();

} // namespace beluta
