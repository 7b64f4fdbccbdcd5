#include "synth_renderer.h"

#include <fluidsynth.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace beluta
{

namespace
{

// How fast the limiter lets the level rise again after a peak: slow enough not to pump on each
// cycle of a low note.
constexpr double ReleaseSeconds = 0.25;

// -100 dBFS: below a 16-bit sample's step, above the long residue of a decayed reverb tail.
constexpr float QuietLevel = 1e-5f;

} // namespace

SynthRenderer::SynthRenderer(fluid_synth_t* synth, double sampleRate)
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

void SynthRenderer::limitFrames(float* left, float* right, int frames, int step)
{
    long long quiet = quietFrames();
    for (int i = 0; i < frames; ++i) {
        float& l = left[static_cast<std::ptrdiff_t>(i) * step];
        float& r = right[static_cast<std::ptrdiff_t>(i) * step];
        // A sample that is not a number would hold the envelope at infinity, silencing all that
        // follows: such a frame is dropped instead.
        if (!std::isfinite(l) || !std::isfinite(r)) {
            l = 0.0f;
            r = 0.0f;
            continue;
        }
        const float peak = std::max(std::fabs(l), std::fabs(r));
        quiet = peak > QuietLevel ? 0 : quiet + 1;
        const float gain = limit(peak);
        l *= gain;
        r *= gain;
    }
    quietFrames_.store(quiet, std::memory_order_relaxed);
}

void SynthRenderer::render(float* left, float* right, int frames)
{
    if (fluid_synth_write_float(synth_, frames, left, 0, 1, right, 0, 1) != FLUID_OK) {
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        quietFrames_.store(quietFrames() + frames, std::memory_order_relaxed);
        return;
    }
    limitFrames(left, right, frames, 1);
}

void SynthRenderer::renderInterleaved(float* samples, int frames)
{
    if (fluid_synth_write_float(synth_, frames, samples, 0, 2, samples, 1, 2) != FLUID_OK) {
        std::fill(samples, samples + 2 * static_cast<std::ptrdiff_t>(frames), 0.0f);
        quietFrames_.store(quietFrames() + frames, std::memory_order_relaxed);
        return;
    }
    limitFrames(samples, samples + 1, frames, 2);
}

void SynthRenderer::setSampleRate(double sampleRate)
{
    release_ = static_cast<float>(std::exp(-1.0 / (ReleaseSeconds * sampleRate)));
}

void SynthRenderer::setSynthSampleRate(double sampleRate)
{
    // The retune ends every voice: the notes still held are struck again at the new rate.
    struct Held {
        int channel;
        int key;
        int velocity;
    };
    std::vector<Held> held;
    std::array<fluid_voice_t*, 256> voices {};
    fluid_synth_get_voicelist(synth_, voices.data(), static_cast<int>(voices.size()), -1);
    for (fluid_voice_t* voice : voices) {
        if (voice == nullptr) {
            break;
        }
        const Held note { fluid_voice_get_channel(voice), fluid_voice_get_key(voice),
            fluid_voice_get_actual_velocity(voice) };
        const bool known = std::any_of(held.begin(), held.end(),
            [&](const Held& h) { return h.channel == note.channel && h.key == note.key; });
        if (fluid_voice_is_on(voice) != 0 && !known) {
            held.push_back(note);
        }
    }
    // Deprecated in FluidSynth 2.3 in favour of building a new synthesizer, which would lose the
    // notes held and the program chosen; it still retunes a running one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    fluid_synth_set_sample_rate(synth_, static_cast<float>(sampleRate));
#pragma GCC diagnostic pop
    setSampleRate(sampleRate);
    for (const Held& note : held) {
        fluid_synth_noteon(synth_, note.channel, note.key, note.velocity);
    }
}

} // namespace beluta
