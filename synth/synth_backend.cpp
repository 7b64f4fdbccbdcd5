#include "synth_backend.h"

#include "audio/audio_drivers.h"
#include "audio/audio_output.h"
#include "audio/synth_renderer.h"
#include "logs/probe_guard.h"
#include "midi/quoted_text.h"
#include "midi/sounding_ledger.h"
#include "midi/standard_error.h"
#include "soundfont_file.h"

#include <fluidsynth.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>

namespace beluta
{

namespace
{

constexpr double OfflineSampleRate = 44100.0;

struct SettingsDeleter {
    void operator()(fluid_settings_t* settings) const { delete_fluid_settings(settings); }
};
struct SynthDeleter {
    void operator()(fluid_synth_t* synth) const { delete_fluid_synth(synth); }
};

std::string withLog(const std::string& what, const std::string& log)
{
    return log.empty() ? what : what + " (" + log + ")";
}

void sayOnStandardError(const std::string& text)
{
    Say(text);
}

} // namespace

// Members are destroyed in reverse: the output stops calling the renderer before the
// synthesizer goes, and the synthesizer before its settings.
struct SynthBackend::Attempt {
    /// Read by the synthesizer until it goes.
    std::unique_ptr<SoundFontFile> soundfontFile;
    std::unique_ptr<fluid_settings_t, SettingsDeleter> settings;
    std::unique_ptr<fluid_synth_t, SynthDeleter> synth;
    int soundfontId = FLUID_FAILED;
    std::string soundfontPath;
    /// The channels that have had a Program-Change or a note; the others have no preset yet.
    std::array<bool, 16> programmed {};
    /// The notes held now, with their velocities, for a strike again.
    SoundingLedger held;
    /// The output was away or not asking for sound at the last message.
    bool away = false;
    double rate = OfflineSampleRate;
    std::unique_ptr<SynthRenderer> renderer;
    std::string driver;
    std::unique_ptr<AudioOutput> output;
};

SynthBackend::SynthBackend(SynthOptions options)
    : options_(std::move(options))
{
}

SynthBackend::~SynthBackend()
{
    close();
}

bool SynthBackend::findSoundFont(std::string& found, std::string& diagnostic) const
{
    const bool named = !options_.soundfont.empty();
    const std::vector<std::string> candidates
        = named ? std::vector { options_.soundfont } : DefaultSoundFontCandidates();
    std::string tried;
    std::string problem;
    for (const auto& path : candidates) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
            problem = "no such file";
        } else if (!std::filesystem::is_regular_file(path, ec)) {
            problem = "not a file";
        } else if (!fluid_is_soundfont(path.c_str())) {
            problem = "not a SoundFont (.sf2 or .sf3) or not readable";
        } else {
            found = path;
            return true;
        }
        tried.append("\n  ").append(Quoted(path)).append(": ").append(problem);
    }
    if (named) {
        diagnostic = "SynthBackend::open: cannot use the SoundFont " + Quoted(options_.soundfont)
            + ": " + problem
            + ".\nName a General MIDI SoundFont (.sf2 or .sf3) with --soundfont FILE, or leave "
              "--soundfont out to use the one installed (Debian package fluid-soundfont-gm).";
    } else {
        diagnostic = "SynthBackend::open: no General MIDI SoundFont found. Tried:" + tried
            + "\nInstall one (sudo apt-get install fluid-soundfont-gm) or name one with "
              "--soundfont FILE.";
    }
    return false;
}

std::unique_ptr<SynthBackend::Attempt> SynthBackend::build(
    double rate, const std::string& soundfont, std::string& diagnostic) const
{
    ProbeGuard guard;
    auto attempt = std::make_unique<Attempt>();
    attempt->rate = rate;
    attempt->soundfontPath = soundfont;
    attempt->settings.reset(new_fluid_settings());
    fluid_settings_t* settings = attempt->settings.get();
    const bool configured = settings != nullptr
        && fluid_settings_setint(settings, "synth.dynamic-sample-loading", 1) == FLUID_OK
        && fluid_settings_setnum(settings, "synth.sample-rate", rate) == FLUID_OK
        && fluid_settings_setnum(settings, "synth.gain", options_.gain) == FLUID_OK;
    if (!configured) {
        diagnostic = withLog("SynthBackend::open: FluidSynth refused the synthesizer's settings "
                             "(sample rate "
                + std::to_string(rate) + ", gain " + std::to_string(options_.gain) + ")",
            guard.take());
        return nullptr;
    }
    attempt->synth.reset(new_fluid_synth(settings));
    if (!attempt->synth || !SoundFontFile::InstallLoader(settings, attempt->synth.get())) {
        diagnostic = withLog(
            "SynthBackend::open: FluidSynth could not create a synthesizer", guard.take());
        return nullptr;
    }
    attempt->renderer = std::make_unique<SynthRenderer>(attempt->synth.get(), rate);
    return attempt;
}

