#pragma once

#include <QWidget>

namespace beluta
{

/// A title bar drawn by the window itself: its icon, its caption and a close button, nothing
/// more. A press elsewhere on the bar lets the user move the window.
class TitleBar : public QWidget
{
    Q_OBJECT

public:
    /// The bar's height in pixels, that of Qt's own Wayland decoration.
    static constexpr int Height = 30;

    explicit TitleBar(QWidget* window);

    /// Where the close button lies on the bar.
    QRect closeButtonRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool closePressed_ = false;
};

/// Whether fixed-size windows draw their own title bar: on Wayland, where Qt's decoration would
/// offer minimise and maximise buttons whatever the window's flags say.
bool FixedWindowsDrawTheirTitleBar();

/// Puts a TitleBar on top of a fixed-size window in place of the platform's decoration: the window
/// turns frameless, grows by the bar's height, and its controls move down by as much. Call it
/// once the controls exist; it returns how far they moved.
int AddTitleBar(QWidget& window);

/// AddTitleBar where FixedWindowsDrawTheirTitleBar(), nothing elsewhere; returns how far the
/// controls moved.
int AddTitleBarWhereNeeded(QWidget& window);

} // namespace beluta
