#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace beluta
{

class AudioOutput;
struct SynthOptions;

/// The synthesizer's audio drivers, one value per row of AudioDrivers.
enum class AudioDriverId { PipeWire, PulseAudio, Alsa, Jack, Sdl2 };

/// One audio driver: its name on the command line, what it reaches, and how it meets a stalled
/// desktop sound server.
struct AudioDriverInfo {
    AudioDriverId id;
    std::string_view name;
    /// True when it reaches the desktop's sound server (PulseAudio or PipeWire) through a library
    /// that waits on a stalled one without any time limit: it is not tried once that server was
    /// found stalled.
    bool waitsOnDesktopServer;
    /// The sample rate it most likely reports before it has connected: the synthesizer is built
    /// and its SoundFont parsed at this rate while the driver connects, and built again at the
    /// rate reported when that differs.
    double likelyRate;
    /// Its line in --help.
    std::string_view help;
};

/// Every audio driver, in the order they are tried when none is named. The program reads the
/// names and help from here; MakeAudioOutput, in the outputs module, makes each one.
inline constexpr std::array AudioDrivers {
    // PipeWire's default graph rate; PulseAudio's default server rate; the rate the ALSA and SDL
    // outputs open at; jackd's default rate.
    AudioDriverInfo { AudioDriverId::PipeWire, "pipewire", false, 48000,
        "a PipeWire daemon, natively, in its real-time cycle at its sample rate" },
    AudioDriverInfo { AudioDriverId::PulseAudio, "pulseaudio", false, 44100,
        "PulseAudio, and PipeWire desktops through their PulseAudio service" },
    AudioDriverInfo { AudioDriverId::Alsa, "alsa", true, 48000, "the default ALSA audio device" },
    AudioDriverInfo {
        AudioDriverId::Jack, "jack", false, 48000, "a running JACK server, at its sample rate" },
    AudioDriverInfo { AudioDriverId::Sdl2, "sdl2", true, 48000, "SDL's audio output" },
};

/// The driver of that name, or null.
constexpr const AudioDriverInfo* FindAudioDriver(std::string_view name)
{
    for (const AudioDriverInfo& driver : AudioDrivers) {
        if (driver.name == name) {
            return &driver;
        }
    }
    return nullptr;
}

/// The drivers' names in their order, "a, b, c or d".
inline std::string AudioDriverNames(std::string_view lastSeparator = " or ")
{
    std::string names;
    for (std::size_t i = 0; i < AudioDrivers.size(); ++i) {
        if (i > 0) {
            names += i + 1 == AudioDrivers.size() ? lastSeparator : std::string_view(", ");
        }
        names += AudioDrivers[i].name;
    }
    return names;
}

/// Reports a change in a driver's state to the user (a lost server, a latency that could not be
/// had), from whichever thread noticed it.
using AudioNotice = void (*)(const std::string& text);

/// A new output of the driver; the latency is the user's, or empty for the default.
std::unique_ptr<AudioOutput> MakeAudioOutput(
    AudioDriverId id, std::optional<int> latencyMs, AudioNotice notice);

} // namespace beluta
