#pragma once

#include "midi_backend.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _fluid_synth_t;

namespace beluta
{

/// The audio latency the synthesizer asks its sound server for when none is named, in ms: the
/// lowest at which PulseAudio played a held note without a gap, run after run, while every core
/// was busy and other work ran beside (30 ms broke up in some of those runs; an idle machine
/// plays clean at 10 ms).
constexpr int DefaultLatencyMs = 40;
/// The lowest and highest latency the command line takes, in ms.
constexpr int MinLatencyMs = 2;
constexpr int MaxLatencyMs = 500;
/// The synthesizer's default gain: a note struck at full velocity peaks near -5 dBFS.
constexpr double DefaultGain = 1.6;
/// The highest gain FluidSynth takes.
constexpr double MaxGain = 10.0;

/// How the embedded synthesizer finds its SoundFont and its audio output.
struct SynthOptions {
    std::string soundfont; ///< empty: search the standard places
    std::string audioDriver; ///< empty: try pulseaudio, alsa, jack, sdl2 in turn
    bool withAudio = true; ///< false: no audio driver; the caller renders the synth itself
    std::optional<int> latencyMs; ///< empty: DefaultLatencyMs
    double gain = DefaultGain;
};

/// The SoundFont files tried, in order, when none is named.
std::vector<std::string> DefaultSoundFontCandidates();

/// The audio drivers tried, in order, when none is named.
std::vector<std::string> DefaultAudioDrivers();

/// The embedded General MIDI synthesizer: FluidSynth playing a SoundFont to an audio output.
class SynthBackend : public MidiBackend
{
public:
    explicit SynthBackend(SynthOptions options);
    ~SynthBackend() override;
    SynthBackend(const SynthBackend&) = delete;
    SynthBackend& operator=(const SynthBackend&) = delete;

    bool open(std::string& diagnostic) override;
    bool send(std::uint32_t message) override;
    void close() override;

    /// The synthesizer; null before open.
    _fluid_synth_t* synth() const;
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

    /// One driver candidate's synthesizer, SoundFont and audio output, owned together.
    struct Attempt;

private:
    bool findSoundFont(std::string& path, std::string& diagnostic) const;
    std::unique_ptr<Attempt> build(
        double rate, const std::string& soundfont, std::string& diagnostic) const;
    void sayOnce(std::atomic<bool>& said, const std::string& text) const;
    void checkPreset(int program);

    SynthOptions options_;
    std::unique_ptr<Attempt> attempt_;
    std::atomic<bool> sendFailureSaid_ { false };
    std::atomic<bool> noPresetSaid_ { false };
};

} // namespace beluta
