/*
 * Plays MIDI messages through a FluidSynth synthesizer, which renders a SoundFont either to an
 * audio driver or for a caller that wants no driver. Opening goes in a fixed order: settings,
 * search for the SoundFont file, synthesizer, then the audio drivers one by one, with the font
 * loading on a second thread while a driver connects. These steps share the raw settings,
 * synthesizer and driver pointers, which this object owns. A failing step ends in a diagnostic,
 * and open() releases what was built through close(). After that, send() unpacks each message and
 * calls the synthesizer directly.
 */
#include "synth_backend.h"

#include "jack_probe.h"

#include "probe_guard.h"

#include <SDL2/SDL.h>
#include <fluidsynth.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace beluta
{

std::vector<std::string> DefaultSoundFontCandidates()
{
    const char* folders[]
        = { "/usr/share/sounds/sf2", "/usr/share/sounds/sf3", "/usr/share/soundfonts" };
    std::vector<std::string> files = {
        "/usr/share/sounds/sf2/default-GM.sf2",
        "/usr/share/sounds/sf3/default-GM.sf3",
        "/usr/share/soundfonts/default.sf2",
    };
    // The font name is the outer loop, so FluidR3_GM.sf2 in the last folder still comes before
    // TimGM6mb.sf2 in the first.
    for (const char* name : { "FluidR3_GM.sf2", "TimGM6mb.sf2" }) {
        for (const char* folder : folders) {
            files.push_back(std::string(folder) + "/" + name);
        }
    }
    return files;
}

// startAudio() keeps the first of these that opens, so their order is the order of preference.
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

namespace
{

constexpr double DefaultSampleRate = 44100.0;

std::string withLog(const std::string& what, const std::string& log)
{
    return log.empty() ? what : what + " (" + log + ")";
}

} // namespace

bool SynthBackend::open(std::string& diagnostic)
{
    // A second open first releases what the earlier one built; the pointers below would otherwise
    // be overwritten and their objects leaked.
    close();
    ProbeGuard guard;
    settings_ = new_fluid_settings();
    if (settings_ == nullptr) {
        diagnostic = "SynthBackend::open: FluidSynth could not create its settings";
        return false;
    }
    // FluidSynth reads these when the synthesizer and driver are created, so they are set before
    // either exists. The chain stops at the first refusal, for instance a period size outside
    // FluidSynth's range.
    const bool configured
        = fluid_settings_setint(settings_, "synth.dynamic-sample-loading", 1) == FLUID_OK
        && fluid_settings_setint(settings_, "audio.period-size", options_.periodSize) == FLUID_OK
        && fluid_settings_setint(settings_, "audio.periods", options_.periods) == FLUID_OK
        && fluid_settings_setint(settings_, "audio.jack.autoconnect", 1) == FLUID_OK
        && fluid_settings_setstr(settings_, "audio.jack.id", "BELUTA") == FLUID_OK;
    if (!configured) {
        diagnostic = withLog("SynthBackend::open: FluidSynth refused the audio settings "
                             "(period size "
                + std::to_string(options_.periodSize) + ", periods "
                + std::to_string(options_.periods) + ")",
            guard.take());
        close();
        return false;
    }
    // The font is only located at this point, not loaded: startAudio() may replace the synthesizer
    // to match a JACK server's rate, and a font already loaded would be lost with it.
    if (!findSoundFont(diagnostic) || !buildSynth(DefaultSampleRate, diagnostic)) {
        close();
        return false;
    }
    // Without audio there is no driver connection to overlap with, so the font loads on this
    // thread.
    if (!options_.withAudio && !loadSoundFont()) {
        diagnostic = soundFontFailure(guard.take());
        close();
        return false;
    }
    if (options_.withAudio && !startAudio(diagnostic)) {
        close();
        return false;
    }
    return true;
}

bool SynthBackend::findSoundFont(std::string& diagnostic)
{
    const bool named = !options_.soundfont.empty();
    // A named font is the sole candidate: if it is unusable the open fails rather than falling
    // back to a default one.
    const std::vector<std::string> candidates
        = named ? std::vector { options_.soundfont } : DefaultSoundFontCandidates();
    std::string tried;
    std::string problem;
    for (const auto& path : candidates) {
        std::error_code ec;
        // The overloads taking an error_code return false on a filesystem error instead of
        // throwing, so a path that cannot be examined is passed over like a missing one.
        if (!std::filesystem::exists(path, ec)) {
            problem = "no such file";
        } else if (!std::filesystem::is_regular_file(path, ec)) {
            problem = "not a file";
        } else if (!fluid_is_soundfont(path.c_str())) {
            problem = "not a SoundFont (.sf2 or .sf3) or not readable";
        } else {
            soundfontPath_ = path;
            return true;
        }
        tried += "\n  " + path + ": " + problem;
    }
    // problem holds the reason for the last candidate, which for a named font is the only one; the
    // default search reports the whole list in tried.
    if (named) {
        diagnostic = "SynthBackend::open: cannot use the SoundFont " + options_.soundfont + ": "
            + problem
            + ".\nName a General MIDI SoundFont (.sf2 or .sf3) with --soundfont FILE, or leave "
              "--soundfont out to use the one installed (Debian package fluid-soundfont-gm).";
    } else {
        diagnostic = "SynthBackend::open: no General MIDI SoundFont found. Tried:" + tried
            + "\nInstall one (sudo apt-get install fluid-soundfont-gm) or name one with "
              "--soundfont FILE.";
    }
    return false;
}

bool SynthBackend::buildSynth(double sampleRate, std::string& diagnostic)
{
    ProbeGuard guard;
    // A synthesizer takes its sample rate from the settings when it is created, so changing the
    // rate means replacing it. No driver may be using the old one at this point.
    if (synth_ != nullptr) {
        delete_fluid_synth(synth_);
        synth_ = nullptr;
    }
    fluid_settings_setnum(settings_, "synth.sample-rate", sampleRate);
    synth_ = new_fluid_synth(settings_);
    if (synth_ == nullptr) {
        diagnostic = withLog(
            "SynthBackend::open: FluidSynth could not create a synthesizer", guard.take());
        return false;
    }
    return true;
}

bool SynthBackend::loadSoundFont()
{
    // With dynamic sample loading, resetting all 16 channels' presets here would load the piano
    // for each and the drum kit, which nothing plays (15 ms and 11 MB with FluidR3). Channel 1
    // gets General MIDI's power-on program 0; the others get a preset at their first
    // Program-Change.
    const int id = fluid_synth_sfload(synth_, soundfontPath_.c_str(), 0);
    if (id == FLUID_FAILED) {
        return false;
    }
    // FluidSynth counts channels from 0, so this is channel 1; the last two arguments are bank 0
    // and program 0 of the font just loaded.
    fluid_synth_program_select(synth_, 0, id, 0, 0);
    loadedInto_ = synth_;
    return true;
}

std::string SynthBackend::soundFontFailure(const std::string& log) const
{
    return withLog(
        "SynthBackend::open: FluidSynth could not load the SoundFont " + soundfontPath_, log);
}

bool SynthBackend::startAudio(std::string& diagnostic)
{
    ProbeGuard guard;
    const bool named = !options_.audioDriver.empty();
    const std::vector<std::string> drivers
        = named ? std::vector { options_.audioDriver } : DefaultAudioDrivers();
    std::string tried;
    // Declared outside the loop so that a probe that found a server stays alive while the driver
    // connects, until this function returns.
    std::unique_ptr<JackProbe> probe;
    for (const auto& name : drivers) {
        guard.take();
        if (name == "jack") {
            probe = std::make_unique<JackProbe>();
            const auto rate = probe->rate();
            if (!rate) {
                probe.reset();
                tried += "\n  jack: no JACK server is running";
                continue;
            }
            // The synthesizer has to render at the JACK server's rate: at 48000 Hz the initial
            // 44100 Hz one is rebuilt, at 44100 Hz it is kept. Drivers tried afterwards use the
            // new rate too. A failed rebuild ends the search, as no synthesizer is left to play.
            if (*rate != sampleRate() && !buildSynth(*rate, diagnostic)) {
                return false;
            }
        }
        // FluidSynth's sdl2 driver expects the program to have initialized SDL's audio already.
        if (name == "sdl2" && !startSdlAudio()) {
            tried += "\n  sdl2: " + withLog("SDL could not start its audio", SDL_GetError());
            continue;
        }
        if (fluid_settings_setstr(settings_, "audio.driver", name.c_str()) != FLUID_OK) {
            tried += "\n  " + name + ": this FluidSynth has no such driver";
            continue;
        }
        // The SoundFont loads while the driver connects: each takes tens of milliseconds,
        // FluidSynth's API is thread-safe, and the driver plays silence until the first note.
        std::future<bool> loading;
        // When a driver fails but the font has loaded, the next driver gets the same synthesizer
        // and the load is skipped.
        if (loadedInto_ != synth_) {
            loading = std::async(std::launch::async, [this] { return loadSoundFont(); });
        }
        driver_ = new_fluid_audio_driver(settings_, synth_);
        if (driver_ == nullptr && name == "jack") {
            // The server answered a moment ago; on a busy machine its first connection can
            // still be refused, so give it one more chance.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            driver_ = new_fluid_audio_driver(settings_, synth_);
        }
        // get() waits for the loading thread, so its write to loadedInto_ is finished before the
        // next pass reads it. valid() is false when no load was started. A font that fails to load
        // ends the search even if the driver opened, since another driver would not help; open()
        // then closes that driver.
        if (loading.valid() && !loading.get()) {
            diagnostic = soundFontFailure(guard.take());
            return false;
        }
        if (driver_ != nullptr) {
            driverName_ = name;
            return true;
        }
        const std::string log = guard.take();
        tried += "\n  " + name + ": " + (log.empty() ? "did not open" : log);
        // SDL's audio was started for this driver alone, so it is given back when the driver does
        // not open.
        if (name == "sdl2") {
            stopSdlAudio();
        }
    }
    diagnostic = "SynthBackend::open: no audio output could be opened. Tried:" + tried
        + "\nStart a sound server (PulseAudio, PipeWire or JACK)"
        + (named ? ", leave out --audio-driver to try pulseaudio, alsa, jack and sdl2 in turn,"
                 : ", choose a driver with --audio-driver NAME,")
        + " or send the notes to another program with --output alsa or --output jack.";
    return false;
}

bool SynthBackend::startSdlAudio()
{
    // SDL counts subsystem initializations; the flag keeps this object to one, which
    // stopSdlAudio() returns once.
    if (!sdlAudio_) {
        // SDL would otherwise take over SIGINT and SIGTERM, and Ctrl-C would no longer stop us.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        sdlAudio_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    }
    return sdlAudio_;
}

void SynthBackend::stopSdlAudio()
{
    if (sdlAudio_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        sdlAudio_ = false;
    }
}

bool SynthBackend::send(std::uint32_t message)
{
    if (synth_ == nullptr) {
        return false;
    }
    // For 0x00643C91 this gives status 0x90, channel 1, key 60 and velocity 100. The 0x7F masks
    // hold both data values within MIDI's range of 0 to 127.
    const int status = static_cast<int>(message & 0xF0u);
    const int channel = static_cast<int>(message & 0x0Fu);
    const int data1 = static_cast<int>((message >> 8) & 0x7Fu);
    const int data2 = static_cast<int>((message >> 16) & 0x7Fu);
    switch (status) {
    case 0x90:
        // MIDI treats a note-on with velocity 0 as a note-off, so like 0x80 below it succeeds
        // whatever FluidSynth returns.
        return fluid_synth_noteon(synth_, channel, data1, data2) == FLUID_OK || data2 == 0;
    case 0x80:
        // Releasing a note that is not sounding is not a failure of the output.
        fluid_synth_noteoff(synth_, channel, data1);
        return true;
    case 0xC0:
        return fluid_synth_program_change(synth_, channel, data1) == FLUID_OK;
    // Other kinds, such as controller changes (0xB0), are not passed on and count as failed sends.
    default:
        return false;
    }
}

void SynthBackend::close()
{
    // The order matters: the driver renders from the synthesizer, and the synthesizer refers to
    // the settings, so each goes before what it uses. SDL's audio stops only after the driver that
    // may be playing through it. Nulling the pointers makes a repeated close harmless.
    if (driver_ != nullptr) {
        delete_fluid_audio_driver(driver_);
        driver_ = nullptr;
    }
    if (synth_ != nullptr) {
        delete_fluid_synth(synth_);
        synth_ = nullptr;
    }
    stopSdlAudio();
    if (settings_ != nullptr) {
        delete_fluid_settings(settings_);
        settings_ = nullptr;
    }
    driverName_.clear();
    soundfontPath_.clear();
    loadedInto_ = nullptr;
}

double SynthBackend::sampleRate() const
{
    double rate = DefaultSampleRate;
    if (settings_ != nullptr) {
        // The default stays in place when there are no settings, before open and after close.
        fluid_settings_getnum(settings_, "synth.sample-rate", &rate);
    }
    return rate;
}

} // namespace beluta
