#pragma once

#include <optional>
#include <string>
#include <vector>

namespace beluta
{

/// The audio latency the synthesizer asks its sound server for when none is named, in ms: the
/// lowest at which PulseAudio played a held note without a gap, run after run, while every core
/// was busy and other work ran beside (30 ms broke up in some of those runs; an idle machine
/// plays clean at 10 ms).
constexpr int DefaultLatencyMs = 40;
/// The native PipeWire output's cycle when no latency is named, in frames at
/// DefaultPipeWireQuantumRate (5.3 ms): where it starts, doubling while the node misses cycles on
/// a loaded machine (at 256 frames our own note broke up in 7 of 20 runs with every core busy, at
/// 512 in 2; bench/README.md) and coming back once it misses none.
constexpr int DefaultPipeWireQuantumFrames = 256;
constexpr int DefaultPipeWireQuantumRate = 48000;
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
    std::string audioDriver; ///< empty: try each of AudioDrivers in turn
    bool withAudio = true; ///< false: no audio driver; the caller renders the synth itself
    std::optional<int> latencyMs; ///< empty: DefaultLatencyMs
    double gain = DefaultGain;
};

/// The SoundFont files tried, in order, when none is named.
std::vector<std::string> DefaultSoundFontCandidates();

} // namespace beluta
