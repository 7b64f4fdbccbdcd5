/*
 * Finds the outputs module, checks its file before the dynamic loader touches it, loads it and
 * hands out its factories and inputs. LoadOutputModule does this once per process and keeps the
 * result, success or failure, for every later call. A failed load does not stop the factory
 * functions: they return a factory whose backends fail in open() with the stored reason, so the
 * user hears of it through the usual path of a failed open. The dump output is made without
 * touching the module.
 */
#include "output_module.h"

#include "dump_backend.h"
#include "midi/build_info.h"
#include "quoted_text.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <link.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

// The linker's symbol for the ELF header of the object this is linked into, this build's own.
extern "C" const ElfW(Ehdr) __ehdr_start; // NOLINT(bugprone-reserved-identifier)

namespace beluta
{

namespace
{

// Stands in for the outputs when their module cannot be loaded.
class UnloadedBackend : public MidiBackend
{
public:
    explicit UnloadedBackend(std::string why)
        : why_(std::move(why))
    {
    }
    bool open(OpenFailure& failure) override
    {
        // The cause selects the advice to reinstall or use the dump output; the text is the reason
        // LoadOutputModule gave.
        failure = { OpenFailureCause::OutputsModule, why_ };
        return false;
    }
    bool send(std::uint32_t) override { return false; }
    void close() override { }

private:
    std::string why_;
};

// The module's path, or empty when the program's own folder cannot be known: a path relative to
// the working directory would load whatever library lies there.
std::filesystem::path modulePath()
{
    // An absolute folder is used as it stands, a relative one is taken from the folder of the
    // running executable.
    const std::filesystem::path folder = BELUTA_MODULE_DIR;
    if (folder.is_absolute()) {
        return folder / OutputModuleFile;
    }
    std::error_code failed;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed || !program.is_absolute()) {
        return {};
    }
    // Normalising works on the text alone: with the program at /usr/bin/beluta and a folder of
    // ../lib, the result is /usr/lib/libbeluta_outputs.so.
    return (program.parent_path() / folder / OutputModuleFile).lexically_normal();
}

// Closes a descriptor when it goes.
struct FileDescriptor {
    explicit FileDescriptor(int fd)
        : fd(fd)
    {
    }
    ~FileDescriptor()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same descriptor twice, the second time perhaps one that has since
    // been reused.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    const int fd;
};

// Reads count items at an absolute offset, leaving the file position alone. A short read counts as
// failure, while a count of 0 succeeds.
template <typename T> bool readAt(int fd, T* items, std::size_t count, off_t offset)
{
    const std::size_t bytes = sizeof(T) * count;
    return ::pread(fd, items, bytes, offset) == static_cast<ssize_t>(bytes);
}

bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize)
{
    // Subtracting after the first test cannot wrap, whereas offset + size could for hostile or
    // damaged values. With a file of 100 bytes, offset 90 and size 20 fail, since only 10 bytes
    // remain.
    return offset <= fileSize && size <= fileSize - offset;
}

