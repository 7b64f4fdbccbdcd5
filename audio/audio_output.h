#pragma once

#include <functional>
#include <optional>
#include <string>

namespace beluta
{

class SynthRenderer;

/// Called from an audio thread when the sound server went away; the output reconnects itself.
using AudioLossHandler = std::function<void(const std::string& what)>;

/// One way of getting the synthesizer's sound to the listener. connect() comes first and tells
/// the rate to build the synthesizer at; start() then pulls audio from the renderer until the
/// output is destroyed.
class AudioOutput
{
public:
    virtual ~AudioOutput() = default;

    /// Reaches the sound server; returns the sample rate to render at, or nothing and why not.
    virtual std::optional<double> connect(std::string& problem) = 0;

    /// Starts the stream; the renderer outlives the output.
    virtual bool start(SynthRenderer& renderer, std::string& problem) = 0;

    /// What the listener waits between a note and its sound at the server's output, as the
    /// server reports it; nothing when the driver cannot tell.
    virtual std::optional<double> latencyMs() const { return std::nullopt; }

    /// True when connect() failed because the server was there but did not answer (stopped or
    /// overloaded): outputs that reach the same server through another library would hang too.
    virtual bool serverStalled() const { return false; }

    /// True while the sound server is away or has stopped asking for sound: nothing renders.
    virtual bool lost() const { return false; }

    /// True once the stream plays steadily, so that a server that stops asking for sound is
    /// noticed; outputs without such a watch always.
    virtual bool playing() const { return true; }

    /// Called from the sending thread before a note starts, without waiting: an output that
    /// paused its stream while nothing sounded resumes it.
    virtual void wake() { }

    /// A note to the user when the latency asked for could not be had; empty otherwise.
    virtual std::string latencyNote() const { return {}; }
};

} // namespace beluta
