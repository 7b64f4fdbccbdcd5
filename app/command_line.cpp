#include "command_line.h"

#include "audio/audio_drivers.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace beluta
{

namespace
{
// Follows the options in --help: where the SoundFont comes from, and how the options combine.
QString HelpEpilogue()
{
    QString text = QStringLiteral("\nWithout --soundfont, the first of these files is played:\n");
    for (const std::string& file : DefaultSoundFontCandidates()) {
        text += QStringLiteral("  %1\n").arg(QString::fromStdString(file));
    }
    text += QStringLiteral("\nAudio drivers of the synthesizer, tried in this order:\n");
    for (const AudioDriverInfo& driver : AudioDrivers) {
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
                       "(default %3). Lower answers faster, higher is safer on a busy machine; "
                       "through JACK the server's period decides.")
            .arg(MinLatencyMs)
            .arg(MaxLatencyMs)
            .arg(DefaultLatencyMs),
        QStringLiteral("MS"));
    const QCommandLineOption gain(QStringLiteral("gain"),
        QStringLiteral("The loudness of the embedded synthesizer, 0 to %1 (default %2).")
            .arg(MaxGain)
            .arg(DefaultGain),
        QStringLiteral("VALUE"));
    const QCommandLineOption listOutputs(QStringLiteral("list-outputs"),
        QStringLiteral("List the output and input kinds and the MIDI ports found, then exit."));
    parser.addOptions({ output, input, soundfont, audioDriver, latency, gain, listOutputs });

    ParsedCommandLine parsed;
    auto refuse = [&](const QString& why) {
        parsed.exitCode = 2;
        parsed.standardError
            = QStringLiteral("beluta: %1\nTry 'beluta --help' for more information.\n").arg(why);
        return parsed;
    };
    if (!parser.parse(arguments)) {
        return refuse(parser.errorText());
    }
    if (parser.isSet(help)) {
        // Without a running application Qt cannot name the program itself.
        parsed.standardOutput = parser.helpText().replace(
                                    QStringLiteral("<executable_name>"), QStringLiteral("beluta"))
            + HelpEpilogue();
        return parsed;
    }
    if (parser.isSet(version)) {
        parsed.standardOutput
            = QStringLiteral("beluta %1\n").arg(QCoreApplication::applicationVersion());
        return parsed;
    }
    if (!parser.positionalArguments().isEmpty()) {
        return refuse(
            QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first()));
    }

    CommandLine result;
    std::string error;
    auto choice = ParseOutputChoice(parser.value(output).toStdString(), error);
    if (!choice) {
        return refuse(QString::fromStdString(error));
    }
    result.output = *choice;
    if (parser.isSet(input)) {
        result.input = ParseInputChoice(parser.value(input).toStdString(), error);
        if (!result.input) {
            return refuse(QString::fromStdString(error));
        }
    }
    if (parser.isSet(soundfont)) {
        result.synth.soundfont = parser.value(soundfont).toStdString();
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
    parsed.options = result;
    return parsed;
}

} // namespace beluta
