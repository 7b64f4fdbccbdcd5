/*
 * Measures sample buffers in memory and reads one channel of a WAV file into such a buffer. The
 * measuring functions keep no state and leave their input untouched, so they can be applied in any
 * order to the same samples. Loudness comes from simple sums and maxima, dropouts from runs of
 * exact zeros, and pitch from comparing the signal with delayed copies of itself. Input that
 * cannot give a pitch or a channel yields an empty optional.
 */
#include "audio_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace beluta::audio
{

double Rms(std::span<const float> samples)
{
    if (samples.empty()) {
        return 0;
    }
    double sum = 0;
    for (float s : samples) {
        sum += double(s) * s;
    }
    return std::sqrt(sum / double(samples.size()));
}

double Peak(std::span<const float> samples)
{
    double peak = 0;
    for (float s : samples) {
        peak = std::max(peak, double(std::fabs(s)));
    }
    return peak;
}

std::vector<Gap> SilentGaps(std::span<const float> samples, std::size_t minRun)
{
    std::vector<Gap> gaps;
    const auto sounding = [](float s) { return s != 0.0f; };
    const auto first = std::find_if(samples.begin(), samples.end(), sounding);
    if (first == samples.end()) {
        return gaps;
    }
    // base() of the reverse iterator points just past the last sounding sample. The range
    // therefore ends on a non-zero sample, which closes a run of zeros before the loop ends, and
    // silence before and after the sound is not counted.
    const auto last = std::find_if(samples.rbegin(), samples.rend(), sounding).base();
    std::size_t run = 0;
    for (auto it = first; it != last; ++it) {
        if (*it == 0.0f) {
            ++run;
            continue;
        }
        if (run >= minRun) {
            // The iterator stands on the first sample after the run, so going back by run gives
            // its start. For 0, 1, 0, 0, 1, 0 with minRun 2, the second 1 is at index 4 and the
            // gap is start 2, length 2.
            gaps.push_back({ static_cast<std::size_t>(it - samples.begin()) - run, run });
        }
        run = 0;
    }
    return gaps;
}

std::optional<double> FundamentalHz(
    std::span<const float> samples, double sampleRate, double minHz, double maxHz)
{
    // Periods are searched as lags in samples, so the highest frequency gives the shortest lag. At
    // 44100 Hz with 80 to 1200 Hz, the lags run from 36 to 552, and at least 1106 samples are
    // needed. A minLag under 2 is refused because the scan also reads the lag below it.
    const auto minLag = static_cast<std::size_t>(sampleRate / maxHz);
    const auto maxLag = static_cast<std::size_t>(sampleRate / minHz) + 1;
    if (samples.size() < 2 * maxLag + 2 || minLag < 2) {
        return std::nullopt;
    }
    // The same number of products is used for each lag. The largest lag tried is maxLag + 1, so
    // the highest index read is samples.size() - 1.
    const std::size_t window = samples.size() - maxLag - 1;
    auto correlation = [&](std::size_t lag) {
        double cross = 0, a = 0, b = 0;
        for (std::size_t i = 0; i < window; ++i) {
            cross += double(samples[i]) * samples[i + lag];
            a += double(samples[i]) * samples[i];
            b += double(samples[i + lag]) * samples[i + lag];
        }
        // Dividing by the energy of both stretches makes the result independent of loudness, with
        // 1 for a perfect repeat. A silent stretch gives 0 instead of a division by zero.
        return a > 0 && b > 0 ? cross / std::sqrt(a * b) : 0.0;
    };
    std::vector<double> r(maxLag + 2, 0.0);
    double best = 0;
    // One lag beyond each end is computed so that the peak test below has both neighbours, but
    // those two do not count towards best.
    for (std::size_t lag = minLag - 1; lag <= maxLag + 1; ++lag) {
        r[lag] = correlation(lag);
        if (lag >= minLag && lag <= maxLag) {
            best = std::max(best, r[lag]);
        }
    }
    if (best < 0.5) {
        return std::nullopt;
    }
    for (std::size_t lag = minLag; lag <= maxLag; ++lag) {
        // Lags are tried from the shortest up, and the first local peak within 10 percent of the
        // best wins. A tone with a period of 100 samples also matches at 200 and 300, yet 100 is
        // returned.
        if (r[lag] >= 0.9 * best && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
            // A parabola through the peak and its neighbours places it between samples.
            const double denominator = r[lag - 1] - 2 * r[lag] + r[lag + 1];
            // With correlations 0.8, 1.0 and 0.9 around lag 100, the denominator is -0.3 and the
            // shift about 0.167, so 44100 Hz gives about 440.3 Hz instead of 441. Three equal
            // values make the denominator 0 and leave the lag as it is.
            const double shift
                = denominator != 0 ? 0.5 * (r[lag - 1] - r[lag + 1]) / denominator : 0.0;
            return sampleRate / (double(lag) + shift);
        }
    }
    // Reached when the correlation is high but has no local peak in the range, for instance when
    // it is still rising at the longest lag.
    return std::nullopt;
}

std::optional<WavChannel> ReadWavChannel(const std::string& path, int channel)
{
    std::ifstream in(path, std::ios::binary);
    char riff[12];
    if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0
        || std::memcmp(riff + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    // These stay 0 until a "fmt " chunk is read, so a data chunk that comes first is refused by
    // the channels check.
    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    for (;;) {
        char id[4];
        std::uint32_t size = 0;
        if (!in.read(id, 4) || !in.read(reinterpret_cast<char*>(&size), 4)) {
            return std::nullopt;
        }
        const bool data = std::memcmp(id, "data", 4) == 0;
        std::vector<char> body;
        if (data) {
            // Take what is there: a recorder stopped early may leave the size unwritten.
            body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            size = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(body.size()));
        } else {
            // RIFF pads chunks of odd size with one byte, which must be skipped too or the next
            // chunk id would be read one byte off.
            body.resize(size + (size & 1));
            if (!in.read(body.data(), static_cast<std::streamsize>(body.size()))) {
                return std::nullopt;
            }
        }
        if (std::memcmp(id, "fmt ", 4) == 0 && size >= 16) {
            std::memcpy(&format, body.data(), 2);
            std::memcpy(&channels, body.data() + 2, 2);
            std::memcpy(&rate, body.data() + 4, 4);
            std::memcpy(&bits, body.data() + 14, 2);
            if (format == 0xFFFE && size >= 26) {
                std::memcpy(&format, body.data() + 24, 2); // the sub-format's first field
            }
        } else if (data) {
            if (channels == 0 || channel >= channels || bits % 8 != 0) {
                return std::nullopt;
            }
            const std::size_t width = bits / 8;
            const std::size_t frame = width * channels;
            const std::size_t frames = size / frame;
            WavChannel result;
            result.sampleRate = rate;
            result.samples.reserve(frames);
            for (std::size_t f = 0; f < frames; ++f) {
                // Samples of the channels are interleaved. In 16-bit stereo, channel 1 of frame 3
                // starts at byte 3 * 4 + 2 = 14.
                const char* p = body.data() + f * frame + std::size_t(channel) * width;
                float value = 0;
                if (format == 3 && width == 4) {
                    std::memcpy(&value, p, 4);
                } else if (format == 1 && width == 2) {
                    std::int16_t v;
                    std::memcpy(&v, p, 2);
                    value = float(v) / 32768.0f;
                } else if (format == 1 && (width == 3 || width == 4)) {
                    std::int32_t v = 0;
                    // On a little-endian machine this puts a 24-bit sample into the upper three
                    // bytes, so its sign bit becomes that of v and one divisor serves both widths.
                    // The 24-bit value 0x400000 becomes 0x40000000, which scales to 0.5.
                    std::memcpy(reinterpret_cast<char*>(&v) + (4 - width), p, width);
                    value = float(double(v) / 2147483648.0);
                } else {
                    return std::nullopt;
                }
                result.samples.push_back(value);
            }
            return result;
        }
    }
}

} // namespace beluta::audio
