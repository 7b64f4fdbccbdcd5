#pragma once

#include <fluidsynth/types.h>

#include "audio_output.h"

namespace beluta
{

/// The synthesizer's sound through one of FluidSynth's own audio drivers that take a callback
/// (alsa), with our renderer in it.
class FluidDriverOutput : public AudioOutput
{
public:
    FluidDriverOutput(std::string driver, int latencyMs);
    ~FluidDriverOutput() override;
    FluidDriverOutput(const FluidDriverOutput&) = delete;
    FluidDriverOutput& operator=(const FluidDriverOutput&) = delete;

    std::optional<double> connect(std::string& problem) override;
    bool start(SynthRenderer& renderer, std::string& problem) override;

private:
    std::string driver_;
    int latencyMs_;
    fluid_settings_t* settings_ = nullptr;
    fluid_audio_driver_t* audio_ = nullptr;
    int periodSize_ = 0;
};

} // namespace beluta
