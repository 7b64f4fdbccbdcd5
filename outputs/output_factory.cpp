/*
 * Maps the user's output and input choices to the classes that carry them out, and builds the text
 * that lists them. An output choice becomes a callable that constructs a backend whenever it is
 * invoked, while an input choice becomes an object at once. The listing joins fixed descriptions
 * with the ports that the ALSA and JACK queries report at that moment. Nothing is kept between
 * calls.
 */
#include "output_factory.h"

#include "ports/alsa_sequencer_input.h"
#include "ports/rtmidi_backend.h"
#include "ports/rtmidi_input.h"
#include "synth/synth_backend.h"

namespace beluta
{

// The port text or the synthesizer options are copied into the returned callable, so it can
// outlive both arguments and be invoked more than once. No port is touched until then.
MidiBackendFactory MakeBackendFactory(const OutputChoice& choice, const SynthOptions& synth)
{
    switch (choice.kind) {
    case OutputChoice::Kind::Alsa:
        return [port = choice.portMatch] {
            return std::make_unique<RtMidiBackend>(ExternalMidiApi::Alsa, port);
        };
    case OutputChoice::Kind::Jack:
        return [port = choice.portMatch] {
            return std::make_unique<RtMidiBackend>(ExternalMidiApi::Jack, port);
        };
    case OutputChoice::Kind::Synth:
    case OutputChoice::Kind::Dump: // the program's own output, never asked of the module
        break;
    }
    return [synth] { return std::make_unique<SynthBackend>(synth); };
}

std::unique_ptr<MidiInput> MakeMidiInput(const InputChoice& choice)
{
    // The ALSA sequencer names the sender of each event, which RtMidi does not pass on.
    if (choice.kind == InputChoice::Kind::Alsa) {
        return std::make_unique<AlsaSequencerInput>(choice);
    }
    return std::make_unique<RtMidiInput>(choice);
}

namespace
{
// One line per port under its heading, or why there is none.
void describePorts(std::string& text, const std::string& heading,
    const std::vector<std::string>& ports, const std::string& error)
{
    text += heading + ":";
    // An error wins over the names: ports found before a failure are not shown. Without a JACK
    // server the line reads "JACK ports: none (JACK unavailable: no JACK server is running)".
    if (!error.empty()) {
        text += " none (" + error + ")\n";
        return;
    }
    if (ports.empty()) {
        text += " none\n";
        return;
    }
    text += "\n";
    for (const auto& port : ports) {
        text += "  " + port + "\n";
    }
}
} // namespace

std::string DescribeOutputs()
{
    std::string text
        = "Outputs:\n"
          "  synth        the embedded General MIDI synthesizer (default)\n"
          "  alsa[:NAME]  an ALSA sequencer port: virtual, or the first port whose name contains "
          "NAME\n"
          "  jack[:NAME]  a JACK MIDI port: virtual, or the first port whose name contains NAME\n"
          "  dump         one line of hex bytes per message on standard output\n";
    for (auto [api, name] : { std::pair { ExternalMidiApi::Alsa, "ALSA" },
             std::pair { ExternalMidiApi::Jack, "JACK" } }) {
        std::string error;
        // A server that does not answer costs up to ServerTimeout here. The reason comes back in a
        // string of this round's own, so trouble with ALSA still leaves the JACK ports listed.
        const auto ports = RtMidiBackend::listPorts(api, error);
        describePorts(text, std::string(name) + " ports", ports, error);
    }
    text += "Inputs (--input):\n"
            "  alsa[:NAME]  the ALSA sequencer port BELUTA:MIDI in, or it connected to the first "
            "source whose name contains NAME\n"
            "  jack[:NAME]  the JACK MIDI port BELUTA:MIDI in, or it connected to the first "
            "source whose name contains NAME\n";
    for (auto [kind, name] : { std::pair { InputChoice::Kind::Alsa, "ALSA" },
             std::pair { InputChoice::Kind::Jack, "JACK" } }) {
        std::string error;
        const auto sources = RtMidiInput::listSources(kind, error);
        describePorts(text, std::string(name) + " sources", sources, error);
    }
    return text;
}

} // namespace beluta
