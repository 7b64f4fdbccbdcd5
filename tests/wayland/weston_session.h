#pragma once

// Wayland test support: a private headless Weston compositor that takes screenshots, and the
// reading of a window's title bar in them.

#include <QImage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

namespace beluta::wayland
{

/// A private headless Weston with a plain background and no panel, in a runtime folder of its
/// own; stopped on destruction. Weston offers no input injection: the tests only look.
class WestonServer
{
public:
    /// The background colour: everything else on a screenshot is a window.
    static constexpr QRgb Background = 0xff336699;

    WestonServer();
    ~WestonServer();
    WestonServer(const WestonServer&) = delete;
    WestonServer& operator=(const WestonServer&) = delete;

    /// True once the compositor shows its empty background.
    bool running() const { return running_; }
    /// "NAME=value" entries that make a Qt program a native client of this compositor.
    QStringList clientEnvironment() const;
    /// The whole output, taken with weston-screenshooter; a null image if that failed.
    QImage screenshot();
    /// What the compositor printed so far.
    QString log();

private:
    QTemporaryDir runtimeDir_;
    QProcess process_;
    bool running_ = false;
};

/// The bounding box of everything on the screenshot that is not background.
QRect WindowArea(const QImage& screenshot);

/// How many buttons the title bar at the top of area shows at its right end: the groups of
/// columns there that hold marks standing out from the bar's own colour.
int TitleBarButtons(const QImage& screenshot, const QRect& area);

/// Takes screenshots until one shows a window and the next shows the same; returns the last, or
/// a null image when none settles before the deadline.
QImage SettledScreenshot(WestonServer& weston, int timeoutMs = 20000);

} // namespace beluta::wayland
