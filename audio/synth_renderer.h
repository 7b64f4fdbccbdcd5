#pragma once

#include <fluidsynth/types.h>

#include <atomic>

namespace beluta
{

/// Renders the synthesizer's stereo output for an audio callback, through a peak limiter that
/// keeps a loud chord below full scale; one renderer per stream, called from its audio thread.
class SynthRenderer
{
public:
    explicit SynthRenderer(fluid_synth_t* synth, double sampleRate);

    /// Fills frames of left and right samples.
    void render(float* left, float* right, int frames);
    /// Fills frames of interleaved left/right samples.
    void renderInterleaved(float* samples, int frames);

    /// Limits frames already rendered, left and right step samples apart; frames that are not
    /// finite become silence.
    void limitFrames(float* left, float* right, int frames, int step);
    /// Follows a change of the rate the frames come at.
    void setSampleRate(double sampleRate);
    /// Retunes the synthesizer to a new rate too, for an output whose server changed its rate,
    /// and strikes the notes still held again; called while nothing renders.
    void setSynthSampleRate(double sampleRate);

    /// Frames rendered since the last one above the level of silence; from any thread.
    long long quietFrames() const { return quietFrames_.load(std::memory_order_relaxed); }

    /// The highest level the limiter lets through, as a linear amplitude.
    static constexpr float Ceiling = 0.891f; // -1 dBFS

private:
    float limit(float peak);

    fluid_synth_t* synth_;
    float release_; ///< per-sample decay of the envelope
    float envelope_ = 0.0f;
    std::atomic<long long> quietFrames_ { 0 }; ///< written by the thread that renders only
};

} // namespace beluta
