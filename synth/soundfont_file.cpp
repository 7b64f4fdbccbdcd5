#include "soundfont_file.h"

#include <fluidsynth.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace beluta
{

namespace
{

// The files open for loading, by loader name: FluidSynth's open callback gets only a name.
std::mutex registryMutex;
std::map<std::string, SoundFontFile*>& registry()
{
    static std::map<std::string, SoundFontFile*> files;
    return files;
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

struct SoundFontFile::Reader {
    // FluidSynth reads a SoundFont's chunks in thousands of reads of a few bytes: they are served
    // from a buffer of this size, not one system call each.
    static constexpr std::size_t BufferSize = std::size_t { 64 } * 1024;

    const SoundFontFile* file;
    int fd;
    off_t offset = 0;
    std::vector<char> buffer = std::vector<char>(BufferSize);
    off_t bufferStart = 0; ///< the file offset of buffer[0]
    std::size_t buffered = 0; ///< bytes of the file in buffer

    // Reads count bytes at offset straight from the file; false when it came back short.
    bool readAt(char* bytes, std::size_t count, off_t at) const
    {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n
                = ::pread(fd, bytes + done, count - done, at + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Copies count bytes at offset from the buffer, filling it first when they are not all in.
    bool readBuffered(char* bytes, std::size_t count, off_t at)
    {
        const bool inside
            = at >= bufferStart && static_cast<std::size_t>(at - bufferStart) + count <= buffered;
        if (!inside) {
            ssize_t n = 0;
            do {
                n = ::pread(fd, buffer.data(), buffer.size(), at);
            } while (n < 0 && errno == EINTR);
            bufferStart = at;
            buffered = n > 0 ? static_cast<std::size_t>(n) : 0;
            if (buffered < count) {
                return false;
            }
        }
        std::memcpy(bytes, buffer.data() + (at - bufferStart), count);
        return true;
    }

    static void* open(const char* name)
    {
        std::lock_guard lock(registryMutex);
        const auto found = registry().find(name != nullptr ? name : "");
        // What changed since the load would be read against the presets parsed from the old
        // contents: a changed file is not read at all.
        if (found == registry().end() || !found->second->unchanged()) {
            return nullptr;
        }
        return new Reader { found->second, found->second->fd_ };
    }

    // A read that comes back short (the file was cut) fails; FluidSynth then disables the sample.
    static int read(void* buffer, fluid_long_long_t count, void* handle)
    {
        auto* reader = static_cast<Reader*>(handle);
        auto* bytes = static_cast<char*>(buffer);
        if (count < 0) {
            return FLUID_FAILED;
        }
        const auto size = static_cast<std::size_t>(count);
        const bool read = size >= BufferSize ? reader->readAt(bytes, size, reader->offset)
                                             : reader->readBuffered(bytes, size, reader->offset);
        if (!read) {
            reader->file->damaged_ = true;
            return FLUID_FAILED;
        }
        reader->offset += static_cast<off_t>(size);
        return FLUID_OK;
    }

    static int seek(void* handle, fluid_long_long_t offset, int origin)
    {
        auto* reader = static_cast<Reader*>(handle);
        off_t base = 0;
        if (origin == SEEK_CUR) {
            base = reader->offset;
        } else if (origin == SEEK_END) {
            struct stat status {
            };
            if (::fstat(reader->fd, &status) != 0) {
                return FLUID_FAILED;
            }
            base = status.st_size;
        } else if (origin != SEEK_SET) {
            return FLUID_FAILED;
        }
        const off_t target = base + static_cast<off_t>(offset);
        if (target < 0) {
            return FLUID_FAILED;
        }
        reader->offset = target;
        return FLUID_OK;
    }

    static fluid_long_long_t tell(void* handle) { return static_cast<Reader*>(handle)->offset; }

    static int close(void* handle)
    {
        delete static_cast<Reader*>(handle);
        return FLUID_OK;
    }
};

std::unique_ptr<SoundFontFile> SoundFontFile::open(const std::string& path, std::string& error)
{
    // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = std::generic_category().message(errno);
        return nullptr;
    }
    struct stat status {
    };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = "not a file";
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<SoundFontFile> file(new SoundFontFile(fd, path, status));
    std::lock_guard lock(registryMutex);
    registry()[file->loaderName_] = file.get();
    return file;
}

SoundFontFile::SoundFontFile(int fd, std::string path, const struct stat& status)
    : fd_(fd)
    , path_(std::move(path))
    // The descriptor's own name: unique while it is open, and FluidSynth's sample cache finds
    // the file's modification time by it even when the path has gone.
    , loaderName_("/dev/fd/" + std::to_string(fd))
    , size_(status.st_size)
    , modified_(status.st_mtim)
{
}

SoundFontFile::~SoundFontFile()
{
    {
        std::lock_guard lock(registryMutex);
        registry().erase(loaderName_);
    }
    ::close(fd_);
}

bool SoundFontFile::InstallLoader(fluid_settings_t* settings, fluid_synth_t* synth)
{
    fluid_sfloader_t* loader = new_fluid_defsfloader(settings);
    if (loader == nullptr) {
        return false;
    }
    if (fluid_sfloader_set_callbacks(
            loader, Reader::open, Reader::read, Reader::seek, Reader::tell, Reader::close)
        != FLUID_OK) {
        delete_fluid_sfloader(loader);
        return false;
    }
    // Tried before the synthesizer's own loaders, which read by name; the synthesizer owns it.
    fluid_synth_add_sfloader(synth, loader);
    return true;
}

bool SoundFontFile::unchanged() const
{
    if (damaged_) {
        return false;
    }
    struct stat status {
    };
    if (::fstat(fd_, &status) != 0 || status.st_size != size_
        || !sameTime(status.st_mtim, modified_)) {
        damaged_ = true;
    }
    return !damaged_;
}

} // namespace beluta
