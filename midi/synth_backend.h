#pragma once

#include "midi_backend.h"

#include <string>
#include <vector>

struct _fluid_hashtable_t;
struct _fluid_synth_t;
struct _fluid_audio_driver_t;

namespace beluta
{

/// How the embedded synthesizer finds its SoundFont and its audio output.
struct SynthOptions {
    std::string soundfont; ///< empty: search the standard places
    std::string audioDriver; ///< empty: try pulseaudio, alsa, jack, sdl2 in turn
    bool withAudio = true; ///< false: no audio driver; the caller renders the synth itself
    int periodSize = 64; ///< frames per audio period
    int periods = 2; ///< periods in the audio buffer
};

/// The SoundFont files tried, in order, when none is named.
std::vector<std::string> DefaultSoundFontCandidates();

/// The audio drivers tried, in order, when none is named.
std::vector<std::string> DefaultAudioDrivers();

/// The embedded General MIDI synthesizer: FluidSynth playing a SoundFont to an audio driver.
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

    /// The synthesizer, for rendering without a driver; null before open.
    _fluid_synth_t* synth() const { return synth_; }
    /// The SoundFont that loaded, empty before open.
    const std::string& soundfontPath() const { return soundfontPath_; }
    /// The audio driver that opened, empty when none did.
    const std::string& audioDriverName() const { return driverName_; }
    /// Sample rate the synthesizer renders at: the JACK server's when playing through JACK.
    double sampleRate() const;

private:
    bool findSoundFont(std::string& diagnostic);
    bool buildSynth(double sampleRate, std::string& diagnostic);
    bool loadSoundFont();
    std::string soundFontFailure(const std::string& log) const;
    bool startAudio(std::string& diagnostic);
    bool startSdlAudio();
    void stopSdlAudio();

    SynthOptions options_;
    _fluid_hashtable_t* settings_ = nullptr;
    _fluid_synth_t* synth_ = nullptr;
    _fluid_audio_driver_t* driver_ = nullptr;
    _fluid_synth_t* loadedInto_ = nullptr; ///< the synth that holds the SoundFont
    std::string soundfontPath_;
    std::string driverName_;
    bool sdlAudio_ = false;
};

} // namespace beluta
