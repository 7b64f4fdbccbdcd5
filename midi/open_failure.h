#pragma once

#include <string>

namespace beluta
{

/// Why an open of the MIDI output failed, as far as the advice tells causes apart.
enum class OpenFailureCause {
    Unknown,
    NoSoundServer, ///< the synthesizer found no audio output that opens
    SoundFontUnreadable, ///< the SoundFont given with --soundfont cannot be read
    NoSoundFont, ///< no General MIDI SoundFont is installed
    SoundFontNotLoaded, ///< FluidSynth could not load the SoundFont
    ServerNotAnswering, ///< the MIDI or sound server did not answer in time
    NoJackServer,
    NoSuchPort, ///< no port has the name given with --output
    NoAlsaSequencer,
    OutputsModule, ///< the outputs module is missing or broken
    StandardOutput, ///< the dump output cannot write to standard output
};

/// A failed open: its cause, and the backend's diagnostic, which names what failed and how.
struct OpenFailure {
    OpenFailureCause cause = OpenFailureCause::Unknown;
    std::string diagnostic;
};

/// One short line in English that names the cause of a failed open and its fix, for the
/// failure box and standard error. optionsGiven: the program was started with options; without
/// any (from the desktop menu) the fix is better named as what the menu offers.
std::string OpenFailureAdvice(OpenFailureCause cause, bool optionsGiven);

/// Says a failed open on standard error: the diagnostic, then the advice.
void SayOpenFailure(const OpenFailure& failure, bool optionsGiven);

} // namespace beluta
