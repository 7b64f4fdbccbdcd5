/*
 * Turns the cause of a failed open into a line of advice and says it on standard error. A cause is
 * looked up in a fixed table, with a general line for one that has no entry, and a launch without
 * options may get a sentence about the menu added. SayOpenFailure builds on the same advice, so
 * the line it says matches what OpenFailureAdvice returns for the same arguments.
 */
#include "open_failure.h"

#include "menu_actions.h"
#include "standard_error.h"

#include <array>
#include <string_view>
#include <utility>

namespace beluta
{

namespace
{

using Cause = OpenFailureCause;

// Unknown has no entry, so it falls through to the general line. Keep the 10 equal to the number
// of entries: a spare slot would be value-initialised to Unknown with an empty text, and would
// then match Unknown first.
constexpr std::array<std::pair<Cause, std::string_view>, 10> Advices = { {
    { Cause::NoSoundServer,
        "No sound server answered. Start PulseAudio or PipeWire, or choose another output with "
        "--output." },
    { Cause::SoundFontUnreadable,
        "The SoundFont given with --soundfont cannot be read. Name another one, or leave "
        "--soundfont out." },
    { Cause::NoSoundFont,
        "No SoundFont is installed. Install the package fluid-soundfont-gm, or name one with "
        "--soundfont." },
    { Cause::SoundFontNotLoaded,
        "The SoundFont could not be loaded. Name another one with --soundfont." },
    { Cause::ServerNotAnswering,
        "The MIDI or sound server does not answer. Restart it, or choose another output with "
        "--output." },
    { Cause::NoJackServer,
        "No JACK server is running. Start JACK, or choose another output with --output." },
    { Cause::NoSuchPort,
        "No MIDI port has the name given with --output. See beluta --list-outputs." },
    { Cause::NoAlsaSequencer,
        "The ALSA sequencer is not available. Load the kernel module snd-seq, or choose another "
        "output with --output." },
    { Cause::OutputsModule,
        "The program's outputs module is missing or broken. Reinstall beluta, or choose --output "
        "dump." },
    { Cause::StandardOutput,
        "Standard output cannot be written. Start beluta with its output open, or choose another "
        "output with --output." },
} };

} // namespace

namespace
{

// The view points into string literals, so it stays valid after the return.
std::string_view CauseAdvice(OpenFailureCause cause)
{
    for (const auto& [known, line] : Advices) {
        if (known == cause) {
            return line;
        }
    }
    return "The MIDI output could not be opened. Choose another output with --output; beluta "
           "--help lists them.";
}

} // namespace

std::string OpenFailureAdvice(OpenFailureCause cause, bool optionsGiven)
{
    std::string advice(CauseAdvice(cause));
    // Started from the desktop menu, the user has no command line but the entry's actions.
    if (const std::string menu = optionsGiven ? std::string() : LaunchMenuActionsAdvice();
        !menu.empty()) {
        advice += " " + menu;
    }
    return advice;
}

void SayOpenFailure(const OpenFailure& failure, bool optionsGiven)
{
    // The diagnostic may be empty, as when no backend was made; then only the advice is said.
    if (!failure.diagnostic.empty()) {
        Say(failure.diagnostic);
    }
    Say(OpenFailureAdvice(failure.cause, optionsGiven));
}

} // namespace beluta
