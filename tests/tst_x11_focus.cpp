#include "ui/x11_focus.h"

#include <QWindow>
#include <gtest/gtest.h>
#include <vector>
#include <xcb/xcb.h>

using namespace beluta;

namespace
{

// XKB keycodes and the Windows virtual-key codes they play.
constexpr unsigned KeycodeZ = 52, KeycodeC = 54;
constexpr std::size_t VkZ = 0x5A, VkC = 0x43;

struct Report {
    bool gained;
    std::optional<KeySet> keysDown;
};

// The watch fed the xcb events the X server sends, as Qt's event reader hands them on.
class X11FocusWatchTest : public ::testing::Test
{
protected:
    void SetUp() override { watch.watch(&window); }

    void deliver(const void* event)
    {
        watch.nativeEventFilter(
            QByteArrayLiteral("xcb_generic_event_t"), const_cast<void*>(event), nullptr);
    }
    void focus(std::uint8_t type, xcb_window_t to)
    {
        xcb_focus_in_event_t event {};
        event.response_type = type;
        event.event = to;
        event.mode = XCB_NOTIFY_MODE_NORMAL;
        deliver(&event);
    }
    void keymapNotify(std::initializer_list<unsigned> keycodes)
    {
        xcb_keymap_notify_event_t event {};
        event.response_type = XCB_KEYMAP_NOTIFY;
        // The event leaves out the first byte of the keymap: keycodes 8 and up.
        for (unsigned keycode : keycodes) {
            event.keys[keycode / 8 - 1] |= static_cast<std::uint8_t>(1u << (keycode % 8));
        }
        deliver(&event);
    }
    xcb_window_t id() { return static_cast<xcb_window_t>(window.winId()); }

    std::vector<Report> reports;
    X11FocusWatch watch { [this](bool gained, const std::optional<KeySet>& keysDown) {
        reports.push_back({ gained, keysDown });
    } };
    QWindow window;
};

TEST_F(X11FocusWatchTest, TheServersFocusOutIsReportedAtOnceAsALossWhoseKeysAreStillToBeAsked)
{
    focus(XCB_FOCUS_OUT, id());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].gained);
    EXPECT_FALSE(reports[0].keysDown.has_value());
    // The same event for another window says nothing about this one.
    focus(XCB_FOCUS_OUT, id() + 1);
    focus(XCB_FOCUS_IN, id() + 1);
    keymapNotify({ KeycodeZ });
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(X11FocusWatchTest, AGainWaitsForTheKeymapNotifyAfterTheFocusInAndReportsItsKeys)
{
    focus(XCB_FOCUS_IN, id());
    EXPECT_TRUE(reports.empty()) << "the keys down at the FocusIn come in the next event";
    keymapNotify({ KeycodeZ, KeycodeC });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].gained);
    KeySet expected;
    expected.set(VkZ).set(VkC);
    ASSERT_TRUE(reports[0].keysDown.has_value());
    EXPECT_EQ(*reports[0].keysDown, expected);
    // A KeymapNotify without a FocusIn before it is not a gain.
    keymapNotify({});
    EXPECT_EQ(reports.size(), 1u);
}

TEST_F(X11FocusWatchTest, AFocusOutBetweenTheFocusInAndItsKeymapNotifyLeavesOnlyTheLoss)
{
    focus(XCB_FOCUS_IN, id());
    focus(XCB_FOCUS_OUT, id());
    keymapNotify({ KeycodeZ });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].gained);
}

} // namespace
