/*
 * Turns an output choice into a function that makes the matching backend, and builds the text that
 * lists the outputs with the ports present now. Making the factory opens nothing: a backend is
 * constructed at each call of the returned function, and opening it is left to the caller.
 */
#include "output_factory.h"

#include "ports/rtmidi_backend.h"
#include "synth/synth_backend.h"

namespace beluta
{

MidiBackendFactory MakeBackendFactory(const OutputChoice& choice, const SynthOptions& synth)
{
    switch (choice.kind) {
    case OutputChoice::Kind::Alsa:
        // The name is captured by value, so the factory stays usable after choice is gone.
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
        // A new string for each system, since listPorts() writes it only on failure and an ALSA
        // error would otherwise carry over to JACK.
        std::string error;
        auto ports = RtMidiBackend::listPorts(api, error);
        text += std::string(name) + " ports:";
        // A failed listing prints "none" with its reason in brackets, while a working system
        // without ports prints "none" alone.
        if (!error.empty()) {
            text += " none (" + error + ")\n";
            continue;
        }
        if (ports.empty()) {
            text += " none\n";
            continue;
        }
        text += "\n";
        for (const auto& port : ports) {
            text += "  " + port + "\n";
        }
    }
    return text;
}

} // namespace beluta
