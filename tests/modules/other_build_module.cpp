// An outputs module of another build: its entry table names a build the program is not.

#include "midi/output_module.h"

namespace
{

const beluta::OutputModule Module {
    "0.0+another-build",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const beluta::OutputModule* beluta_output_module()
{
    return &Module;
}
