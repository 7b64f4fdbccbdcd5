#pragma once

#include "audio_output.h"

#include <cstdint>

namespace beluta
{

/// The synthesizer's sound through SDL's audio device, which reaches whatever SDL finds
/// (PulseAudio, PipeWire, ALSA), rendered in SDL's audio callback.
class SdlOutput : public AudioOutput
{
public:
    explicit SdlOutput(int latencyMs);
    ~SdlOutput() override;
    SdlOutput(const SdlOutput&) = delete;
    SdlOutput& operator=(const SdlOutput&) = delete;

    std::optional<double> connect(std::string& problem) override;
    bool start(SynthRenderer& renderer, std::string& problem) override;

private:
    int latencyMs_;
    bool sdlAudio_ = false;
    std::uint32_t device_ = 0;
    int rate_ = 48000;
};

} // namespace beluta
