#pragma once

#include <fluidsynth/types.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace beluta
{

/// A SoundFont file held open from its load on. FluidSynth reads it again whenever a preset's
/// samples are loaded (dynamic sample loading); through the loader that InstallLoader() gives a
/// synthesizer, those reads come from this descriptor, so that a file deleted or replaced by name
/// changes nothing. A file changed in place is noticed by its size and modification time.
class SoundFontFile
{
public:
    /// Opens path; null with a one-line reason when it is not a readable regular file.
    static std::unique_ptr<SoundFontFile> open(const std::string& path, std::string& error);
    ~SoundFontFile();
    SoundFontFile(const SoundFontFile&) = delete;
    SoundFontFile& operator=(const SoundFontFile&) = delete;

    /// Gives the synthesizer a SoundFont loader whose file reads go to open SoundFontFiles by
    /// their loaderName(); other names fail. Call before the synthesizer loads any SoundFont.
    static bool InstallLoader(fluid_settings_t* settings, fluid_synth_t* synth);

    /// The name to load the file by; unique while the file is open.
    const std::string& loaderName() const { return loaderName_; }
    /// The path the file was opened by.
    const std::string& path() const { return path_; }
    /// True while the file holds what it held when opened: same size and modification time, and
    /// no read has found it shorter.
    bool unchanged() const;

    /// A reading position on the file, one per open by FluidSynth.
    struct Reader;

private:
    SoundFontFile(int fd, std::string path, const struct stat& status);
    friend struct Reader;

    int fd_;
    std::string path_;
    std::string loaderName_;
    off_t size_;
    timespec modified_;
    mutable std::atomic<bool> damaged_ { false };
};

} // namespace beluta
