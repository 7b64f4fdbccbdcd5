#pragma once

// What the output and the input ports share about an RtMidi API: its name, the hints and
// messages about its server, and the listing of its ports within the server's bound.

#include "logs/jack_clients.h"
#include "logs/probe_guard.h"
#include "midi/bounded_call.h"

#include <rtmidi/RtMidi.h>

#include <exception>
#include <string>
#include <vector>

namespace beluta
{

inline constexpr const char* NoJackServer = "no JACK server is running";
inline constexpr const char* UnopenedAlsaSequencer
    = "its sequencer (/dev/snd/seq) cannot be opened";

inline const char* RtMidiApiName(RtMidi::Api api)
{
    return api == RtMidi::LINUX_ALSA ? "ALSA" : "JACK";
}

inline std::string RtMidiServerHint(RtMidi::Api api)
{
    return api == RtMidi::LINUX_ALSA
        ? "Is the ALSA sequencer available (/dev/snd/seq, kernel module snd-seq)?"
        : "Is a JACK server running (jackd, or PipeWire's JACK support)?";
}

inline std::string RtMidiNotAnswering(RtMidi::Api api)
{
    return std::string("the ") + RtMidiApiName(api) + " server did not answer within "
        + ServerTimeoutText();
}

// RtMidi's JACK API only warns when no server runs; asked anything more, it tries again and
// leaks the first attempt's buffer. So its warning is the answer.
inline bool RtMidiNoServerAnswered(RtMidi::Api api, const std::string& log)
{
    return api == RtMidi::UNIX_JACK && log.find("JACK server not running") != std::string::npos;
}

/// The names of the ports an RtMidiIn or RtMidiOut of the API sees, or nothing with the reason
/// in error; gives up when the server does not answer within ServerTimeout.
template <typename Port>
std::vector<std::string> ListRtMidiPorts(
    RtMidi::Api api, const char* clientName, std::string& error)
{
    struct Listing {
        std::vector<std::string> names;
        std::string error;
    };
    const std::string unavailable = std::string(RtMidiApiName(api)) + " unavailable: ";
    auto listing = CallWithin<Listing>(ServerTimeout, [api, clientName, unavailable] {
        Listing found;
        // RtMidi's JACK ports open a client, which is counted from before its open to its close.
        ReservedJackClient reservation;
        if (api == RtMidi::UNIX_JACK && !(reservation = ReservedJackClient::Reserve()).held()) {
            found.error = unavailable + NoJackServer;
            return found;
        }
        ProbeGuard guard;
        try {
            Port port(api, clientName);
            std::string log = guard.take();
            if (RtMidiNoServerAnswered(api, log)) {
                found.error = unavailable + NoJackServer;
                return found;
            }
            std::string ignored;
            port.setErrorCallback([](RtMidiError::Type, const std::string& text,
                                      void* sink) { *static_cast<std::string*>(sink) = text; },
                &ignored);
            for (unsigned i = 0, n = port.getPortCount(); i < n; ++i) {
                found.names.push_back(port.getPortName(i));
            }
            log += guard.take();
            // The JACK API does not throw without a server; it only warns.
            if (found.names.empty() && !log.empty()) {
                found.error = unavailable + log;
            }
        } catch (const std::exception& e) {
            // RtMidi's words for a sequencer that cannot be opened, which ours name.
            const std::string what = e.what();
            found.error = unavailable
                + (what.find("error creating ALSA sequencer client object") != std::string::npos
                        ? std::string(UnopenedAlsaSequencer)
                        : what);
        }
        return found;
    });
    if (!listing) {
        error = unavailable + RtMidiNotAnswering(api) + "; is it stopped?";
        return {};
    }
    error = listing->error;
    return listing->names;
}

} // namespace beluta
