#include "sdl_output.h"

#include "midi/program_names.h"
#include "synth_renderer.h"

#include <SDL2/SDL.h>

namespace beluta
{

SdlOutput::SdlOutput(int latencyMs)
    : latencyMs_(latencyMs)
{
}

SdlOutput::~SdlOutput()
{
    if (device_ != 0) {
        SDL_CloseAudioDevice(device_);
    }
    if (sdlAudio_) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    // Only SDL_Quit frees what SDL keeps for the process (its hints, the audio drivers' state);
    // nothing else of the program uses SDL.
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) {
        SDL_Quit();
    }
}

std::optional<double> SdlOutput::connect(std::string& problem)
{
    // SDL would otherwise take over SIGINT and SIGTERM, and Ctrl-C would no longer stop us.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // What the sound server and the desktop's mixer call the stream.
    SDL_SetHint(SDL_HINT_APP_NAME, ProgramName);
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_STREAM_NAME, ProgramName);
    sdlAudio_ = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
    if (!sdlAudio_) {
        problem = std::string("SDL could not start its audio (") + SDL_GetError() + ")";
        return std::nullopt;
    }
    return static_cast<double>(rate_);
}

bool SdlOutput::start(SynthRenderer& renderer, std::string& problem)
{
    SDL_AudioSpec wanted {};
    wanted.freq = rate_;
    wanted.format = AUDIO_F32SYS;
    wanted.channels = 2;
    // SDL's buffer is one period; the device keeps about two.
    int frames = 64;
    while (frames * 2 * 1000 < latencyMs_ * rate_ && frames < 8192) {
        frames *= 2;
    }
    wanted.samples = static_cast<Uint16>(frames / 2);
    wanted.userdata = &renderer;
    wanted.callback = [](void* data, Uint8* stream, int bytes) {
        static_cast<SynthRenderer*>(data)->renderInterleaved(
            reinterpret_cast<float*>(stream), bytes / static_cast<int>(2 * sizeof(float)));
    };
    SDL_AudioSpec got {};
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &got, 0);
    if (device_ == 0) {
        problem = std::string("SDL could not open an audio device (") + SDL_GetError() + ")";
        return false;
    }
    SDL_PauseAudioDevice(device_, 0);
    return true;
}

} // namespace beluta
