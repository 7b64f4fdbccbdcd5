#pragma once

#include <fluidsynth/types.h>

#include "midi/midi_backend.h"
#include "synth/synth_options.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace beluta
{

/// The embedded General MIDI synthesizer: FluidSynth playing a SoundFont to an audio output.
class SynthBackend : public MidiBackend
{
public:
    explicit SynthBackend(SynthOptions options);
    ~SynthBackend() override;
    SynthBackend(const SynthBackend&) = delete;
    SynthBackend& operator=(const SynthBackend&) = delete;

    using MidiBackend::open;
    bool open(OpenFailure& failure) override;
    bool send(std::uint32_t message) override;
    void close() override;

    /// The synthesizer; null before open.
    fluid_synth_t* synth() const;
    /// Renders frames through the output's limiter, for a synthesizer opened without audio.
    void render(float* left, float* right, int frames);
    /// The SoundFont that loaded, empty before open.
    std::string soundfontPath() const;
    /// The audio driver that opened, empty when none did.
    std::string audioDriverName() const;
    /// Sample rate the synthesizer renders at: the sound server's.
    double sampleRate() const;
    /// Key-to-ear latency as the sound server reports it, when it does.
    std::optional<double> outputLatencyMs() const;
    /// True once the audio output plays steadily: a server that stops asking for sound is
    /// noticed from then on.
    bool outputPlaying() const;

    /// One driver candidate's synthesizer, SoundFont and audio output, owned together.
    struct Attempt;

private:
    bool findSoundFont(std::string& path, std::string& diagnostic) const;
    std::unique_ptr<Attempt> build(
        double rate, const std::string& soundfont, std::string& diagnostic) const;
    void sayOnce(std::atomic<bool>& said, const std::string& text) const;
    void checkPreset(int program);
    // Tells whether the output is away, waking it first for a note that starts; on the way
    // there, cuts what would sound as a burst on its return.
    bool outputAway(bool noteStarts);
    bool programChange(int channel, int program);

    SynthOptions options_;
    std::unique_ptr<Attempt> attempt_;
    std::atomic<bool> sendFailureSaid_ { false };
    std::atomic<bool> noPresetSaid_ { false };
    std::atomic<bool> soundfontChangedSaid_ { false };
};

} // namespace beluta
