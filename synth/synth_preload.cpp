#include "synth_preload.h"

#include <malloc.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <memory>

namespace beluta
{

namespace
{

struct OpenedSynth {
    std::unique_ptr<SynthBackend> backend;
    bool opened = false;
    OpenFailure failure;
};

// A synthesizer opened elsewhere; open() collects it.
class PreloadedSynthBackend : public MidiBackend
{
public:
    explicit PreloadedSynthBackend(std::shared_future<std::shared_ptr<OpenedSynth>> pending)
        : pending_(std::move(pending))
    {
    }

    bool open(OpenFailure& failure) override
    {
        if (!pending_.valid()) {
            failure.diagnostic = "SynthBackend::open: the preloaded synthesizer was already taken";
            return false;
        }
        auto opened = pending_.get();
        pending_ = {};
        if (!opened->opened) {
            failure = opened->failure;
            return false;
        }
        backend_ = std::move(opened->backend);
        return true;
    }

    bool send(std::uint32_t message) override
    {
        // backend_ stays null until open() succeeds, so a message sent earlier returns false.
        return backend_ != nullptr && backend_->send(message);
    }

    void close() override
    {
        if (backend_ != nullptr) {
            backend_->close();
        }
    }

private:
    std::shared_future<std::shared_ptr<OpenedSynth>> pending_;
    std::unique_ptr<SynthBackend> backend_;
};

} // namespace

MidiBackendFactory PreloadSynth(const SynthOptions& options)
{
    auto handOver = std::make_shared<std::promise<std::shared_ptr<OpenedSynth>>>();
    std::shared_future<std::shared_ptr<OpenedSynth>> pending = handOver->get_future().share();
    // Once the synthesizer is handed over, the worker gives back to the system what the open left
    // free inside the threads' heaps (the SoundFont parse's lists of the file's records, some 2 MB
    // with FluidR3), off the way to the window.
    auto worker
        = std::make_shared<std::future<void>>(std::async(std::launch::async, [options, handOver] {
              try {
                  auto opened = std::make_shared<OpenedSynth>();
                  opened->backend = std::make_unique<SynthBackend>(options);
                  opened->opened = opened->backend->open(opened->failure);
                  handOver->set_value(opened);
              } catch (...) {
                  handOver->set_exception(std::current_exception());
              }
              malloc_trim(0);
          }));
    auto taken = std::make_shared<bool>(false);
    return [options, pending, taken, worker]() -> std::unique_ptr<MidiBackend> {
        if (*taken) {
            return std::make_unique<SynthBackend>(options);
        }
        *taken = true;
        return std::make_unique<PreloadedSynthBackend>(pending);
    };
}

} // namespace beluta
