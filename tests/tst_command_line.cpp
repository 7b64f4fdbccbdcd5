/*
 * Command lines are parsed here without starting the program, and judged by what comes back:
 * options when the line is accepted, otherwise no options but an exit code and the text to print.
 * Tables of arguments cover outputs, inputs and synth settings; further tests hold the help text
 * to what the parser really accepts, and check the values of Qt's own options before Qt would see
 * them. Each list begins with the program name, as argv does. The last test covers the quoting of
 * file names on its own.
 */
#include "app/command_line.h"
#include "app/qt_option_check.h"
#include "midi/quoted_text.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>

using namespace beluta;

namespace
{

// One accepted line and what it must yield. The arguments leave out the program name, and an empty
// string means the setting was not given. GoogleTest makes the name part of the test's own, so it
// must be unique and hold only letters, digits and underscores.
struct AcceptedCase {
    const char* name;
    QStringList arguments;
    OutputChoice::Kind kind;
    const char* portMatch;
    const char* soundfont;
    const char* audioDriver;
    bool listOutputs;
};

// Has no state; it only ties the parameter type to the tests.
class AcceptedCommandLine : public ::testing::TestWithParam<AcceptedCase>
{
};

TEST_P(AcceptedCommandLine, GivesTheOptionsItNames)
{
    const AcceptedCase& c = GetParam();
    const ParsedCommandLine parsed
        = ParseCommandLine(QStringList { QStringLiteral("beluta") } + c.arguments);
    // Must be an ASSERT: the lines below read through options, which is empty when the line was
    // refused.
    ASSERT_TRUE(parsed.options) << parsed.standardError.toStdString();
    // An accepted line prints nothing by itself. Even --list-outputs only sets a flag.
    EXPECT_TRUE(parsed.standardOutput.isEmpty());
    EXPECT_TRUE(parsed.standardError.isEmpty());
    EXPECT_EQ(parsed.options->output.kind, c.kind);
    EXPECT_EQ(parsed.options->output.portMatch, c.portMatch);
    EXPECT_EQ(parsed.options->synth.soundfont, c.soundfont);
    EXPECT_EQ(parsed.options->synth.audioDriver, c.audioDriver);
    EXPECT_EQ(parsed.options->listOutputs, c.listOutputs);
}

using Kind = OutputChoice::Kind;

// Only the first colon parts kind from port: "alsa:Midi Through:0" gives Alsa and "Midi
// Through:0". An option that needs a value takes the next argument whatever it looks like, so
// "--soundfont -style" names a file called "-style". Without --output the kind is Synth.
INSTANTIATE_TEST_SUITE_P(Arguments, AcceptedCommandLine,
    ::testing::Values(AcceptedCase { "NoArguments", {}, Kind::Synth, "", "", "", false },
        AcceptedCase { "VirtualJackPort", { QStringLiteral("--output"), QStringLiteral("jack") },
            Kind::Jack, "", "", "", false },
        AcceptedCase { "NamedJackPort", { QStringLiteral("--output=jack:midi-monitor") },
            Kind::Jack, "midi-monitor", "", "", false },
        AcceptedCase { "NamedAlsaPortWithColon",
            { QStringLiteral("--output"), QStringLiteral("alsa:Midi Through:0") }, Kind::Alsa,
            "Midi Through:0", "", "", false },
        AcceptedCase { "Dump", { QStringLiteral("--output"), QStringLiteral("dump") }, Kind::Dump,
            "", "", "", false },
        AcceptedCase { "SynthSettings",
            { QStringLiteral("--soundfont"), QStringLiteral("/tmp/a b.sf2"),
                QStringLiteral("--audio-driver"), QStringLiteral("jack") },
            Kind::Synth, "", "/tmp/a b.sf2", "jack", false },
        AcceptedCase {
            "ListOutputs", { QStringLiteral("--list-outputs") }, Kind::Synth, "", "", "", true },
        // Qt's own options, with their values, are left to Qt.
        AcceptedCase { "QtStyleAndTitle",
            { QStringLiteral("-style"), QStringLiteral("Fusion"), QStringLiteral("-qwindowtitle"),
                QStringLiteral("a title"), QStringLiteral("--output"), QStringLiteral("dump") },
            Kind::Dump, "", "", "", false },
        AcceptedCase { "QtOptionsWithTwoDashesOrAnEqualsSign",
            { QStringLiteral("--style=Fusion"), QStringLiteral("--platform"), QStringLiteral("xcb"),
                QStringLiteral("-reverse"), QStringLiteral("--soundfont"),
                QStringLiteral("/tmp/a.sf2"), QStringLiteral("-session=1234") },
            Kind::Synth, "", "/tmp/a.sf2", "", false },
        AcceptedCase { "OurValueThatLooksLikeAQtOption",
            { QStringLiteral("--soundfont"), QStringLiteral("-style") }, Kind::Synth, "", "-style",
            "", false }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RefusedCommandLine, ExitsWithStatusTwoAndSaysWhyWithoutPrintingToStandardOutput)
{
    // Latency is a whole number from 2 to 500, so 1 and 501 fall just outside. Names are matched
    // by case, so "Synth" is unknown, and a colon needs a port name after it. "nan" needs its own
    // case because it compares false with both ends of a range, so a test for too low or too high
    // would miss it. "-style" fails for want of its value, and "-platform=xcb" is refused although
    // "--platform xcb" is accepted above.
    for (const QString& bad :
        { QStringLiteral("--output=synth:x"), QStringLiteral("--output=jack:"),
            QStringLiteral("--output=alsa:"), QStringLiteral("--output=Synth"),
            QStringLiteral("--audio-driver=file"), QStringLiteral("--soundfont="),
            QStringLiteral("--latency=1"), QStringLiteral("--latency=501"),
            QStringLiteral("--latency=10ms"), QStringLiteral("--latency=7.5"),
            QStringLiteral("--gain=-0.1"), QStringLiteral("--gain=10.5"),
            QStringLiteral("--gain=loud"), QStringLiteral("--gain=nan"), QStringLiteral("-style"),
            QStringLiteral("-platform=xcb"), QStringLiteral("-widgetcount=1"),
            QStringLiteral("-loud") }) {
        const ParsedCommandLine parsed = ParseCommandLine({ QStringLiteral("beluta"), bad });
        EXPECT_FALSE(parsed.options) << bad.toStdString();
        // Status 2 marks a refused line; a request for help ends with 0.
        EXPECT_EQ(parsed.exitCode, 2) << bad.toStdString();
        EXPECT_TRUE(parsed.standardOutput.isEmpty()) << bad.toStdString();
        EXPECT_TRUE(parsed.standardError.contains(QStringLiteral("beluta --help")))
            << parsed.standardError.toStdString();
    }
}

TEST(InputCommandLine, NamesNoInputUnlessAskedAndTakesTheKindsAndPortNamesItKnows)
{
    // The input is optional within the options, unlike the output, which falls back to Synth.
    EXPECT_FALSE(ParseCommandLine({ QStringLiteral("beluta") }).options->input);
    struct Case {
        QString argument;
        std::optional<InputChoice::Kind> kind; ///< empty: refused
        const char* portMatch;
    };
    // "jack" alone leaves the port open, while "jack:" promises a name and gives none.
    // "system:capture" keeps its own colon. Synth and dump are kinds of output only.
    const Case cases[] = {
        { QStringLiteral("--input=jack"), InputChoice::Kind::Jack, "" },
        { QStringLiteral("--input=alsa"), InputChoice::Kind::Alsa, "" },
        { QStringLiteral("--input=jack:system:capture"), InputChoice::Kind::Jack,
            "system:capture" },
        { QStringLiteral("--input=alsa:Keystation"), InputChoice::Kind::Alsa, "Keystation" },
        { QStringLiteral("--input=jack:"), std::nullopt, "" },
        { QStringLiteral("--input=synth"), std::nullopt, "" },
        { QStringLiteral("--input=dump"), std::nullopt, "" },
        { QStringLiteral("--input="), std::nullopt, "" },
    };
    for (const Case& c : cases) {
        const ParsedCommandLine parsed = ParseCommandLine({ QStringLiteral("beluta"), c.argument });
        // A refused line has no options to look into, so its checks end here.
        if (!c.kind) {
            EXPECT_FALSE(parsed.options) << c.argument.toStdString();
            EXPECT_EQ(parsed.exitCode, 2);
            EXPECT_TRUE(parsed.standardError.contains(QStringLiteral("input")))
                << parsed.standardError.toStdString();
            continue;
        }
        ASSERT_TRUE(parsed.options && parsed.options->input) << c.argument.toStdString();
        EXPECT_EQ(parsed.options->input->kind, *c.kind) << c.argument.toStdString();
        EXPECT_EQ(parsed.options->input->portMatch, c.portMatch);
        EXPECT_EQ(parsed.options->output.kind, OutputChoice::Kind::Synth)
            << "the output is its own";
    }
}

TEST(SynthCommandLine, LatencyAndGainAreTakenWithinTheirRangesAndDefaultOtherwise)
{
    const ParsedCommandLine plain = ParseCommandLine({ QStringLiteral("beluta") });
    ASSERT_TRUE(plain.options);
    // Latency stays empty when not given, so a caller can tell "not set" from a number; gain gets
    // its default at once.
    EXPECT_FALSE(plain.options->synth.latencyMs);
    EXPECT_EQ(plain.options->synth.gain, DefaultGain);

    // The lowest latency allowed, and the gain as a separate argument instead of after an equals
    // sign.
    const ParsedCommandLine set = ParseCommandLine({ QStringLiteral("beluta"),
        QStringLiteral("--latency=2"), QStringLiteral("--gain"), QStringLiteral("0.5") });
    ASSERT_TRUE(set.options) << set.standardError.toStdString();
    EXPECT_EQ(set.options->synth.latencyMs, 2);
    // 0.5 has an exact binary form, so plain equality holds.
    EXPECT_EQ(set.options->synth.gain, 0.5);

    // Both upper limits belong to their ranges.
    const ParsedCommandLine edges = ParseCommandLine(
        { QStringLiteral("beluta"), QStringLiteral("--latency=500"), QStringLiteral("--gain=10") });
    ASSERT_TRUE(edges.options) << edges.standardError.toStdString();
    EXPECT_EQ(edges.options->synth.latencyMs, 500);
    EXPECT_EQ(edges.options->synth.gain, 10.0);
}

TEST(HelpText, NamesEverySoundFontItLooksForInTheOrderTried)
{
    const QString help
        = ParseCommandLine({ QStringLiteral("beluta"), QStringLiteral("--help") }).standardOutput;
    // Starts below any index, so a name at the very start would count. A missing name gives -1,
    // which is never greater than previous and so fails.
    qsizetype previous = -1;
    for (const std::string& file : DefaultSoundFontCandidates()) {
        const qsizetype at = help.indexOf(QString::fromStdString(file));
        EXPECT_GT(at, previous) << file << " missing or out of order in:\n" << help.toStdString();
        previous = at;
    }
}

TEST(HelpText, GivesExamplesThatAreAcceptedCommandLines)
{
    const QString help
        = ParseCommandLine({ QStringLiteral("beluta"), QStringLiteral("--help") }).standardOutput;
    int examples = 0;
    for (const QString& line : help.split(QLatin1Char('\n'))) {
        // An example is known by its layout: two spaces, the program name, a space. Help text
        // indented otherwise is not checked.
        if (!line.startsWith(QStringLiteral("  beluta "))) {
            continue;
        }
        ++examples;
        // Splits at spaces as no shell would: quotes mean nothing here, so an example with a
        // quoted space would fall apart into separate arguments.
        const ParsedCommandLine parsed
            = ParseCommandLine(line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts));
        EXPECT_TRUE(parsed.options)
            << line.toStdString() << ": " << parsed.standardError.toStdString();
    }
    // Keeps the test from passing with nothing checked, should the layout of the examples change.
    EXPECT_GE(examples, 2) << help.toStdString();
}

TEST(QtOptions, TheXDisplayNamedOnTheCommandLineIsKeptForTheNoDisplayMessage)
{
    // The option is Qt's, yet its value is kept here too, and our own option after it is still
    // read.
    const ParsedCommandLine parsed = ParseCommandLine({ QStringLiteral("beluta"),
        QStringLiteral("-display"), QStringLiteral(":7"), QStringLiteral("--output=dump") });
    ASSERT_TRUE(parsed.options) << parsed.standardError.toStdString();
    EXPECT_EQ(parsed.options->display, QStringLiteral(":7"));
    EXPECT_EQ(parsed.options->output.kind, Kind::Dump);
}

// Qt reads the file whole and at once: a device or a huge file would fill the memory.
TEST(QtOptions, AFileTheyNameIsTakenOnlyWhenItIsARegularFileOfAtMostOneMebibyte)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Makes a file of exactly that size without writing its contents, and returns its path. The
    // checks inside are EXPECTs because an ASSERT can't be used in a function that returns a
    // value.
    const auto sized = [&](const char* name, qint64 size) {
        QFile file(dir.filePath(QLatin1String(name)));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(size));
        return file.fileName();
    };
    const QString small = sized("small.qss", 40);
    // The limit itself is allowed; one byte more, in the next file, is not.
    const QString largest = sized("largest.qss", MaxQtOptionFileBytes);
    const QString tooLarge = sized("too-large.qss", MaxQtOptionFileBytes + 1);
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    // Opening a pipe for reading waits for a writer, and none comes here: a check that simply
    // opened the file would hang this test.
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    // An innocent name that leads to a device: the target has to be judged, not the link.
    const QString link = dir.filePath(QStringLiteral("link.qss"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), link));
    struct FileCase {
        QString file;
        bool taken;
    };
    for (const char* option : { "-stylesheet", "-qwindowicon" }) {
        for (const FileCase& c : { FileCase { small, true }, FileCase { largest, true },
                 FileCase { tooLarge, false }, FileCase { QStringLiteral("/dev/zero"), false },
                 FileCase { QStringLiteral("/dev/urandom"), false }, FileCase { fifo, false },
                 FileCase { link, false }, FileCase { dir.path(), false },
                 FileCase { dir.filePath(QStringLiteral("missing.qss")), false } }) {
            const ParsedCommandLine parsed
                = ParseCommandLine({ QStringLiteral("beluta"), QLatin1String(option), c.file });
            // The optional converts to bool only when asked to, hence the cast.
            EXPECT_EQ(bool(parsed.options), c.taken) << option << ' ' << c.file.toStdString()
                                                     << ": " << parsed.standardError.toStdString();
            if (!c.taken) {
                EXPECT_EQ(parsed.exitCode, 2);
                EXPECT_TRUE(parsed.standardError.startsWith(
                    QStringLiteral("beluta: Qt's option %1 reads a regular file of at most 1 MiB")
                        .arg(QLatin1String(option))))
                    << parsed.standardError.toStdString();
            }
        }
    }
    // The value joined by an equals sign, with two dashes, must meet the same check as a separate
    // argument.
    const ParsedCommandLine inlineValue
        = ParseCommandLine({ QStringLiteral("beluta"), QStringLiteral("--stylesheet=/dev/zero") });
    EXPECT_FALSE(inlineValue.options);
    EXPECT_EQ(inlineValue.exitCode, 2);
}

