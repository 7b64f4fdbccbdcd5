#pragma once

#include "input_choice.h"
#include "midi_input.h"
#include "midi_mapper.h"
#include "output_choice.h"
#include "standard_error.h"
#include "synth/synth_options.h"

#include <memory>
#include <string>

namespace beluta
{

/// The entry points of the outputs module, the shared object that holds the synthesizer and the
/// external MIDI ports with the libraries they need (FluidSynth, PulseAudio, JACK, ALSA, RtMidi).
/// The program loads it only for an output that needs it, so that the dump output starts without
/// those libraries.
struct OutputModule {
    /// The build the module comes from (OutputModuleBuild); first, so that the loader can read
    /// it from a module of any build before it calls anything.
    const char* build;
    /// Keeps libjack from starting a server and routes the libraries' logs and every line of the
    /// module to the program's standard error writer; before any thread.
    void (*prepare)(StandardErrorSink standardError);
    /// The synthesizer, opening on a worker from now on (PreloadSynth).
    MidiBackendFactory (*preloadSynth)(const SynthOptions& options);
    /// The backend of any output kind (MakeBackendFactory).
    MidiBackendFactory (*makeFactory)(const OutputChoice& choice, const SynthOptions& synth);
    /// The output kinds and the external ports found now (DescribeOutputs).
    std::string (*describeOutputs)();

    /// A MIDI input of the chosen kind, not yet open (MakeMidiInput).
    std::unique_ptr<MidiInput> (*makeInput)(const InputChoice& choice);
};

/// The name of the function the module exports; it returns its OutputModule.
inline constexpr const char* OutputModuleEntry = "beluta_output_module";
/// The module's file name, in the folder given by BELUTA_MODULE_DIR relative to the program.
inline constexpr const char* OutputModuleFile = "libbeluta_outputs.so";

/// Loads the outputs module once and returns its entry points, prepared; null when it cannot be
/// loaded, and then error says why. Call before any thread starts.
const OutputModule* LoadOutputModule(std::string& error);

/// Whether the chosen output is played by the outputs module: every output but the dump.
bool NeedsOutputModule(const OutputChoice& choice);

/// The chosen MIDI input from the outputs module, which is loaded now, not yet open; null when
/// the module cannot be loaded, and then error says why. Call before any thread starts.
std::unique_ptr<MidiInput> LoadMidiInput(const InputChoice& choice, std::string& error);

/// A factory of the chosen output's backends: the dump output from this program, any other from
/// the outputs module, which is loaded now; one that cannot be loaded makes backends whose open()
/// fails and says why. Call before any thread starts.
MidiBackendFactory OutputFactory(const OutputChoice& choice, const SynthOptions& synth);

/// As OutputFactory, but the synthesizer starts opening on a worker at once (PreloadSynth).
MidiBackendFactory PreloadedOutputFactory(const OutputChoice& choice, const SynthOptions& synth);

} // namespace beluta