namespace
{

struct SoundFontLoad {
    bool loaded = false;
    std::string log; ///< what FluidSynth said while loading
};

// Grows the calling thread's malloc heap by about 15 MB in 128 steps and gives the memory back.
// FluidSynth loads a SoundFont's presets in thousands of small allocations, and a thread's fresh
// heap grows a few pages at a time, each step an mprotect that waits for the address-space lock
// the GUI thread's start-up keeps taking (library loads, page faults); growing it first takes
// 128 such steps instead of thousands. glibc keeps a heap's grown protection when the memory is
// freed (not for setuid programs or with overcommit off, where this only costs the 128 steps), so
// the load then allocates without waiting; the blocks stay below malloc's mmap threshold so that
// they come from the heap, and only their headers are ever touched.
void ReserveThreadHeap()
{
    constexpr std::size_t Block = std::size_t { 120 } * 1024;
    constexpr std::size_t Blocks = 128;
    std::array<void*, Blocks> blocks {};
    for (void*& block : blocks) {
        block = std::malloc(Block);
    }
    for (void* block : blocks) {
        std::free(block);
    }
}

// Loads the attempt's SoundFont into its synthesizer.
SoundFontLoad LoadInto(SynthBackend::Attempt& attempt)
{
    // No channel gets a preset here: with dynamic sample loading each preset given loads its
    // samples (General MIDI's power-on program 0 on all 16 channels: the piano 15 times over and
    // the drum kit, 15 ms and 11 MB with FluidR3). A channel gets its preset at its first
    // Program-Change, or program 0 at its first note if none came before (send()).
    ReserveThreadHeap();
    ProbeGuard guard;
    SoundFontLoad load;
    attempt.soundfontFile = SoundFontFile::open(attempt.soundfontPath, load.log);
    if (!attempt.soundfontFile) {
        return load;
    }
    attempt.soundfontId
        = fluid_synth_sfload(attempt.synth.get(), attempt.soundfontFile->loaderName().c_str(), 0);
    load.loaded = attempt.soundfontId != FLUID_FAILED;
    load.log = guard.take();
    return load;
}

} // namespace

