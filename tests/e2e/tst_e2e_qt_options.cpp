/*
 * Starts the real program on a private Xvfb display with options meant for Qt and checks what
 * becomes of them. Values from a table must be refused with status 2, a message on standard error,
 * no dump output and no main window; a visual that the display does offer must lead to a window
 * that plays. The X server is made first, then the watching client, then the program, so that at
 * the end of a test the server outlives both of its clients.
 */
#include "e2e/x_session.h"

#include <gtest/gtest.h>
#include <ostream>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

struct BadQtOption {
    // Becomes the last part of the test's name, so it has to be unique in the table and hold just
    // letters and digits.
    const char* name;
    QStringList arguments;
    const char* said; ///< the start of the program's line on standard error
};

// GoogleTest finds this by argument-dependent lookup and shows the command line in its messages
// instead of the struct's raw bytes.
void PrintTo(const BadQtOption& option, std::ostream* out)
{
    *out << option.arguments.join(QLatin1Char(' ')).toStdString();
}

const BadQtOption BadQtOptions[] = {
    // Visuals the display does not offer, which Qt's window creation crashed on.
    { "VisualOne", { QStringLiteral("-visual"), QStringLiteral("1") },
        "beluta: Qt's option -visual names 0x1, which the display does not offer" },
    { "VisualZero", { QStringLiteral("-visual"), QStringLiteral("0x0") },
        "beluta: Qt's option -visual names 0x0, which the display does not offer" },
    { "VisualFfff", { QStringLiteral("--visual"), QStringLiteral("0xffff") },
        "beluta: Qt's option -visual names 0xffff, which the display does not offer" },
    { "VisualNoNumber", { QStringLiteral("-visual"), QStringLiteral("default") },
        "beluta: Qt's option -visual takes a visual id" },
    // Files that Qt read without end, the memory growing by about 1 GB a second.
    { "StyleSheetZero", { QStringLiteral("-stylesheet"), QStringLiteral("/dev/zero") },
        "beluta: Qt's option -stylesheet reads a regular file of at most 1 MiB" },
    { "StyleSheetRandomAfterEquals", { QStringLiteral("-stylesheet=/dev/urandom") },
        "beluta: Qt's option -stylesheet reads a regular file of at most 1 MiB" },
    { "IconZero", { QStringLiteral("-qwindowicon"), QStringLiteral("/dev/zero") },
        "beluta: Qt's option -qwindowicon reads a regular file of at most 1 MiB" },
};

class BadQtOptionTest : public ::testing::TestWithParam<BadQtOption>
{
};

TEST_P(BadQtOptionTest, IsRefusedWithOneClearLineAndStatusTwoBeforeAnyWindow)
{
    XvfbServer server;
    ASSERT_FALSE(server.display().isEmpty());
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    AppProcess app(server.display(),
        QStringList { QStringLiteral("--output"), QStringLiteral("dump") } + GetParam().arguments);
    // Empty both on a timeout and on an end by a signal. The assertion on exitStatus() reports the
    // signal by its number; a program still running passes that one and fails at the comparison
    // with 2.
    const std::optional<int> status = app.waitForExit(10000ms);
    ASSERT_EQ(app.process().exitStatus(), QProcess::NormalExit)
        << "ended by signal " << app.process().exitCode();
    ASSERT_EQ(status, 2) << app.errorText().toStdString();
    const QString said = app.errorText();
    EXPECT_TRUE(said.contains(QLatin1String(GetParam().said))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("Try 'beluta --help' for more information.")))
        << said.toStdString();
    EXPECT_TRUE(app.outputLines().isEmpty()) << "nothing was sent";
    // With a timeout of 0 the windows are looked through once, without waiting.
    EXPECT_FALSE(x.findWindow(MainCaption, 0ms));
}

INSTANTIATE_TEST_SUITE_P(Options, BadQtOptionTest, ::testing::ValuesIn(BadQtOptions),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GoodQtVisual, TheWindowShowsInItAndTheKeysPlay)
{
    XvfbServer server;
    ASSERT_FALSE(server.display().isEmpty());
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    // The id depends on the server, so it is asked for rather than written down; 33, for example,
    // is passed as 0x21.
    const unsigned long visual = x.defaultVisual();
    ASSERT_NE(visual, 0u);
    AppProcess app(server.display(),
        { QStringLiteral("--output"), QStringLiteral("dump"), QStringLiteral("-visual"),
            QStringLiteral("0x%1").arg(visual, 0, 16) });
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << app.errorText().toStdString();
    ASSERT_EQ(app.waitForLines(1), QStringList { QStringLiteral("C0 01 00 00") });
    x.focus(*window);
    Pause(200ms);
    x.keyTap(x.keycode("z"));
    // Three lines are awaited, and mid(1) drops the Program Change checked above. What remains is
    // note 0x3C, middle C, going on and off.
    EXPECT_EQ(app.waitForLines(3).mid(1),
        (QStringList { QStringLiteral("90 3C 7F 00"), QStringLiteral("80 3C 00 00") }));
    x.requestClose(*window);
    EXPECT_EQ(app.waitForExit(5000ms), 0) << app.errorText().toStdString();
}

} // namespace