// Read as Qt reads it; whether the display offers it is known only once Qt has connected.
TEST(QtOptions, AVisualIsANumberAsQtReadsItAndIsKeptForTheDisplaysCheck)
{
    struct VisualCase {
        const char* value;
        std::optional<unsigned> id;
    };
    // The base follows the prefix, as in C: 0x for hexadecimal, a leading 0 for octal. "0x21",
    // "33" and "041" are thus the same id, 33. Trailing letters, a minus sign and an empty value
    // are refused rather than read as far as they go.
    for (const VisualCase& c : { VisualCase { "0x21", 0x21 }, VisualCase { "33", 33 },
             VisualCase { "041", 041 }, VisualCase { "0xffff", 0xffff }, VisualCase { "1", 1 },
             VisualCase { "abc", std::nullopt }, VisualCase { "0x21junk", std::nullopt },
             VisualCase { "-1", std::nullopt }, VisualCase { "", std::nullopt } }) {
        const ParsedCommandLine parsed = ParseCommandLine(
            { QStringLiteral("beluta"), QStringLiteral("-visual"), QLatin1String(c.value) });
        if (c.id) {
            ASSERT_TRUE(parsed.options) << c.value << ": " << parsed.standardError.toStdString();
            EXPECT_EQ(parsed.options->visual, c.id) << c.value;
        } else {
            EXPECT_FALSE(parsed.options) << c.value;
            EXPECT_EQ(parsed.exitCode, 2) << c.value;
            EXPECT_TRUE(parsed.standardError.contains(QStringLiteral("-visual takes a visual id")))
                << parsed.standardError.toStdString();
        }
    }
    // No id at all when none was asked for, so that no real id has to stand for "not given".
    const ParsedCommandLine none = ParseCommandLine({ QStringLiteral("beluta") });
    ASSERT_TRUE(none.options);
    EXPECT_FALSE(none.options->visual);
}

