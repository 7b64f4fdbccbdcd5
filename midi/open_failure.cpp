/*
 * Turns a backend's technical diagnostic into one line the user can act on, by searching it for
 * known fragments in table order. The fragments must match the wording of the diagnostics: a
 * message reworded at its source falls through to the general line.
 */
#include "open_failure.h"

#include <array>

namespace beluta
{

namespace
{

// Both views point at string literals, so the table can be constexpr and owns no text.
struct Advice {
    std::string_view cause; ///< a text the backend's diagnostic holds
    std::string_view line;
};

// The first row whose cause the diagnostic holds gives the line.
constexpr std::array<Advice, 10> Advices = { {
    { "SynthBackend::open: no audio output could be opened",
        "No sound server answered. Start PulseAudio or PipeWire, or choose another output with "
        "--output." },
    { "SynthBackend::open: cannot use the SoundFont",
        "The SoundFont given with --soundfont cannot be read. Name another one, or leave "
        "--soundfont out." },
    { "SynthBackend::open: no General MIDI SoundFont found",
        "No SoundFont is installed. Install the package fluid-soundfont-gm, or name one with "
        "--soundfont." },
    { "could not load the SoundFont",
        "The SoundFont could not be loaded. Name another one with --soundfont." },
    { "did not answer within",
        "The MIDI or sound server does not answer. Restart it, or choose another output with "
        "--output." },
    { "no JACK server is running",
        "No JACK server is running. Start JACK, or choose another output with --output." },
    { "no port whose name contains",
        "No MIDI port has the name given with --output. See beluta --list-outputs." },
    { "cannot open an ALSA",
        "The ALSA sequencer is not available. Load the kernel module snd-seq, or choose another "
        "output with --output." },
    { "outputs module",
        "The program's outputs module is missing or broken. Reinstall beluta, or choose --output "
        "dump." },
    { "DumpBackend::open",
        "Standard output cannot be written. Start beluta with its output open, or choose another "
        "output with --output." },
} };

} // namespace

std::string OpenFailureAdvice(std::string_view diagnostic)
{
    for (const Advice& advice : Advices) {
        // The cause may stand anywhere in the text: "cannot load the outputs module ...: it is a
        // directory, not the module" matches on "outputs module" and gives the advice to
        // reinstall. A diagnostic that holds two causes gets the line of the earlier row, so a
        // broader fragment belongs below a narrower one.
        if (diagnostic.find(advice.cause) != std::string_view::npos) {
            return std::string(advice.line);
        }
    }
    return "The MIDI output could not be opened. Choose another output with --output; beluta "
           "--help lists them.";
}

} // namespace beluta