bool SynthBackend::open(OpenFailure& failure)
{
    close();
    ProbeGuard guard;
    std::string& diagnostic = failure.diagnostic;
    std::string soundfont;
    if (!findSoundFont(soundfont, diagnostic)) {
        failure.cause = options_.soundfont.empty() ? OpenFailureCause::NoSoundFont
                                                   : OpenFailureCause::SoundFontUnreadable;
        return false;
    }
    auto failedLoad = [&](const std::string& log) {
        failure.cause = OpenFailureCause::SoundFontNotLoaded;
        diagnostic = withLog(
            "SynthBackend::open: FluidSynth could not load the SoundFont " + Quoted(soundfont),
            log);
        return false;
    };
    if (!options_.withAudio) {
        auto attempt = build(OfflineSampleRate, soundfont, diagnostic);
        if (!attempt) {
            return false;
        }
        const SoundFontLoad load = LoadInto(*attempt);
        if (!load.loaded) {
            return failedLoad(load.log);
        }
        attempt_ = std::move(attempt);
        return true;
    }

    const bool named = !options_.audioDriver.empty();
    std::vector<AudioDriverInfo> drivers(AudioDrivers.begin(), AudioDrivers.end());
    if (named) {
        const AudioDriverInfo* driver = FindAudioDriver(options_.audioDriver);
        if (driver == nullptr) {
            diagnostic = "SynthBackend::open: no audio driver is called " + options_.audioDriver;
            return false;
        }
        drivers = { *driver };
    }
    std::string tried;
    bool desktopServerStalled = false;
    for (const AudioDriverInfo& driver : drivers) {
        guard.take();
        const std::string name(driver.name);
        if (desktopServerStalled && !named && driver.waitsOnDesktopServer) {
            tried += "\n  " + name + ": not tried, it would wait on the same stalled server";
            continue;
        }
        auto output = MakeAudioOutput(driver.id, options_.latencyMs, sayOnStandardError);
        std::string problem;
        const auto rate = output->connect(problem);
        if (!rate) {
            desktopServerStalled = desktopServerStalled || output->serverStalled();
            tried += "\n  " + name + ": " + withLog(problem, guard.take());
            continue;
        }
        auto attempt = build(*rate, soundfont, diagnostic);
        if (!attempt) {
            return false;
        }
        attempt->driver = name;
        attempt->output = std::move(output);
        // The SoundFont loads while the stream starts: each takes tens of milliseconds,
        // FluidSynth's API is thread-safe, and the stream plays silence until the first note.
        auto loading = std::async(std::launch::async, [&attempt] { return LoadInto(*attempt); });
        const bool started = attempt->output->start(*attempt->renderer, problem);
        const SoundFontLoad load = loading.get();
        if (!load.loaded) {
            return failedLoad(load.log);
        }
        if (!started) {
            tried += "\n  " + name + ": " + withLog(problem, guard.take());
            continue;
        }
        const std::string note = attempt->output->latencyNote();
        attempt_ = std::move(attempt);
        if (!note.empty()) {
            sayOnStandardError(note);
        }
        return true;
    }
    failure.cause = OpenFailureCause::NoSoundServer;
    diagnostic = "SynthBackend::open: no audio output could be opened. Tried:" + tried
        + "\nStart a sound server (PulseAudio, PipeWire or JACK)"
        + (named ? ", leave out --audio-driver to try " + AudioDriverNames(" and ") + " in turn,"
                 : std::string(", choose a driver with --audio-driver NAME,"))
        + " or send the notes to another program with --output alsa or --output jack.";
    return false;
}

void SynthBackend::sayOnce(std::atomic<bool>& said, const std::string& text) const
{
    if (!said.exchange(true)) {
        sayOnStandardError(text);
    }
}

void SynthBackend::checkPreset(int program)
{
    if (fluid_synth_get_channel_preset(attempt_->synth.get(), 0) == nullptr) {
        sayOnce(noPresetSaid_,
            "the SoundFont " + Quoted(attempt_->soundfontPath) + " has no instrument for program "
                + std::to_string(program) + "; channel 1 stays silent until another is chosen");
    }
}

bool SynthBackend::send(std::uint32_t message)
{
    if (!attempt_) {
        return false;
    }
    fluid_synth_t* synth = attempt_->synth.get();
    const int status = static_cast<int>(message & 0xF0u);
    const int channel = static_cast<int>(message & 0x0Fu);
    const int data1 = static_cast<int>((message >> 8) & 0x7Fu);
    const int data2 = static_cast<int>((message >> 16) & 0x7Fu);
    bool sent = false;
    // A note being released is not struck again below.
    const bool starts = status == 0x90 && data2 != 0;
    if ((status == 0x80 || status == 0x90) && !starts) {
        attempt_->held.record(0, message);
    }
    const bool away = outputAway(starts);
    switch (status) {
    case 0x90:
        if (!attempt_->programmed[channel] && data2 != 0) {
            programChange(channel, 0);
        }
        // While the sound server is away nothing renders: a note started then would never
        // sound, or sound with all the others when it is back, and FluidSynth's voices would
        // run out.
        // A velocity of 0 releases the note, and goes in as a Note-Off does.
        sent = (!away || data2 == 0)
            && (fluid_synth_noteon(synth, channel, data1, data2) == FLUID_OK || data2 == 0);
        if (sent && starts) {
            attempt_->held.record(0, message);
        } else if (starts) {
            attempt_->held.record(0, static_cast<std::uint32_t>(0x80 | channel | data1 << 8));
        }
        break;
    case 0x80:
        // Releasing a note that is not sounding is not a failure of the output.
        fluid_synth_noteoff(synth, channel, data1);
        return true;
    case 0xC0:
        sent = programChange(channel, data1);
        break;
    case 0xA0:
        sent = fluid_synth_key_pressure(synth, channel, data1, data2) == FLUID_OK;
        break;
    case 0xB0:
        sent = fluid_synth_cc(synth, channel, data1, data2) == FLUID_OK;
        // All Notes Off and All Sound Off end what is held.
        attempt_->held.record(0, message);
        break;
    case 0xD0:
        sent = fluid_synth_channel_pressure(synth, channel, data1) == FLUID_OK;
        break;
    case 0xE0:
        sent = fluid_synth_pitch_bend(synth, channel, data1 | data2 << 7) == FLUID_OK;
        break;
    default:
        break;
    }
    // While the sound server is away its loss has been said; the notes lost with it are not news,
    // nor are instruments that a changed SoundFont leaves silent.
    if (!sent && !away && !soundfontChangedSaid_) {
        char bytes[16];
        std::snprintf(bytes, sizeof bytes, "%02X %02X %02X", message & 0xFFu,
            (message >> 8) & 0xFFu, (message >> 16) & 0xFFu);
        sayOnce(sendFailureSaid_, std::string("the synthesizer did not play the message ") + bytes);
    }
    return sent;
}

