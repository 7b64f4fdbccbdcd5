#pragma once

#include "midi/input_choice.h"
#include "midi/output_choice.h"
#include "synth/synth_options.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace beluta
{

/// What the command line asked for.
struct CommandLine {
    OutputChoice output;
    std::optional<InputChoice> input; ///< empty: no MIDI input
    SynthOptions synth;
    bool listOutputs = false;
    /// The X display named by Qt's -display option, if given.
    QString display;
    /// The X visual named by Qt's -visual option, if given.
    std::optional<unsigned> visual;
};

/// The outcome of parsing: options to run with, or an exit status and the text to print first.
struct ParsedCommandLine {
    std::optional<CommandLine> options; ///< empty: print and exit with exitCode
    int exitCode = 0; ///< 0 after --help or --version, 2 after a bad argument
    QString standardOutput;
    QString standardError;
};

/// What is said on standard error when the program refuses its command line: why, and where help
/// is.
QString RefusalText(const QString& why);

/// Parses the arguments (argv[0] first) without printing anything.
ParsedCommandLine ParseCommandLine(const QStringList& arguments);

} // namespace beluta
