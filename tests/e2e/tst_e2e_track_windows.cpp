/*
 * Drives the program by keyboard and pointer through the two secondary windows that its main
 * window opens, and checks how they open, close and keep the program alive. The fixture starts an
 * X server and the program and gives the main window the focus. Both secondary windows have the
 * same caption, so the tests tell them apart by size. They also keep one secondary window open at
 * a time, because the helpers look for the caption alone. No window manager runs, so the tests
 * hand the focus back to the main window themselves after a window has closed.
 */
#include "e2e/x_session.h"

#include <gtest/gtest.h>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

const QString SecondaryCaption = QStringLiteral("Form1");
// Ends the search when no control opens a window; at up to 150 ms of waiting for each one, a
// failing search still ends within a fraction of a minute.
constexpr int TabLimit = 80;

struct Size {
    int width, height;
    bool operator==(const Size&) const = default;
};
constexpr Size ChannelWindow { 312, 263 };
constexpr Size TrackWindow { 375, 307 };

Size SizeOf(XClient& x, unsigned long window)
{
    const auto g = x.geometry(window);
    return { g.width, g.height };
}

class TrackWindowsEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(server.display().isEmpty());
        ASSERT_TRUE(x.connected());
        app = std::make_unique<AppProcess>(
            server.display(), QStringList { QStringLiteral("--output"), QStringLiteral("dump") });
        auto window = x.findWindow(MainCaption);
        ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString();
        main = *window;
        x.focus(main);
        x.sync();
    }

    void tap(const char* key)
    {
        x.keyTap(x.keycode(key));
        x.sync();
    }

    // Presses Space on the focused control and moves on with Tab until a secondary window
    // appears, as a keyboard user reaches the buttons beyond the visible area.
    std::optional<unsigned long> activateUntilWindowAppears()
    {
        // Space comes before Tab, so the search begins with the control that has the focus now. On
        // success the focus stays on the button that opened the window; a caller that wants the
        // next one has to press Tab first.
        for (int i = 0; i < TabLimit; ++i) {
            tap("space");
            if (auto window = x.findWindow(SecondaryCaption, 150ms)) {
                return window;
            }
            tap("Tab");
        }
        return std::nullopt;
    }

    bool closeAndWaitUntilGone(unsigned long window)
    {
        x.requestClose(window);
        // Looks up to 50 times with 50 ms between the looks, which is at least 2.5 seconds in all.
        for (int i = 0; i < 50; ++i) {
            if (!x.findWindow(SecondaryCaption, 0ms)) {
                return true;
            }
            Pause(50ms);
        }
        return false;
    }

    XvfbServer server;
    XClient x { server.display() };
    std::unique_ptr<AppProcess> app;
    unsigned long main = 0;
};

TEST_F(TrackWindowsEndToEnd, BothWindowsOpenByKeyboardCloseAndOpenAgain)
{
    auto first = activateUntilWindowAppears();
    ASSERT_TRUE(first) << "windows: " << x.windowTitles().join(", ").toStdString();
    EXPECT_EQ(SizeOf(x, *first), ChannelWindow) << "Command3 comes before Command4";
    ASSERT_TRUE(closeAndWaitUntilGone(*first));

    x.focus(main);
    // Steps off the button that opened the channel window, as Space would open the same one again.
    tap("Tab");
    auto second = activateUntilWindowAppears();
    ASSERT_TRUE(second);
    EXPECT_EQ(SizeOf(x, *second), TrackWindow);
    const auto limits = x.sizeLimits(*second);
    ASSERT_TRUE(limits) << "the track window has a fixed size";
    EXPECT_EQ(limits->first.width, limits->second.width);
    EXPECT_EQ(limits->first.height, limits->second.height);
    ASSERT_TRUE(closeAndWaitUntilGone(*second));

    // The focus is still on Command4: Space opens the track window anew, Shift+Tab goes back.
    x.focus(main);
    tap("space");
    auto again = x.findWindow(SecondaryCaption, 2000ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(SizeOf(x, *again), TrackWindow);
    ASSERT_TRUE(closeAndWaitUntilGone(*again));

    x.focus(main);
    const unsigned shift = x.keycode("Shift_L");
    // Shift is held down while tap presses Tab, which makes it Shift+Tab. It is released before
    // Space, so that Space arrives plain.
    x.keyDown(shift);
    tap("Tab");
    x.keyUp(shift);
    tap("space");
    again = x.findWindow(SecondaryCaption, 2000ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(SizeOf(x, *again), ChannelWindow);
    ASSERT_TRUE(closeAndWaitUntilGone(*again));

    EXPECT_EQ(app->outputLines(), QStringList { QStringLiteral("C0 01 00 00") })
        << "Space and Tab sound no note";
    x.requestClose(main);
    EXPECT_EQ(app->waitForExit(5000ms), 0);
}

TEST_F(TrackWindowsEndToEnd, ProgramRunsOnAfterTheMainWindowUntilTheTrackWindowCloses)
{
    tap("Tab");
    std::optional<unsigned long> track;
    // Opens windows until one has the track window's size; a channel window met on the way is
    // closed and its button left behind with Tab.
    for (int i = 0; i < 3 && !track; ++i) {
        auto window = activateUntilWindowAppears();
        ASSERT_TRUE(window);
        if (SizeOf(x, *window) == TrackWindow) {
            track = window;
        } else {
            ASSERT_TRUE(closeAndWaitUntilGone(*window));
            x.focus(main);
            tap("Tab");
        }
    }
    ASSERT_TRUE(track);

    x.requestClose(main);
    // The optional is tested for having a value, so this expects that no exit was seen, whatever
    // the exit code.
    EXPECT_FALSE(app->waitForExit(1000ms)) << "the open track window keeps the program running";
    EXPECT_FALSE(x.findWindow(MainCaption, 0ms));
    ASSERT_TRUE(x.findWindow(SecondaryCaption, 0ms));

    // Its lower button still works: it reads the track text kept from the main window.
    const auto g = x.geometry(*track);
    // The divisions give 296 and 280. With 8 added the pointer stands at (304, 288) from the
    // window's corner, inside its 375 by 307 pixels.
    x.pointerMove(g.x + 4440 / 15 + 8, g.y + 4200 / 15 + 8);
    for (int i = 0; i < 3; ++i) {
        x.buttonDown(1);
        x.buttonUp(1);
    }
    x.sync();
    EXPECT_FALSE(app->waitForExit(500ms));

    x.requestClose(*track);
    EXPECT_EQ(app->waitForExit(5000ms), 0);
}

} // namespace
