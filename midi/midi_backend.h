#pragma once

#include "open_failure.h"

#include <cstdint>
#include <string>
#include <utility>

namespace beluta
{

/// The one seam between the MIDI output port and whatever plays the messages.
class MidiBackend
{
public:
    virtual ~MidiBackend() = default;

    /// Opens the output; on failure returns false and says what failed and why in failure.
    virtual bool open(OpenFailure& failure) = 0;

    /// As open(OpenFailure&), for a caller that needs only the diagnostic.
    bool open(std::string& diagnostic)
    {
        OpenFailure failure;
        const bool opened = open(failure);
        diagnostic = std::move(failure.diagnostic);
        return opened;
    }

    /// Sends one packed short message; never blocks and never throws.
    virtual bool send(std::uint32_t message) = 0;

    /// Closes the output; safe to call on a backend that never opened.
    virtual void close() = 0;
};

} // namespace beluta
