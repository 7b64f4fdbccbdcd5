#pragma once

#include "midi/midi_backend.h"

#include <memory>
#include <string>
#include <vector>

namespace beluta
{

// What the port thread shares with the backend that started it.
struct ExternalPort;

/// The external MIDI systems an RtMidi backend can reach.
enum class ExternalMidiApi { Alsa, Jack };

/// An external MIDI output port through RtMidi: a virtual port, or a connection to a named one.
/// The port lives on a thread of its own, so that a server that stalls never holds up the
/// caller: sends are queued and dropped (said once on standard error) when the queue is full,
/// and the open and the close wait for the server at most ServerTimeout.
class RtMidiBackend : public MidiBackend
{
public:
    /// portMatch empty: open a virtual port others can connect to; otherwise connect to the
    /// first port whose name contains portMatch.
    RtMidiBackend(ExternalMidiApi api, std::string portMatch);
    ~RtMidiBackend() override;
    RtMidiBackend(const RtMidiBackend&) = delete;
    RtMidiBackend& operator=(const RtMidiBackend&) = delete;

    using MidiBackend::open;
    bool open(OpenFailure& failure) override;
    bool send(std::uint32_t message) override;
    /// Sends what is queued, then closes the port; gives up waiting after ServerTimeout.
    void close() override;

    /// The destination ports of api, or a one-line reason why none can be listed.
    static std::vector<std::string> listPorts(ExternalMidiApi api, std::string& error);

private:
    ExternalMidiApi api_;
    std::string portMatch_;
    std::shared_ptr<ExternalPort> port_;
    bool dropSaid_ = false;
};

} // namespace beluta
