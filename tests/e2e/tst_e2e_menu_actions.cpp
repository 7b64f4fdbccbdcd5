/*
 * Starts the program where no sound output can open and checks the advice it gives in a message
 * box and on standard error. The environment names servers and a card that do not exist, so the
 * failure does not depend on the machine. Each case gives the arguments and whether the advice
 * must name the desktop menu's actions. After the box is dismissed, the main window must still
 * appear and close with status 0.
 */
#include "e2e/x_session.h"

#include <gtest/gtest.h>
#include <ostream>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

const QString BoxTitle = QStringLiteral("BELUTA");
const QString MenuAdvice
    = QStringLiteral("From the desktop menu, play another way with the menu "
                     "entry's action \"JACK MIDI port\" or \"ALSA MIDI port\".");

struct FailedStart {
    const char* name;
    QStringList arguments;
    bool namesMenuActions;
};

void PrintTo(const FailedStart& start, std::ostream* out)
{
    *out << start.name;
}

class FailedOpenAdvice : public ::testing::TestWithParam<FailedStart>
{
};

// No sound server nor sound card and no JACK server: neither the synthesizer nor a port opens.
TEST_P(FailedOpenAdvice, NamesTheMenuEntrysActionsOnlyWhenStartedWithoutOptions)
{
    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    AppProcess app(server.display(), GetParam().arguments,
        { QStringLiteral("JACK_DEFAULT_SERVER=beluta-test-no-such-server"),
            QStringLiteral("PULSE_SERVER=unix:/nonexistent/beluta-test-pulse"),
            QStringLiteral("ALSA_CARD=beluta-test-no-such-card") });
    const auto box = x.findWindow(BoxTitle, 20000ms);
    ASSERT_TRUE(box) << "windows: " << x.windowTitles().join(", ").toStdString() << "\n"
                     << app.errorText().toStdString();
    // The box's advice is the last line said about the open.
    const QStringList lines = app.errorText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // last() needs a list that is not empty, so this check has to come first.
    ASSERT_FALSE(lines.isEmpty());
    const QString advice = lines.last();
    // Comparing with the flag tests both directions: the advice must end with the text when the
    // flag is true and must not when it is false.
    EXPECT_EQ(advice.endsWith(MenuAdvice), GetParam().namesMenuActions) << advice.toStdString();
    // Counting over the whole error text also catches the advice said twice or on an earlier line.
    EXPECT_EQ(app.errorText().count(QStringLiteral("From the desktop menu")),
        GetParam().namesMenuActions ? 1 : 0)
        << app.errorText().toStdString();

    const auto window = x.dismissBox(*box);
    ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString();
    x.requestClose(*window);
    EXPECT_EQ(app.waitForExit(5000ms), 0) << app.errorText().toStdString();
}

// Even an option meant for Qt, such as -style, counts as starting with options, so only the empty
// argument list expects the menu advice.
INSTANTIATE_TEST_SUITE_P(Starts, FailedOpenAdvice,
    ::testing::Values(FailedStart { "WithoutOptions", {}, true },
        FailedStart { "WithAnAudioDriver",
            { QStringLiteral("--audio-driver"), QStringLiteral("alsa") }, false },
        FailedStart {
            "WithAJackPort", { QStringLiteral("--output"), QStringLiteral("jack") }, false },
        FailedStart {
            "WithAQtOptionOnly", { QStringLiteral("-style"), QStringLiteral("Fusion") }, false }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
