#pragma once

#include "midi_backend.h"

#include <memory>
#include <string>
#include <vector>

class RtMidiOut;

namespace beluta
{

class JackServerWatch;

/// The external MIDI systems an RtMidi backend can reach.
enum class ExternalMidiApi { Alsa, Jack };

/// An external MIDI output port through RtMidi: a virtual port, or a connection to a named one.
class RtMidiBackend : public MidiBackend
{
public:
    /// portMatch empty: open a virtual port others can connect to; otherwise connect to the
    /// first port whose name contains portMatch.
    RtMidiBackend(ExternalMidiApi api, std::string portMatch);
    ~RtMidiBackend() override;
    RtMidiBackend(const RtMidiBackend&) = delete;
    RtMidiBackend& operator=(const RtMidiBackend&) = delete;

    bool open(std::string& diagnostic) override;
    bool send(std::uint32_t message) override;
    void close() override;

    /// The destination ports of api, or a one-line reason why none can be listed.
    static std::vector<std::string> listPorts(ExternalMidiApi api, std::string& error);

private:
    ExternalMidiApi api_;
    std::string portMatch_;
    std::unique_ptr<RtMidiOut> out_;
    std::string lastError_;
    std::unique_ptr<JackServerWatch> jackWatch_;
};

} // namespace beluta
