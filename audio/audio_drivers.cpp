/*
 * Turns a driver id into a newly built output that the caller owns; nothing here calls connect()
 * or start() on it.
 */
#include "audio_drivers.h"

#include "fluid_driver_output.h"
#include "jack_audio_output.h"
#include "pipewire_output.h"
#include "pulse_output.h"
#include "sdl_output.h"
#include "synth/synth_options.h"

namespace beluta
{

std::unique_ptr<AudioOutput> MakeAudioOutput(
    AudioDriverId id, std::optional<int> latencyMs, AudioNotice notice)
{
    // Only ALSA and SDL rely on this number alone; the others also get the optional, which still
    // shows whether the user asked for a latency.
    const int latency = latencyMs.value_or(DefaultLatencyMs);
    switch (id) {
    case AudioDriverId::PipeWire:
        return std::make_unique<PipeWireOutput>(latencyMs, notice);
    case AudioDriverId::PulseAudio:
        return std::make_unique<PulseOutput>(latencyMs, latency, notice);
    case AudioDriverId::Alsa:
        return std::make_unique<FluidDriverOutput>("alsa", latency);
    case AudioDriverId::Jack:
        return std::make_unique<JackAudioOutput>(latencyMs, notice);
    case AudioDriverId::Sdl2:
        return std::make_unique<SdlOutput>(latency);
    }
    return nullptr;
}

} // namespace beluta
