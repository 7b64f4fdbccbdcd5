#pragma once

#include "midi/output_choice.h"
#include "midi/synth_options.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace beluta
{

/// What the command line asked for.
struct CommandLine {
    OutputChoice output;
    SynthOptions synth;
    bool listOutputs = false;
    /// The X display named by Qt's -display option, if given.
    QString display;
};

/// The outcome of parsing: options to run with, or an exit status and the text to print first.
struct ParsedCommandLine {
    std::optional<CommandLine> options; ///< empty: print and exit with exitCode
    int exitCode = 0; ///< 0 after --help or --version, 2 after a bad argument
    QString standardOutput;
    QString standardError;
};

/// Parses the arguments (argv[0] first) without printing anything.
ParsedCommandLine ParseCommandLine(const QStringList& arguments);

} // namespace beluta
