#include "midi_mapper.h"

#include "synth_backend.h"

namespace beluta
{

namespace
{
MidiBackendFactory& chosen()
{
    static MidiBackendFactory factory;
    return factory;
}
} // namespace

void SetMidiMapper(MidiBackendFactory factory)
{
    chosen() = std::move(factory);
}

std::unique_ptr<MidiBackend> MakeMapperBackend()
{
    if (chosen()) {
        return chosen()();
    }
    return std::make_unique<SynthBackend>(SynthOptions {});
}

} // namespace beluta
