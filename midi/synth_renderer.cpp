#include "synth_renderer.h"

#include <fluidsynth.h>

#include <algorithm>
#include <cmath>

namespace beluta
{

namespace
{

// How fast the limiter lets the level rise again after a peak: slow enough not to pump on each
// cycle of a low note.
constexpr double ReleaseSeconds = 0.25;

} // namespace

SynthRenderer::SynthRenderer(_fluid_synth_t* synth, double sampleRate)
    : synth_(synth)
    , release_(static_cast<float>(std::exp(-1.0 / (ReleaseSeconds * sampleRate))))
{
}

float SynthRenderer::limit(float peak)
{
    // The envelope never falls below the current peak, so gain × peak never passes the ceiling.
    envelope_ = std::max(peak, envelope_ * release_);
    return std::min(1.0f, Ceiling / std::max(envelope_, Ceiling));
}

void SynthRenderer::render(float* left, float* right, int frames)
{
    if (fluid_synth_write_float(synth_, frames, left, 0, 1, right, 0, 1) != FLUID_OK) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        return;
    }
    for (int i = 0; i < frames; ++i) {
        const float gain = limit(std::max(std::fabs(left[i]), std::fabs(right[i])));
        left[i] *= gain;
        right[i] *= gain;
    }
}

void SynthRenderer::renderInterleaved(float* samples, int frames)
{
    if (fluid_synth_write_float(synth_, frames, samples, 0, 2, samples, 1, 2) != FLUID_OK) {
        std::fill(samples, samples + 2 * frames, 0.0f);
        return;
    }
    for (int i = 0; i < frames; ++i) {
        float* frame = samples + 2 * i;
        const float gain = limit(std::max(std::fabs(frame[0]), std::fabs(frame[1])));
        frame[0] *= gain;
        frame[1] *= gain;
    }
}

} // namespace beluta
