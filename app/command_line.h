#pragma once

#include "midi/output_choice.h"
#include "midi/synth_backend.h"

#include <QStringList>
#include <optional>

namespace beluta
{

/// What the command line asked for.
struct CommandLine {
    OutputChoice output;
    SynthOptions synth;
    bool listOutputs = false;
};

/// Parses the arguments (argv[0] first). On --help or --version prints and sets exitCode 0; on a
/// bad argument prints the reason and sets exitCode 2; otherwise returns the options.
std::optional<CommandLine> ParseCommandLine(const QStringList& arguments, int& exitCode);

} // namespace beluta
