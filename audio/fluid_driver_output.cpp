/*
 * Plays the renderer's sound through a FluidSynth audio driver. connect() only prepares the
 * settings and names the fixed rate; the driver itself is created in start(), which needs those
 * settings, so a failure to open shows up there.
 */
#include "fluid_driver_output.h"

#include "logs/probe_guard.h"
#include "synth_renderer.h"

#include <fluidsynth.h>

#include <algorithm>

namespace beluta
{

namespace
{

constexpr double Rate = 48000.0;
constexpr int Periods = 2;

// The largest power of two of at least 64 frames whose two periods stay within the latency.
int periodFrames(int latencyMs)
{
    // At 50 ms this gives 1200 frames, so the period doubles from 64 to 1024 and stops, as 2048
    // would not fit. Very short latencies still get 64.
    const double frames = Rate * latencyMs / 1000.0 / Periods;
    int period = 64;
    while (period * 2 <= frames && period < 8192) {
        period *= 2;
    }
    return period;
}

} // namespace

FluidDriverOutput::FluidDriverOutput(std::string driver, int latencyMs)
    : driver_(std::move(driver))
    , latencyMs_(latencyMs)
{
}

FluidDriverOutput::~FluidDriverOutput()
{
    // The driver goes first: it was created from the settings, and its callback uses the renderer
    // until it is deleted.
    if (audio_ != nullptr) {
        delete_fluid_audio_driver(audio_);
    }
    if (settings_ != nullptr) {
        delete_fluid_settings(settings_);
    }
}

std::optional<double> FluidDriverOutput::connect(std::string& problem)
{
    periodSize_ = periodFrames(latencyMs_);
    settings_ = new_fluid_settings();
    const bool configured = settings_ != nullptr
        && fluid_settings_setstr(settings_, "audio.driver", driver_.c_str()) == FLUID_OK
        && fluid_settings_setnum(settings_, "synth.sample-rate", Rate) == FLUID_OK
        && fluid_settings_setint(settings_, "audio.period-size", periodSize_) == FLUID_OK
        && fluid_settings_setint(settings_, "audio.periods", Periods) == FLUID_OK;
    // Settings made before a failure stay in settings_ for the destructor to free.
    if (!configured) {
        problem = "this FluidSynth has no such driver";
        return std::nullopt;
    }
    return Rate;
}

bool FluidDriverOutput::start(SynthRenderer& renderer, std::string& problem)
{
    ProbeGuard guard;
    audio_ = new_fluid_audio_driver2(
        settings_,
        [](void* data, int frames, int, float**, int outputs, float** out) {
            // With fewer than two output buffers nothing is rendered, yet the callback still
            // reports success.
            if (outputs >= 2) {
                static_cast<SynthRenderer*>(data)->render(out[0], out[1], frames);
            }
            return FLUID_OK;
        },
        &renderer);
    if (audio_ == nullptr) {
        const std::string log = guard.take();
        problem = log.empty() ? "did not open" : log;
        return false;
    }
    return true;
}

} // namespace beluta
