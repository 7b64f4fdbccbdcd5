#pragma once

// Measurements on rendered or recorded audio, for tests that check what a synthesizer played.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace beluta::audio
{

/// Root mean square of the samples; 0 for none.
double Rms(std::span<const float> samples);

/// The largest absolute sample; 0 for none.
double Peak(std::span<const float> samples);

/// Runs of at least minRun exact zeros between the first and the last sample that is not zero:
/// the dropouts of a stream that starved. Each gap as its first index and length.
struct Gap {
    std::size_t start = 0;
    std::size_t length = 0;
};
std::vector<Gap> SilentGaps(std::span<const float> samples, std::size_t minRun = 32);

/// The fundamental frequency by normalised autocorrelation over periods of minHz to maxHz: the
/// shortest period whose correlation comes near the best, so that a strong second harmonic or a
/// period twice as long does not win. Empty when nothing periodic is found.
std::optional<double> FundamentalHz(
    std::span<const float> samples, double sampleRate, double minHz = 80, double maxHz = 1200);

/// One channel of a RIFF WAVE file (16-bit, 24-bit, 32-bit PCM or 32-bit float) as floats.
struct WavChannel {
    std::vector<float> samples;
    double sampleRate = 0;
};
std::optional<WavChannel> ReadWavChannel(const std::string& path, int channel = 0);

} // namespace beluta::audio
