/*
 * Checks that the desktop entry's actions, the command lines the program accepts and the advice
 * for a failed output agree with one another. desktopActions() parses the entry afresh on each
 * call, and its Exec strings go through ParseCommandLine to show which output they choose. The
 * action names then serve as the reference for the metainfo text and for the names quoted by
 * MenuActionsAdvice.
 */
#include "app/command_line.h"
#include "audio/audio_drivers.h"
#include "midi/menu_actions.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>
#include <map>
#include <vector>

using namespace beluta;

namespace
{

struct DesktopAction {
    QString id;
    QString name;
    QString exec;
};

QString readFile(const char* path)
{
    QFile file(QString::fromUtf8(path));
    // A function that returns a value cannot use gtest's fatal assertions, hence EXPECT. After a
    // failed open the caller gets an empty string.
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    return QString::fromUtf8(file.readAll());
}

// The actions the desktop entry lists, in its order, with the keys of their groups.
std::vector<DesktopAction> desktopActions()
{
    std::map<QString, std::map<QString, QString>> groups;
    QString group;
    for (const QString& line : readFile(DESKTOP_ENTRY).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('['))) {
            // Drops the brackets: "[Desktop Entry]" has 15 characters, so 13 are taken from index
            // 1.
            group = line.mid(1, line.size() - 2);
        } else if (line.contains(QLatin1Char('='))) {
            // Splits at the first equals sign, so the value may hold more of them: "Exec=a --b=c"
            // gives the key "Exec" and the value "a --b=c".
            groups[group][line.section(QLatin1Char('='), 0, 0)] = line.section(QLatin1Char('='), 1);
        }
    }
    std::vector<DesktopAction> actions;
    // The order has to come from the Actions key, since the map sorts its groups by name. A list
    // ending in a semicolon, such as "a;b;", gives two ids and no empty third.
    for (const QString& id :
        groups[QStringLiteral("Desktop Entry")][QStringLiteral("Actions")].split(
            QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // A listed id without a group of its own gets an empty one here, so its name and command
        // come out empty.
        auto& keys = groups[QStringLiteral("Desktop Action ") + id];
        actions.push_back({ id, keys[QStringLiteral("Name")], keys[QStringLiteral("Exec")] });
    }
    return actions;
}

const QString SynthActionPrefix = QStringLiteral("Built-in synthesizer on ");

TEST(DesktopEntry, OffersTheSynthesizerOnEachAudioDriverInTheTablesOrderThenAJackAndAnAlsaPort)
{
    QStringList execs;
    for (const DesktopAction& action : desktopActions()) {
        execs << action.exec;
        EXPECT_FALSE(action.name.isEmpty()) << action.id.toStdString();
    }
    QStringList expected;
    for (const AudioDriverInfo& driver : AudioDrivers) {
        // The length goes with the pointer, so the name need not end in a null character.
        expected << QStringLiteral("beluta --audio-driver %1")
                        .arg(QLatin1String(driver.name.data(), qsizetype(driver.name.size())));
    }
    expected << QStringLiteral("beluta --output jack") << QStringLiteral("beluta --output alsa");
    EXPECT_EQ(execs, expected);
}

TEST(DesktopEntry, EachActionsCommandIsOneTheProgramTakesAndChoosesWhatItsNameSays)
{
    const std::vector<DesktopAction> actions = desktopActions();
    // With no actions the loop below would check nothing and pass.
    ASSERT_FALSE(actions.empty());
    for (const DesktopAction& action : actions) {
        const ParsedCommandLine parsed
            = ParseCommandLine(action.exec.split(QLatin1Char(' '), Qt::SkipEmptyParts));
        ASSERT_TRUE(parsed.options)
            << action.exec.toStdString() << ": " << parsed.standardError.toStdString();
        const OutputChoice& output = parsed.options->output;
        EXPECT_TRUE(output.portMatch.empty()) << action.exec.toStdString();
        if (action.name.startsWith(SynthActionPrefix)) {
            EXPECT_EQ(output.kind, OutputChoice::Kind::Synth) << action.exec.toStdString();
            EXPECT_FALSE(parsed.options->synth.audioDriver.empty()) << action.exec.toStdString();
        } else {
            const OutputChoice::Kind port = action.name.startsWith(QStringLiteral("JACK"))
                ? OutputChoice::Kind::Jack
                : OutputChoice::Kind::Alsa;
            EXPECT_EQ(output.kind, port) << action.name.toStdString();
            EXPECT_TRUE(action.name.endsWith(QStringLiteral(" MIDI port")))
                << action.name.toStdString();
        }
    }
}

TEST(DesktopEntry, TheMetainfoNamesEachAction)
{
    // Collapses line breaks and indentation to single spaces, so a name wrapped over two lines is
    // still found.
    const QString metainfo = readFile(METAINFO).simplified();
    for (const DesktopAction& action : desktopActions()) {
        EXPECT_TRUE(metainfo.contains(QLatin1Char('"') + action.name + QLatin1Char('"')))
            << action.name.toStdString();
    }
}

// Whether a name the advice quotes is an action of the entry, or the synthesizer's actions
// together, that chooses another output than the failed one.
bool namesAnActionOfAnotherKind(const QString& quoted, OutputChoice::Kind failed)
{
    for (const DesktopAction& action : desktopActions()) {
        const auto parsed = ParseCommandLine(action.exec.split(QLatin1Char(' ')));
        // The synthesizer has one action per audio driver; the advice may name them together as
        // the common prefix followed by an ellipsis, which matches any of them.
        const bool matches = quoted == action.name
            || (quoted == SynthActionPrefix + QStringLiteral("…")
                && action.name.startsWith(SynthActionPrefix));
        if (matches && parsed.options && parsed.options->output.kind != failed) {
            return true;
        }
    }
    return false;
}

TEST(MenuActionsAdvice, NamesTheEntrysActionsThatPlayAnotherWayOnlyWhenStartedWithoutOptions)
{
    static const QRegularExpression quoted(QStringLiteral("\"([^\"]+)\""));
    for (const OutputChoice::Kind failed : { OutputChoice::Kind::Synth, OutputChoice::Kind::Jack,
             OutputChoice::Kind::Alsa, OutputChoice::Kind::Dump }) {
        const OutputChoice output { failed, {} };
        EXPECT_EQ(MenuActionsAdvice(output, false), "");
        const QString advice = QString::fromStdString(MenuActionsAdvice(output, true));
        EXPECT_TRUE(advice.startsWith(QStringLiteral("From the desktop menu")))
            << advice.toStdString();
        EXPECT_TRUE(advice.endsWith(QLatin1Char('.'))) << advice.toStdString();
        int names = 0;
        for (const QRegularExpressionMatch& match : quoted.globalMatch(advice)) {
            EXPECT_TRUE(namesAnActionOfAnotherKind(match.captured(1), failed))
                << advice.toStdString();
            ++names;
        }
        // Guards against advice that quotes nothing, for which the loop above would pass
        // unchecked.
        EXPECT_GE(names, 2) << advice.toStdString();
    }
    const QString synth = QString::fromStdString(MenuActionsAdvice(OutputChoice {}, true));
    EXPECT_TRUE(synth.contains(QStringLiteral("\"JACK MIDI port\""))) << synth.toStdString();
    EXPECT_TRUE(synth.contains(QStringLiteral("\"ALSA MIDI port\""))) << synth.toStdString();
}

} // namespace
