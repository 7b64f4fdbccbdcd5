/*
 * Holds one process-wide backend factory; while that factory is empty, each request builds a
 * backend from a default OutputChoice, the synthesizer.
 */
#include "midi_mapper.h"

#include "output_module.h"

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
    return OutputFactory(OutputChoice {}, SynthOptions {})();
}

} // namespace beluta
