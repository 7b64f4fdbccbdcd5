// The secondary windows' title bars as Qt draws them on a real Wayland compositor.

#include "ui/sub_window2.h"
#include "ui/subwindow1.h"
#include "ui/title_bar.h"
#include "ui/twips.h"
#include "wayland/weston_session.h"

#include <QGuiApplication>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

using namespace beluta;
using namespace beluta::wayland;

namespace beluta::wayland
{
// Points at the server that main keeps as a local and is set before the tests run. It stays null
// when tests are only listed.
extern WestonServer* TheWeston;
}

namespace
{

struct WindowCase {
    const char* name;
    // A factory, not a finished widget: main lets GoogleTest build the parameters before it
    // creates the QApplication, and a QWidget cannot be constructed without one.
    std::function<std::unique_ptr<QWidget>()> make;
    int buttons;
};

class WaylandTitleBar : public ::testing::TestWithParam<WindowCase>
{
};

TEST_P(WaylandTitleBar, ShowsTheButtonsTheWindowOffers)
{
    // On another platform the window would never reach Weston, and the screenshot below would wait
    // until its timeout.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
    const WindowCase& c = GetParam();
    const std::unique_ptr<QWidget> window = c.make();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    const QImage shot = SettledScreenshot(*TheWeston);
    ASSERT_FALSE(shot.isNull()) << "the window never showed";
    const QRect area = WindowArea(shot);
    EXPECT_EQ(TitleBarButtons(shot, area), c.buttons)
        << "window of " << area.width() << "x" << area.height();
}

INSTANTIATE_TEST_SUITE_P(Windows, WaylandTitleBar,
    ::testing::Values(WindowCase { "TrackWindowHasOnlyTheCloseButton",
                          [] { return std::make_unique<SubWindow2>(nullptr); }, 1 },
        WindowCase { "ChannelWindowKeepsMinimiseMaximiseAndClose",
            [] { return std::make_unique<Subwindow1>(); }, 3 }),
    [](const auto& info) { return std::string(info.param.name); });

// The parameterised tests are registered as Windows/WaylandTitleBar, so this plain test can use
// the same suite name without a clash.
TEST(WaylandTitleBar, TrackWindowKeepsItsClientAreaBelowItsOwnBar)
{
    SubWindow2 window(nullptr);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QImage shot = SettledScreenshot(*TheWeston);
    ASSERT_FALSE(shot.isNull()) << "the window never showed";
    // Measures bar plus client area: a bar laid over the client area would leave the total short
    // by TitleBar::Height.
    EXPECT_EQ(WindowArea(shot).size(), TwipsSize(5625, 4605) + QSize(0, TitleBar::Height));
}

} // namespace
