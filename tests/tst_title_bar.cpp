/*
 * Checks the title bar that AddTitleBar puts into a fixed-size window: the geometry it leaves
 * behind, what it paints, and how it answers clicks and caption changes. Most tests build a
 * FixedWindow, add the bar, and fetch it again with findChild, since the call returns the added
 * height and not the bar. The last test builds real windows and expects no bar where the platform
 * draws the decoration.
 */
#include "midi/midi_mapper.h"
#include "midi/recording_backend.h"
#include "ui/fmain.h"
#include "ui/sub_window2.h"
#include "ui/title_bar.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace beluta;

namespace
{

// A fixed-size window with two overlapping controls, the lower one created first.
struct FixedWindow {
    // Parent of both controls, so it deletes them; the raw pointers below are valid as long as the
    // struct lives.
    QWidget window;
    QLabel* lower;
    QPushButton* upper;

    FixedWindow()
        : window(nullptr,
            Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
        , lower(new QLabel(QStringLiteral("lower"), &window))
        , upper(new QPushButton(QStringLiteral("upper"), &window))
    {
        window.setWindowTitle(QStringLiteral("Fixed"));
        window.setFixedSize(200, 100);
        // The two rects share x 30 to 59 and y 5 to 19, so a change in stacking order would alter
        // what is seen.
        lower->setGeometry(10, 0, 50, 20);
        upper->setGeometry(30, 5, 50, 20);
    }
};

// Pixels of the image inside rect that differ from the bar's background.
int InkIn(const QImage& image, const QRect& rect)
{
    // The sample is taken from the middle of the second pixel row, which must be free of caption
    // text. The rect is read in image pixels, so it matches widget coordinates at a device pixel
    // ratio of 1.
    const QRgb back = image.pixel(image.width() / 2, 1);
    int ink = 0;
    // QRect's bottom and right are the last pixels inside the rect, hence the inclusive bounds.
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            ink += image.pixel(x, y) != back;
        }
    }
    return ink;
}

TEST(TitleBar, TakesTheTopOfTheWindowAndMovesTheControlsDownBelowIt)
{
    FixedWindow w;
    EXPECT_EQ(AddTitleBar(w.window), TitleBar::Height);

    EXPECT_TRUE(w.window.windowFlags().testFlag(Qt::FramelessWindowHint));
    // Minimum and maximum grow together, so the window stays fixed and the controls keep their
    // full 100 pixels.
    EXPECT_EQ(w.window.minimumSize(), QSize(200, 100 + TitleBar::Height));
    EXPECT_EQ(w.window.maximumSize(), QSize(200, 100 + TitleBar::Height));
    EXPECT_EQ(w.lower->geometry(), QRect(10, TitleBar::Height, 50, 20));
    EXPECT_EQ(w.upper->geometry(), QRect(30, 5 + TitleBar::Height, 50, 20));
    auto* bar = w.window.findChild<TitleBar*>();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->geometry(), QRect(0, 0, 200, TitleBar::Height));
    EXPECT_EQ(bar->focusPolicy(), Qt::NoFocus);
    // Qt keeps child widgets in stacking order, lowest first, so positions in this list tell which
    // widget covers which.
    const QObjectList& stack = w.window.children();
    EXPECT_LT(stack.indexOf(w.lower), stack.indexOf(w.upper)) << "the stacking order stays";
    EXPECT_EQ(stack.back(), bar) << "the bar lies on top";
}

TEST(TitleBar, DrawsTheCloseButtonAndNoOtherWhereADecorationPutsMinimiseAndMaximise)
{
    FixedWindow w;
    AddTitleBar(w.window);
    auto* bar = w.window.findChild<TitleBar*>();
    const QImage image = bar->grab().toImage();
    const QRect close = bar->closeButtonRect();
    EXPECT_GT(InkIn(image, close), 10) << "a cross on the close button";
    // Minimise and maximise would sit in the two button widths left of close.
    const QRect left(close.left() - 2 * (close.width() + 5), close.top(), 2 * (close.width() + 5),
        close.height());
    // For a close button 20 wide the rect is 50 wide and ends on the pixel just before the button.
    EXPECT_EQ(InkIn(image, left), 0);
}

TEST(TitleBar, ClosesTheWindowWhenTheCloseButtonIsClicked)
{
    FixedWindow w;
    AddTitleBar(w.window);
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    auto* bar = w.window.findChild<TitleBar*>();
    const QPoint close = bar->closeButtonRect().center();

    QTest::mousePress(bar, Qt::LeftButton, {}, close);
    // The press alone must not close the window; the release has to land on the button as well.
    QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(w.window.isVisible()) << "released away from the button: no click";
    QTest::mouseClick(bar, Qt::RightButton, {}, close);
    EXPECT_TRUE(w.window.isVisible()) << "only the left button clicks";
    QTest::mouseClick(bar, Qt::LeftButton, {}, close);
    EXPECT_FALSE(w.window.isVisible());
}

TEST(TitleBar, FollowsTheWindowCaption)
{
    FixedWindow w;
    AddTitleBar(w.window);
    auto* bar = w.window.findChild<TitleBar*>();
    const QImage before = bar->grab().toImage();
    w.window.setWindowTitle(QStringLiteral("Another caption, longer"));
    // The window size is fixed, so the images differ through the painted caption and not through
    // their dimensions.
    EXPECT_NE(bar->grab().toImage(), before);
}

// Off Wayland the platform's decoration already matches the window flags.
TEST(TitleBar, IsLeftToThePlatformOffWayland)
{
    // A failed assertion returns here, before the mapper is replaced, so nothing is left to
    // restore.
    ASSERT_FALSE(FixedWindowsDrawTheirTitleBar()) << QGuiApplication::platformName().toStdString();
    auto log = std::make_shared<RecordingLog>();
    SetMidiMapper([log] { return std::make_unique<RecordingBackend>(log); });
    {
        FMain main([](const QString&, const QString&, const QString&) {});
        SubWindow2 track(nullptr);
        for (QWidget* window : { static_cast<QWidget*>(&main), static_cast<QWidget*>(&track) }) {
            EXPECT_EQ(window->findChild<TitleBar*>(), nullptr)
                << window->objectName().toStdString();
            EXPECT_FALSE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
        }
        QWidget plain;
        EXPECT_EQ(AddTitleBarWhereNeeded(plain), 0);
        EXPECT_EQ(plain.findChild<TitleBar*>(), nullptr);
    }
    // The inner block has ended, so both windows are destroyed before the recording mapper is
    // taken away.
    SetMidiMapper({});
}

} // namespace
