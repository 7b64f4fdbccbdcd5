#pragma once

#include <cstdint>
#include <string>

namespace beluta
{

/// The one seam between the MIDI output port and whatever plays the messages.
class MidiBackend
{
public:
    virtual ~MidiBackend() = default;

    /// Opens the output; on failure returns false and says why in diagnostic.
    virtual bool open(std::string& diagnostic) = 0;

    /// Sends one packed short message; never blocks and never throws.
    virtual bool send(std::uint32_t message) = 0;

    /// Closes the output; safe to call on a backend that never opened.
    virtual void close() = 0;
};

} // namespace beluta