bool SynthBackend::outputAway(bool noteStarts)
{
    AudioOutput* output = attempt_->output.get();
    if (output == nullptr) {
        return false;
    }
    if (noteStarts) {
        output->wake();
    }
    const bool away = output->lost();
    if (away && !attempt_->away) {
        // What was started since the output last rendered would all sound at once when it is
        // back: it is cut, and the keys still held are struck again to sound then.
        fluid_synth_t* synth = attempt_->synth.get();
        for (int channel = 0; channel < 16; ++channel) {
            fluid_synth_all_sounds_off(synth, channel);
        }
        attempt_->held.forEachNote([synth](int channel, int note, int velocity) {
            fluid_synth_noteon(synth, channel, note, velocity);
        });
    }
    attempt_->away = away;
    return away;
}

bool SynthBackend::programChange(int channel, int program)
{
    attempt_->programmed[channel] = true;
    fluid_synth_t* synth = attempt_->synth.get();
    const SoundFontFile& file = *attempt_->soundfontFile;
    // A preset selected loads its samples from the file. FluidSynth plays on with a preset whose
    // samples failed to load, reading sample data that is not there; so a changed file selects
    // nothing, and a preset that found the file changed while it loaded is taken back.
    const bool changed
        = file.unchanged() && fluid_synth_program_change(synth, channel, program) == FLUID_OK;
    if (!file.unchanged()) {
        fluid_synth_unset_program(synth, channel);
        sayOnce(soundfontChangedSaid_,
            "the SoundFont " + file.path()
                + " changed on disk since it was loaded and cannot be read as it was; instruments "
                  "chosen from now on stay silent until the program is started again");
        return false;
    }
    if (changed && channel == 0) {
        checkPreset(program);
    }
    return changed;
}

void SynthBackend::close()
{
    attempt_.reset();
}

fluid_synth_t* SynthBackend::synth() const
{
    return attempt_ ? attempt_->synth.get() : nullptr;
}

void SynthBackend::render(float* left, float* right, int frames)
{
    if (attempt_ && !attempt_->output) {
        attempt_->renderer->render(left, right, frames);
    }
}

std::string SynthBackend::soundfontPath() const
{
    return attempt_ ? attempt_->soundfontPath : std::string();
}

std::string SynthBackend::audioDriverName() const
{
    return attempt_ && attempt_->output ? attempt_->driver : std::string();
}

double SynthBackend::sampleRate() const
{
    return attempt_ ? attempt_->rate : OfflineSampleRate;
}

std::optional<double> SynthBackend::outputLatencyMs() const
{
    return attempt_ && attempt_->output ? attempt_->output->latencyMs() : std::nullopt;
}

bool SynthBackend::outputPlaying() const
{
    return attempt_ && attempt_->output && attempt_->output->playing();
}

} // namespace beluta
