#include "output_module.h"

#include "dump_backend.h"
#include "midi/build_info.h"

#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <memory>
#include <system_error>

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
    bool open(std::string& diagnostic) override
    {
        diagnostic = why_;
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
    const std::filesystem::path folder = BELUTA_MODULE_DIR;
    if (folder.is_absolute()) {
        return folder / OutputModuleFile;
    }
    std::error_code failed;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", failed);
    if (failed || !program.is_absolute()) {
        return {};
    }
    return (program.parent_path() / folder / OutputModuleFile).lexically_normal();
}

} // namespace

const OutputModule* LoadOutputModule(std::string& error)
{
    static std::string loadError;
    static const OutputModule* const module = []() -> const OutputModule* {
        const std::string path = modulePath().string();
        if (path.empty()) {
            loadError = "cannot load the outputs module: the program's own folder is unknown "
                        "(/proc/self/exe cannot be read)";
            return nullptr;
        }
        // Never closed: its backends and threads live until the program ends.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): the module loads before any thread starts.
            loadError = "cannot load the outputs module: " + std::string(dlerror());
            return nullptr;
        }
        using Entry = const OutputModule* (*)();
        const auto entry = reinterpret_cast<Entry>(dlsym(handle, OutputModuleEntry));
        if (entry == nullptr) {
            loadError = "the outputs module " + path + " has no " + OutputModuleEntry;
            return nullptr;
        }
        const OutputModule* loaded = entry();
        if (loaded == nullptr || loaded->build == nullptr
            || std::strcmp(loaded->build, OutputModuleBuild) != 0) {
            loadError = "the outputs module " + path + " is of another build ("
                + (loaded != nullptr && loaded->build != nullptr ? loaded->build : "unknown")
                + ") than this program (" + OutputModuleBuild
                + "); reinstall BELUTA so that both come from one build";
            return nullptr;
        }
        loaded->prepare();
        return loaded;
    }();
    if (module == nullptr) {
        error = loadError;
    }
    return module;
}

namespace
{

MidiBackendFactory factoryOf(const OutputChoice& choice, const SynthOptions& synth, bool preload)
{
    if (choice.kind == OutputChoice::Kind::Dump) {
        return [] { return std::make_unique<DumpBackend>(); };
    }
    std::string error;
    const OutputModule* module = LoadOutputModule(error);
    if (module == nullptr) {
        return [error] { return std::make_unique<UnloadedBackend>(error); };
    }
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
