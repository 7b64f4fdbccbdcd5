/*
 * Sorts the program's arguments into Qt's options and its own, checks both, and gives back either
 * options to run with or a text and an exit status. Qt's options are matched against a table and
 * checked here, but the QApplication still reads them from argv; just the display and the visual
 * are kept. The rest goes through QCommandLineParser and then through checks of each value, where
 * the first problem ends the parse. The table also supplies the extra lines of --help-all. Nothing
 * is printed here: the texts go back to the caller.
 */
#include "command_line.h"

#include "audio/audio_drivers.h"
#include "qt_option_check.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <algorithm>
#include <array>
#include <iterator>

namespace beluta
{

namespace
{

// The options Qt itself takes from the command line, which the QApplication reads: QGuiApplication
// and QApplication's, and the X11 platform's. They are given with one dash or two, and the value
// as the next argument (or after "=" where Qt allows it).
struct QtOption {
    // Without leading dashes, since one or two are stripped from an argument before it is
    // compared.
    const char* name;
    const char* value; ///< its value's name, or null for a switch
    const char* description;
    bool equalsForm = false; ///< Qt also reads "-name=value"
    bool namesFile = false; ///< its value is a file that Qt reads whole
};

// Whether an entry has a value name decides how the argument after it is read: with one, that
// argument is consumed as the value; with null, it is looked at as an argument of its own. The two
// flags are positional, so a file option without an "=" form, like qwindowicon, has to spell out
// the false before its true.
constexpr QtOption QtOptions[] = {
    { "platform", "name[:options]", "The Qt platform plugin: xcb (X11) or wayland." },
    { "platformpluginpath", "path", "Where Qt looks for its platform plugins." },
    { "platformtheme", "theme", "The platform theme." },
    { "plugin", "plugin", "A further Qt plugin to load; may be repeated." },
    { "qwindowgeometry", "geometry", "Where the main window opens, as +X+Y." },
    { "qwindowtitle", "title", "The main window's caption instead of its own." },
    { "qwindowicon", "icon", "The windows' icon instead of their own (a file of at most 1 MiB).",
        false, true },
    { "reverse", nullptr, "Right-to-left layout (a debugging aid)." },
    { "session", "session", "The session to restore; BELUTA keeps none.", true },
    { "style", "style", "The widget style, such as Fusion or Windows.", true },
    { "stylesheet", "file", "A Qt style sheet for the windows' controls (at most 1 MiB).", true,
        true },
    { "widgetcount", nullptr, "Counts widgets left at exit (a debugging aid)." },
    { "display", "display", "X11: the X display to use instead of DISPLAY." },
    { "name", "name", "X11: the windows' instance name (WM_CLASS)." },
    { "visual", "id", "X11: the visual to use, one the display offers (see xdpyinfo)." },
};

// The match is exact and case-sensitive. The pointer leads into the static table, so it stays
// valid; null means that the name is left to QCommandLineParser.
const QtOption* findQtOption(const QString& name)
{
    for (const QtOption& option : QtOptions) {
        if (name == QLatin1String(option.name)) {
            return &option;
        }
    }
    return nullptr;
}

// The Qt options in the form of the help's own lines.
QString QtOptionsHelp()
{
    QStringList names;
    for (const QtOption& option : QtOptions) {
        names << (option.value == nullptr
                ? QStringLiteral("-%1").arg(QLatin1String(option.name))
                : QStringLiteral("-%1 <%2>")
                      .arg(QLatin1String(option.name), QLatin1String(option.value)));
    }
    // The longest left-hand column sets the width for all lines. At present that is 27, from
    // "-qwindowgeometry <geometry>".
    qsizetype width = 0;
    for (const QString& name : names) {
        width = std::max(width, name.size());
    }
    QString text = QStringLiteral("\nQt options (read by the Qt toolkit; one dash or two):\n");
    for (std::size_t i = 0; i < std::size(QtOptions); ++i) {
        // names runs parallel to QtOptions, so one index serves both. The negative field width
        // pads on the right, which lines up the descriptions.
        text += QStringLiteral("  %1  %2\n")
                    .arg(names[static_cast<qsizetype>(i)], -static_cast<int>(width))
                    .arg(QLatin1String(QtOptions[i].description));
    }
    return text;
}

// Follows the options in --help: where the SoundFont comes from, and how the options combine.
QString HelpEpilogue()
{
    QString text = QStringLiteral("\nWithout --soundfont, the first of these files is played:\n");
    for (const std::string& file : DefaultSoundFontCandidates()) {
        text += QStringLiteral("  %1\n").arg(QString::fromStdString(file));
    }
    text += QStringLiteral("\nAudio drivers of the synthesizer, tried in this order:\n");
    for (const AudioDriverInfo& driver : AudioDrivers) {
        // Name and help are passed with their sizes, so they need no terminating zero. A name
        // longer than ten characters is not cut; it only pushes its help text to the right.
        text += QStringLiteral("  %1  %2\n")
                    .arg(QLatin1String(driver.name.data(), qsizetype(driver.name.size())), -10)
                    .arg(QLatin1String(driver.help.data(), qsizetype(driver.help.size())));
    }
    text += QStringLiteral("\nExamples:\n"
                           "  beluta --output jack:midi-monitor\n"
                           "      Plays into the first JACK MIDI port whose name contains "
                           "midi-monitor.\n"
                           "  beluta --input jack:system\n"
                           "      Also plays, and shows on the keys, what the first JACK MIDI "
                           "source whose\n"
                           "      name contains system sends.\n"
                           "  beluta --soundfont /usr/share/sounds/sf2/TimGM6mb.sf2 "
                           "--audio-driver jack\n"
                           "      Plays the built-in synthesizer with that SoundFont through "
                           "JACK.\n");
    return text;
}
} // namespace

QString RefusalText(const QString& why)
{
    return QStringLiteral("beluta: %1\nTry 'beluta --help' for more information.\n").arg(why);
}

// Works in three stages: a loop sorts the arguments and checks Qt's options, the parser reads the
// remaining ones, then their values are checked. Help and version are answered between the last
// two stages, so "--help --latency x" still prints the help with status 0, while "--help -visual
// x" is refused in the loop.
ParsedCommandLine ParseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("BELUTA: a three-octave MIDI keyboard."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption output(QStringLiteral("output"),
        QStringLiteral("Where notes go: synth (default), alsa[:NAME], jack[:NAME] or dump."),
        QStringLiteral("KIND"), QStringLiteral("synth"));
    const QCommandLineOption input(QStringLiteral("input"),
        QStringLiteral("Also play what arrives at the MIDI input BELUTA:MIDI in, marked on the "
                       "keys: alsa[:NAME] or jack[:NAME], NAME connecting it to the first source "
                       "whose name contains NAME."),
        QStringLiteral("KIND"));
    const QCommandLineOption soundfont(QStringLiteral("soundfont"),
        QStringLiteral("The SoundFont the embedded synthesizer plays."), QStringLiteral("FILE"));
    const QCommandLineOption audioDriver(QStringLiteral("audio-driver"),
        QStringLiteral("The audio driver of the embedded synthesizer (%1).")
            .arg(QString::fromStdString(AudioDriverNames(", "))),
        QStringLiteral("NAME"));
    const QCommandLineOption latency(QStringLiteral("latency"),
        QStringLiteral("The audio latency of the embedded synthesizer in milliseconds, %1 to %2 "
                       "(default %3; natively on PipeWire %4 frames at %5 Hz). Lower answers "
                       "faster, higher is safer on a busy machine; through JACK the server's "
                       "period decides.")
            .arg(MinLatencyMs)
            .arg(MaxLatencyMs)
            .arg(DefaultLatencyMs)
            .arg(DefaultPipeWireQuantumFrames)
            .arg(DefaultPipeWireQuantumRate),
        QStringLiteral("MS"));
    const QCommandLineOption gain(QStringLiteral("gain"),
        QStringLiteral("The loudness of the embedded synthesizer, 0 to %1 (default %2).")
            .arg(MaxGain)
            .arg(DefaultGain),
        QStringLiteral("VALUE"));
    const QCommandLineOption listOutputs(QStringLiteral("list-outputs"),
        QStringLiteral("List the output and input kinds and the MIDI ports found, then exit."));
    parser.addOptions({ output, input, soundfont, audioDriver, latency, gain, listOutputs });
    // addHelpOption() registers --help-all as well but returns only the --help option. This object
    // is not added to the parser; it carries the name for isSet().
    const QCommandLineOption helpAll(QStringLiteral("help-all"));
    // Has to list each option above that takes a value. One left out would have its value examined
    // as an argument of its own, and a value such as "-style" would then be taken for Qt's option.
    // listOutputs is a switch and stays out.
    const std::array valued { &output, &input, &soundfont, &audioDriver, &latency, &gain };

    // "-style" is one word, as Qt reads it, not the five short options s, t, y, l and e.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);

    ParsedCommandLine parsed;
    // Returns a copy of parsed while its options are still empty, which is what tells the caller
    // to print and exit.
    auto refuse = [&](const QString& why) {
        parsed.exitCode = 2;
        parsed.standardError = RefusalText(why);
        return parsed;
    };
    // Qt's own options are set aside for the QApplication, with their values; ours are parsed.
    QStringList ours;
    QString display;
    std::optional<unsigned> visual;
    bool optionsEnd = false;
    // Starts at 0 because QCommandLineParser::parse() expects the program's name first and skips
    // it; without argv[0] it would swallow the first real argument.
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // A lone "-" and whatever follows "--" count as positional, and argv[0] is no option even
        // if it begins with a dash.
        const bool option
            = i > 0 && !optionsEnd && argument.size() > 1 && argument.startsWith(QLatin1Char('-'));
        if (!option || argument == QLatin1String("--")) {
            // The "--" itself is passed on too, so that the parser stops looking for options at
            // the same place.
            optionsEnd = optionsEnd || argument == QLatin1String("--");
            ours << argument;
            continue;
        }
        // "--style=Fusion" becomes the word "style=Fusion" and the name "style", with an inline
        // value.
        const QString word = argument.mid(argument.startsWith(QLatin1String("--")) ? 2 : 1);
        const QString name = word.section(QLatin1Char('='), 0, 0);
        const bool inlineValue = word.contains(QLatin1Char('='));
        const QtOption* qt = findQtOption(name);
        if (qt == nullptr) {
            ours << argument;
            // A value of ours that follows its option is never taken for an option.
            const auto known = std::find_if(valued.begin(), valued.end(),
                [&](const QCommandLineOption* o) { return o->names().contains(name); });
            // With "--soundfont -style", "-style" is kept as the file name. If nothing follows the
            // option, it goes on alone and parser.parse() reports the missing value.
            if (known != valued.end() && !inlineValue && i + 1 < arguments.size()) {
                ours << arguments[++i];
            }
            continue;
        }
        if (qt->value == nullptr && inlineValue) {
            return refuse(QStringLiteral("Qt's option -%1 takes no value").arg(name));
        }
        // "-platform=xcb" ends here, and the message shows the accepted form, "-platform
        // name[:options]".
        if (qt->value != nullptr && inlineValue && !qt->equalsForm) {
            return refuse(QStringLiteral("Qt's option -%1 takes its value as the next argument "
                                         "(-%1 %2)")
                              .arg(name, QLatin1String(qt->value)));
        }
        // Everything after the first "=" is the value, so "-stylesheet=a=b.qss" names the file
        // "a=b.qss".
        QString value = word.section(QLatin1Char('='), 1);
        // The next argument is consumed whatever it looks like: after "-display", even "--help" is
        // a display name. The loop's index moves past it, so it is not examined again.
        if (qt->value != nullptr && !inlineValue) {
            if (i + 1 >= arguments.size()) {
                return refuse(QStringLiteral("Missing value after '%1'.").arg(argument));
            }
            value = arguments[++i];
        }
        // If the option is repeated, the last name is the one kept.
        if (name == QLatin1String("display")) {
            display = value;
        }
        // Checked before the QApplication exists, so the file is refused before Qt starts to read
        // it. The value and the problem are filled in by one arg() call, so that a "%4" inside a
        // file name is not taken for a placeholder.
        if (qt->namesFile) {
            const QString problem = QtOptionFileProblem(value);
            if (!problem.isEmpty()) {
                return refuse(QStringLiteral("Qt's option -%1 reads a regular file of at most %2 "
                                             "MiB; \"%3\" %4")
                                  .arg(name)
                                  .arg(MaxQtOptionFileBytes >> 20)
                                  .arg(value, problem));
            }
        }
        // Only the form of the id can be checked here. Whether the display offers it is asked by
        // main() through DisplayOffersVisual(), once there is a connection.
        if (name == QLatin1String("visual")) {
            visual = ParseVisualId(value);
            if (!visual) {
                return refuse(QStringLiteral("Qt's option -visual takes a visual id such as 0x21, "
                                             "not \"%1\"")
                                  .arg(value));
            }
        }
    }
    // Unlike process(), parse() neither prints nor exits; it returns false, for example on an
    // unknown option or a missing value, and leaves the wording in errorText().
    if (!parser.parse(ours)) {
        return refuse(parser.errorText());
    }
    if (parser.isSet(help) || parser.isSet(helpAll)) {
        // Without a running application Qt cannot name the program itself.
        parsed.standardOutput = parser.helpText().replace(
                                    QStringLiteral("<executable_name>"), QStringLiteral("beluta"))
            + (parser.isSet(helpAll) ? QtOptionsHelp() : QString()) + HelpEpilogue();
        return parsed;
    }
    if (parser.isSet(version)) {
        parsed.standardOutput
            = QStringLiteral("beluta %1\n").arg(QCoreApplication::applicationVersion());
        return parsed;
    }
    // No positional argument is accepted, and that includes a lone "-" and words after "--".
    if (!parser.positionalArguments().isEmpty()) {
        return refuse(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    }

    CommandLine result;
    std::string error;
    // Needs no isSet(): without --output the parser returns the option's default, "synth".
    auto choice = ParseOutputChoice(parser.value(output).toStdString(), error);
    if (!choice) {
        return refuse(QString::fromStdString(error));
    }
    result.output = *choice;
    // This option has no default, so result.input stays empty, meaning no MIDI input, unless it
    // was given.
    if (parser.isSet(input)) {
        result.input = ParseInputChoice(parser.value(input).toStdString(), error);
        if (!result.input) {
            return refuse(QString::fromStdString(error));
        }
    }
    if (parser.isSet(soundfont)) {
        result.synth.soundfont = parser.value(soundfont).toStdString();
        // Reached by "--soundfont=" or an empty argument. Leaving the option out is different: the
        // field then keeps its initial value.
        if (result.synth.soundfont.empty()) {
            return refuse(QStringLiteral("--soundfont needs a file name"));
        }
    }
    if (parser.isSet(audioDriver)) {
        result.synth.audioDriver = parser.value(audioDriver).toStdString();
        if (FindAudioDriver(result.synth.audioDriver) == nullptr) {
            return refuse(
                QStringLiteral("unknown audio driver \"%1\"; use %2")
                    .arg(parser.value(audioDriver), QString::fromStdString(AudioDriverNames())));
        }
    }
    if (parser.isSet(latency)) {
        bool number = false;
        const int ms = parser.value(latency).toInt(&number);
        // toInt() returns 0 on failure, so the flag is tested as well as the range; "10ms" and
        // "5.5" both fail. The two limits themselves are accepted.
        if (!number || ms < MinLatencyMs || ms > MaxLatencyMs) {
            return refuse(QStringLiteral("--latency takes a whole number of milliseconds from %1 "
                                         "to %2, not \"%3\"")
                              .arg(MinLatencyMs)
                              .arg(MaxLatencyMs)
                              .arg(parser.value(latency)));
        }
        result.synth.latencyMs = ms;
    }
    if (parser.isSet(gain)) {
        bool number = false;
        const double value = parser.value(gain).toDouble(&number);
        if (!number || !(value >= 0.0 && value <= MaxGain)) {
            return refuse(QStringLiteral("--gain takes a number from 0 to %1, not \"%2\"")
                              .arg(MaxGain)
                              .arg(parser.value(gain)));
        }
        result.synth.gain = value;
    }
    result.listOutputs = parser.isSet(listOutputs);
    result.display = display;
    result.visual = visual;
    // Set only after the last check, so a refusal cannot carry half-filled options.
    parsed.options = result;
    return parsed;
}

} // namespace beluta
