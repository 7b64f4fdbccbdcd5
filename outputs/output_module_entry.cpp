// The outputs module's one export: its entry points for the program that loads it.

#include "logs/probe_guard.h"
#include "midi/build_info.h"
#include "midi/output_module.h"
#include "midi/standard_error.h"
#include "output_factory.h"
#include "synth/synth_preload.h"

namespace
{

void prepare(beluta::StandardErrorSink standardError)
{
    beluta::SetStandardErrorSink(standardError);
    beluta::KeepJackFromStartingServer();
    beluta::InstallLogForwarders();
}

const beluta::OutputModule Module {
    beluta::OutputModuleBuild,
    prepare,
    beluta::PreloadSynth,
    beluta::MakeBackendFactory,
    beluta::DescribeOutputs,
    beluta::MakeMidiInput,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const beluta::OutputModule* beluta_output_module()
{
    return &Module;
}