const char* fileKind(mode_t mode)
{
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// Whether the dynamic symbol table defines the module's entry point; sections lie in the file.
bool exportsEntry(int fd, const std::vector<ElfW(Shdr)>& sections)
{
    for (const auto& table : sections) {
        // sh_link is the index of the string table that holds the symbols' names, so it must be in
        // range before it is used; the entry size must match the struct the symbols are read into.
        if (table.sh_type != SHT_DYNSYM || table.sh_link >= sections.size()
            || table.sh_entsize != sizeof(ElfW(Sym))) {
            continue;
        }
        const ElfW(Shdr)& names = sections[table.sh_link];
        std::vector<ElfW(Sym)> symbols(table.sh_size / sizeof(ElfW(Sym)));
        // The extra zero byte ends the last name even if the table does not, so strcmp below stays
        // inside the buffer.
        std::vector<char> text(names.sh_size + 1, '\0');
        if (!readAt(fd, symbols.data(), symbols.size(), static_cast<off_t>(table.sh_offset))
            || !readAt(fd, text.data(), names.sh_size, static_cast<off_t>(names.sh_offset))) {
            return false;
        }
        for (const auto& symbol : symbols) {
            // An undefined symbol is only a reference to something defined elsewhere, so a library
            // that merely mentions the entry point does not count.
            if (symbol.st_shndx != SHN_UNDEF && symbol.st_name < names.sh_size
                && std::strcmp(text.data() + symbol.st_name, OutputModuleEntry) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Why the file cannot be the outputs module of this build, or empty: dlopen would block on a
// FIFO, and a file cut short ends the program with SIGBUS when its missing pages are touched.
std::string moduleFileProblem(const std::string& path)
{
    // Non-blocking, so that a FIFO does not hold the open until a writer comes.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0) {
        return "it cannot be opened (" + std::generic_category().message(errno) + ")";
    }
    struct stat status {
    };
    if (::fstat(file.fd, &status) != 0) {
        return "it cannot be read (" + std::generic_category().message(errno) + ")";
    }
    if (!S_ISREG(status.st_mode)) {
        return std::string("it is ") + fileKind(status.st_mode) + ", not the module";
    }
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const ElfW(Ehdr)& own = __ehdr_start;
    ElfW(Ehdr) header {};
    if (!readAt(file.fd, &header, 1, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
        return "it is not a shared library (no ELF header)";
    }
    // Comparing with this program's own header ties word size, byte order and machine to the build
    // without naming any architecture.
    if (header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS]
        || header.e_ident[EI_DATA] != own.e_ident[EI_DATA] || header.e_machine != own.e_machine
        || header.e_type != ET_DYN) {
        return "it is a library for another machine or not a shared library, not this build's";
    }
    const char* const truncated = "it is cut short (truncated, or still being written)";
    // The tables are read straight into this build's structs, so the entry sizes must agree. The
    // counts are widened to 64 bits before multiplying, and both tables must lie in the file
    // before memory is reserved for them.
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_shentsize != sizeof(ElfW(Shdr))
        || !within(header.e_phoff, std::uint64_t { header.e_phnum } * sizeof(ElfW(Phdr)), size)
        || !within(header.e_shoff, std::uint64_t { header.e_shnum } * sizeof(ElfW(Shdr)), size)) {
        return truncated;
    }
    std::vector<ElfW(Phdr)> segments(header.e_phnum);
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    if (!readAt(file.fd, segments.data(), segments.size(), static_cast<off_t>(header.e_phoff))
        || !readAt(file.fd, sections.data(), sections.size(), static_cast<off_t>(header.e_shoff))) {
        return truncated;
    }
    for (const auto& segment : segments) {
        // Only PT_LOAD segments are mapped from the file, so these are the ones whose missing
        // pages would be fatal.
        if (segment.p_type == PT_LOAD && !within(segment.p_offset, segment.p_filesz, size)) {
            return truncated;
        }
    }
    for (const auto& section : sections) {
        // A SHT_NOBITS section, such as .bss, has a size but takes no bytes in the file.
        if (section.sh_type != SHT_NOBITS && !within(section.sh_offset, section.sh_size, size)) {
            return truncated;
        }
    }
    return exportsEntry(file.fd, sections)
        ? std::string()
        : std::string("it is not this program's outputs module (it has no ") + OutputModuleEntry
            + ")";
}

} // namespace

const OutputModule* LoadOutputModule(std::string& error)
{
    static std::string loadError;
    // Runs on the first call only. A failure is kept too: later calls return null with the same
    // loadError, and replacing the file does not help until the program restarts.
    static const OutputModule* const module = []() -> const OutputModule* {
        const std::string path = modulePath().string();
        if (path.empty()) {
            loadError = "cannot load the outputs module: the program's own folder is unknown "
                        "(/proc/self/exe cannot be read)";
            return nullptr;
        }
        const std::string refused = "cannot load the outputs module " + Quoted(path) + ": ";
        if (const std::string problem = moduleFileProblem(path); !problem.empty()) {
            loadError = refused + problem + "; reinstall the program";
            return nullptr;
        }
        // Never closed: its backends and threads live until the program ends.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        // RTLD_NOW resolves the symbols during the load, so a missing library or function shows up
        // here as a message and not in the middle of a later call.
        if (handle == nullptr) {
            // dlerror() begins with the path, unquoted.
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the module loads before any thread starts.
            std::string why = dlerror();
            // Strips the path, the colon and the space, since refused already names the file:
            // "/x/m.so: file too short" becomes "file too short".
            if (why.rfind(path + ": ", 0) == 0) {
                why.erase(0, path.size() + 2);
            }
            loadError = refused + why;
            return nullptr;
        }
        using Entry = const OutputModule* (*)();
        const auto entry = reinterpret_cast<Entry>(dlsym(handle, OutputModuleEntry));
        if (entry == nullptr) {
            loadError = "the outputs module " + Quoted(path) + " has no " + OutputModuleEntry;
            return nullptr;
        }
        const OutputModule* loaded = entry();
        // The build string must match before any function pointer is called, because the layout of
        // the struct and of the C++ types passed through it is only shared within one build.
        if (loaded == nullptr || loaded->build == nullptr
            || std::strcmp(loaded->build, OutputModuleBuild) != 0) {
            loadError = "the outputs module " + Quoted(path) + " is of another build ("
                + (loaded != nullptr && loaded->build != nullptr ? loaded->build : "unknown")
                + ") than this program (" + OutputModuleBuild
                + "); reinstall BELUTA so that both come from one build";
            return nullptr;
        }
        // Runs once, before the module is handed to any caller, so no factory or input is made
        // unprepared.
        loaded->prepare(OwnStandardErrorSink());
        return loaded;
    }();
    // On success error is left untouched.
    if (module == nullptr) {
        error = loadError;
    }
    return module;
}

// Tests for the one exception, so a kind added to the enum counts as needing the module.
bool NeedsOutputModule(const OutputChoice& choice)
{
    return choice.kind != OutputChoice::Kind::Dump;
}

std::unique_ptr<MidiInput> LoadMidiInput(const InputChoice& choice, std::string& error)
{
    const OutputModule* module = LoadOutputModule(error);
    return module == nullptr ? nullptr : module->makeInput(choice);
}

namespace
{

MidiBackendFactory factoryOf(const OutputChoice& choice, const SynthOptions& synth, bool preload)
{
    if (!NeedsOutputModule(choice)) {
        return [] { return std::make_unique<DumpBackend>(); };
    }
    std::string error;
    const OutputModule* module = LoadOutputModule(error);
    if (module == nullptr) {
        // The reason is captured by value, because the factory outlives this call.
        return [error] { return std::make_unique<UnloadedBackend>(error); };
    }
    // Preloading applies to the synthesizer alone; for Alsa and Jack the flag changes nothing.
    return preload && choice.kind == OutputChoice::Kind::Synth ? module->preloadSynth(synth)
                                                               : module->makeFactory(choice, synth);
}

} // namespace

MidiBackendFactory OutputFactory(const OutputChoice& choice, const SynthOptions& synth)
{
    return factoryOf(choice, synth, false);
}

MidiBackendFactory PreloadedOutputFactory(const OutputChoice& choice, const SynthOptions& synth)
{
    return factoryOf(choice, synth, true);
}

} // namespace beluta