TEST(HelpText, HelpAllListsTheOptionsOfHelpAndQtsOwnWhichHelpLeavesOut)
{
    const QString help
        = ParseCommandLine({ QStringLiteral("beluta"), QStringLiteral("--help") }).standardOutput;
    const ParsedCommandLine all
        = ParseCommandLine({ QStringLiteral("beluta"), QStringLiteral("--help-all") });
    // Help is a successful end, not an error: there are no options to run with, but the exit code
    // is 0.
    EXPECT_FALSE(all.options);
    EXPECT_EQ(all.exitCode, 0);
    // Compares line by line, so --help-all may put other text between the lines of --help but must
    // not reword them.
    for (const QString& line : help.split(QLatin1Char('\n'))) {
        EXPECT_TRUE(all.standardOutput.contains(line)) << line.toStdString();
    }
    for (const char* qt : { "-platform <name[:options]>", "-style <style>", "-stylesheet <file>",
             "-reverse", "-display <display>" }) {
        EXPECT_TRUE(all.standardOutput.contains(QLatin1String(qt))) << qt;
        // The short help must stay free of Qt's options; the same strings are looked for in both
        // texts.
        EXPECT_FALSE(help.contains(QLatin1String(qt))) << qt;
    }
}

// The quoted text is written as a C++ literal, so "\\n" there means a backslash and an n, two
// characters.
struct QuotedCase {
    const char* text;
    const char* quoted;
};

TEST(QuotedText, KeepsAnyFileNameOnOneLineAndShowsWhereItStartsAndEnds)
{
    // Quotes, backslashes and control characters are escaped, those without a short form as two
    // upper-case hex digits: the escape character becomes \x1B, so a file name can't recolour a
    // terminal. Text beyond ASCII passes unchanged, and an empty name still shows as a pair of
    // quotes.
    for (const QuotedCase& c : { QuotedCase { "/tmp/a b.sf2", "\"/tmp/a b.sf2\"" },
             QuotedCase { "/tmp/two\nlines.sf2", "\"/tmp/two\\nlines.sf2\"" },
             QuotedCase { "say \"x\"\\", "\"say \\\"x\\\"\\\\\"" },
             QuotedCase { "tab\there\r\x1b[31m", "\"tab\\there\\r\\x1B[31m\"" },
             QuotedCase { "ピアノ.sf2", "\"ピアノ.sf2\"" }, QuotedCase { "", "\"\"" } }) {
        EXPECT_EQ(Quoted(c.text), c.quoted);
    }
}

} // namespace
