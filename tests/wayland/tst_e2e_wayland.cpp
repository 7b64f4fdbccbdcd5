// The real program as a native Wayland client of a private headless Weston.

#include "e2e/x_session.h"
#include "ui/title_bar.h"
#include "ui/twips.h"
#include "wayland/weston_session.h"

#include <gtest/gtest.h>

using namespace beluta::e2e;
using namespace beluta::wayland;

namespace
{

using beluta::TitleBar;
using beluta::TwipsSize;

// No X display at all: whatever the program does must go through Wayland.
AppProcess StartOnWayland(const WestonServer& weston, const QStringList& arguments)
{
    // The client environment names the private runtime directory and socket and selects Qt's
    // wayland platform, so the program reaches this compositor only while the given server lives.
    return AppProcess(QString(), arguments, weston.clientEnvironment());
}

TEST(WaylandProgram, MainWindowShowsOnlyItsCloseButtonAboveItsFullClientArea)
{
    WestonServer weston;
    ASSERT_TRUE(weston.running()) << weston.log().toStdString();
    // Declared after weston and so destroyed before it: the program's handle goes first, while its
    // compositor still exists.
    AppProcess app = StartOnWayland(weston, { QStringLiteral("--output"), QStringLiteral("dump") });

    const QImage shot = SettledScreenshot(weston);
    ASSERT_FALSE(shot.isNull()) << "no window appeared: " << app.errorText().toStdString();
    const QRect area = WindowArea(shot);
    // The area found in the screenshot covers bar and client area together, so the bar's height is
    // added to the converted client size.
    EXPECT_EQ(area.size(), TwipsSize(6030, 4455) + QSize(0, TitleBar::Height))
        << "window at " << area.x() << "," << area.y();
    EXPECT_EQ(TitleBarButtons(shot, area), 1) << "close only, no minimise or maximise";
    EXPECT_EQ(app.process().state(), QProcess::Running) << app.errorText().toStdString();
}

TEST(WaylandProgram, DumpOutputPrintsTheStartUpProgramChange)
{
    WestonServer weston;
    ASSERT_TRUE(weston.running()) << weston.log().toStdString();
    AppProcess app = StartOnWayland(weston, { QStringLiteral("--output"), QStringLiteral("dump") });

    const QStringList lines = app.waitForLines(1, std::chrono::milliseconds(20000));
    ASSERT_FALSE(lines.isEmpty()) << app.errorText().toStdString();
    EXPECT_EQ(lines.first(), QStringLiteral("C0 01 00 00"));
    // Waiting for two equal screenshots with a window in them gives the program time to print
    // more, so the last comparison covers its whole start-up output and not just the first line.
    ASSERT_FALSE(SettledScreenshot(weston).isNull()) << "no window appeared";
    EXPECT_EQ(app.process().state(), QProcess::Running) << app.errorText().toStdString();
    EXPECT_EQ(app.outputLines(), (QStringList { QStringLiteral("C0 01 00 00") }))
        << "nothing more before a key is played";
}

} // namespace
