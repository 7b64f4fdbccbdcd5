#pragma once

#include "audio_output.h"

struct _fluid_hashtable_t;
struct _fluid_audio_driver_t;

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
    _fluid_hashtable_t* settings_ = nullptr;
    _fluid_audio_driver_t* audio_ = nullptr;
    int periodSize_ = 0;
};

} // namespace beluta
