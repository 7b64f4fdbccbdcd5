#include "synth_backend.h"

#include <fluidsynth.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace beluta
{

namespace
{

// FluidSynth reports through a global log hook; collect its errors while probing so the
// diagnostic can say what went wrong instead of FluidSynth printing half of it.
std::mutex logMutex;
std::string* logSink = nullptr;

void collectLog(int level, const char* message, void*)
{
    std::lock_guard lock(logMutex);
    if (logSink != nullptr && message != nullptr) {
        *logSink += std::string(level == FLUID_ERR ? "error: " : "") + message + "; ";
    }
}

class LogCapture
{
public:
    explicit LogCapture(std::string& sink)
    {
        std::lock_guard lock(logMutex);
        logSink = &sink;
        for (int level : { FLUID_PANIC, FLUID_ERR, FLUID_WARN }) {
            fluid_set_log_function(level, collectLog, nullptr);
        }
    }
    ~LogCapture()
    {
        std::lock_guard lock(logMutex);
        logSink = nullptr;
        for (int level : { FLUID_PANIC, FLUID_ERR, FLUID_WARN }) {
            fluid_set_log_function(level, nullptr, nullptr);
        }
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

} // namespace

std::vector<std::string> DefaultSoundFontCandidates()
{
    const char* folders[]
        = { "/usr/share/sounds/sf2", "/usr/share/sounds/sf3", "/usr/share/soundfonts" };
    std::vector<std::string> files = {
        "/usr/share/sounds/sf2/default-GM.sf2",
        "/usr/share/sounds/sf3/default-GM.sf3",
        "/usr/share/soundfonts/default.sf2",
    };
    for (const char* name : { "FluidR3_GM.sf2", "TimGM6mb.sf2" }) {
        for (const char* folder : folders) {
            files.push_back(std::string(folder) + "/" + name);
        }
    }
    return files;
}

std::vector<std::string> DefaultAudioDrivers()
{
    return { "pulseaudio", "alsa", "jack", "sdl2" };
}

SynthBackend::SynthBackend(SynthOptions options)
    : options_(std::move(options))
{
}

SynthBackend::~SynthBackend()
{
    close();
}

bool SynthBackend::open(std::string& diagnostic)
{
    close();
    settings_ = new_fluid_settings();
    if (settings_ == nullptr) {
        diagnostic = "SynthBackend::open: FluidSynth could not create its settings";
        return false;
    }
    fluid_settings_setint(settings_, "synth.dynamic-sample-loading", 1);
    fluid_settings_setint(settings_, "audio.period-size", options_.periodSize);
    fluid_settings_setint(settings_, "audio.periods", options_.periods);
    fluid_settings_setint(settings_, "synth.midi-channels", 16);

    synth_ = new_fluid_synth(settings_);
    if (synth_ == nullptr) {
        diagnostic = "SynthBackend::open: FluidSynth could not create a synthesizer";
        close();
        return false;
    }
    if (!loadSoundFont(diagnostic) || (options_.withAudio && !startAudio(diagnostic))) {
        close();
        return false;
    }
    return true;
}

bool SynthBackend::loadSoundFont(std::string& diagnostic)
{
    std::vector<std::string> candidates;
    if (!options_.soundfont.empty()) {
        candidates.push_back(options_.soundfont);
    } else {
        candidates = DefaultSoundFontCandidates();
    }
    std::string tried;
    for (const auto& path : candidates) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) {
            tried += "\n  " + path + ": no such file";
            continue;
        }
        std::string log;
        int id = FLUID_FAILED;
        {
            LogCapture capture(log);
            // Presets are assigned lazily: with dynamic sample loading, giving all 16 channels
            // (and the drum kit) a preset here would load samples nobody plays (15 ms, 11 MB).
            id = fluid_synth_sfload(synth_, path.c_str(), 0);
        }
        if (id != FLUID_FAILED) {
            fluid_synth_program_select(synth_, 0, id, 0, 0);
            soundfontPath_ = path;
            return true;
        }
        tried += "\n  " + path + ": not a SoundFont FluidSynth can load"
            + (log.empty() ? "" : " (" + log + ")");
    }
    diagnostic = "SynthBackend::open: no General MIDI SoundFont could be loaded. Tried:" + tried
        + "\nInstall one (sudo apt-get install fluid-soundfont-gm) or name one with --soundfont "
          "FILE.";
    return false;
}

bool SynthBackend::startAudio(std::string& diagnostic)
{
    // Without this libjack tries to launch a JACK server and the open stalls for seconds.
    setenv("JACK_NO_START_SERVER", "1", 0);

    std::vector<std::string> drivers;
    if (!options_.audioDriver.empty()) {
        drivers.push_back(options_.audioDriver);
    } else {
        drivers = DefaultAudioDrivers();
    }
    std::string tried;
    for (const auto& name : drivers) {
        std::string log;
        {
            LogCapture capture(log);
            if (fluid_settings_setstr(settings_, "audio.driver", name.c_str()) == FLUID_OK) {
                driver_ = new_fluid_audio_driver(settings_, synth_);
            } else {
                log += "FluidSynth has no such driver";
            }
        }
        if (driver_ != nullptr) {
            driverName_ = name;
            return true;
        }
        tried += "\n  " + name + (log.empty() ? "" : ": " + log);
    }
    diagnostic = "SynthBackend::open: no audio output could be opened. Tried:" + tried
        + "\nStart a sound server (PulseAudio, PipeWire or JACK), name a driver with "
          "--audio-driver "
          "NAME, or play through another program with --output alsa or --output jack.";
    return false;
}

bool SynthBackend::send(std::uint32_t message)
{
    if (synth_ == nullptr) {
        return false;
    }
    const int status = static_cast<int>(message & 0xF0u);
    const int channel = static_cast<int>(message & 0x0Fu);
    const int data1 = static_cast<int>((message >> 8) & 0x7Fu);
    const int data2 = static_cast<int>((message >> 16) & 0x7Fu);
    switch (status) {
    case 0x90:
        return fluid_synth_noteon(synth_, channel, data1, data2) == FLUID_OK || data2 == 0;
    case 0x80:
        // Releasing a note that is not sounding is not a failure of the output.
        fluid_synth_noteoff(synth_, channel, data1);
        return true;
    case 0xC0:
        return fluid_synth_program_change(synth_, channel, data1) == FLUID_OK;
    default:
        return false;
    }
}

void SynthBackend::close()
{
    if (driver_ != nullptr) {
        delete_fluid_audio_driver(driver_);
        driver_ = nullptr;
    }
    if (synth_ != nullptr) {
        delete_fluid_synth(synth_);
        synth_ = nullptr;
    }
    if (settings_ != nullptr) {
        delete_fluid_settings(settings_);
        settings_ = nullptr;
    }
    driverName_.clear();
}

double SynthBackend::sampleRate() const
{
    double rate = 44100.0;
    if (settings_ != nullptr) {
        fluid_settings_getnum(settings_, "synth.sample-rate", &rate);
    }
    return rate;
}

} // namespace beluta
