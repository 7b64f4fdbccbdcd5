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
    /// Its line in --help.
    std::string_view help;
};

/// Every audio driver, in the order they are tried when none is named. The program reads the
/// names and help from here; MakeAudioOutput, in the outputs module, makes each one.
inline constexpr std::array AudioDrivers {
    AudioDriverInfo { AudioDriverId::PipeWire, "pipewire", false,
        "a PipeWire daemon, natively, in its real-time cycle at its sample rate" },
    AudioDriverInfo { AudioDriverId::PulseAudio, "pulseaudio", false,
        "PulseAudio, and PipeWire desktops through their PulseAudio service" },
    AudioDriverInfo { AudioDriverId::Alsa, "alsa", true, "the default ALSA audio device" },
    AudioDriverInfo {
        AudioDriverId::Jack, "jack", false, "a running JACK server, at its sample rate" },
    AudioDriverInfo { AudioDriverId::Sdl2, "sdl2", true, "SDL's audio output" },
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
