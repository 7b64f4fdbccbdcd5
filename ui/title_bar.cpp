/*
 * Draws and runs a replacement title bar as an ordinary child widget at the top of its window.
 * AddTitleBar() makes room by shifting the existing controls, then creates the bar. From there the
 * bar watches its window through an event filter and repaints when caption, icon or activation
 * changes. Painting and both mouse handlers take the button's place from closeButtonRect(), so
 * what is drawn and what reacts stay together.
 */
#include "title_bar.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace beluta
{

namespace
{
constexpr int ButtonSize = 18;
constexpr int RightMargin = 8;
constexpr int IconSize = 22;
constexpr int IconLeft = 8;
constexpr int CaptionPixelSize = 14;
} // namespace

TitleBar::TitleBar(QWidget* window)
    : QWidget(window)
{
    setObjectName(QStringLiteral("TitleBar"));
    setFocusPolicy(Qt::NoFocus);
    setGeometry(0, 0, window->width(), Height);
    // Caption, icon and activation change on the window, which the bar shows.
    window->installEventFilter(this);
}

// For a bar 400 pixels wide this gives x = 400 - 8 - 18 = 374 and y = (30 - 18) / 2 = 6.
QRect TitleBar::closeButtonRect() const
{
    return QRect(
        width() - RightMargin - ButtonSize, (Height - ButtonSize) / 2, ButtonSize, ButtonSize);
}

void TitleBar::paintEvent(QPaintEvent*)
{
    // The application's colours, as the decoration of the other windows uses, not the window's.
    const QPalette pal = QApplication::palette();
    const bool active = window()->isActiveWindow();
    const QColor ink
        = pal.color(active ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
    QPainter painter(this);
    painter.fillRect(rect(), pal.color(QPalette::Active, QPalette::Window));

    const QIcon icon = window()->windowIcon();
    // With an icon the caption area starts at 8 + 22 + 8 = 38, without one at 8.
    int captionLeft = IconLeft;
    if (!icon.isNull()) {
        icon.paint(&painter, QRect(IconLeft, (Height - IconSize) / 2, IconSize, IconSize));
        captionLeft += IconSize + IconLeft;
    }
    QFont font = painter.font();
    font.setPixelSize(CaptionPixelSize);
    painter.setFont(font);
    painter.setPen(ink);
    const QRect captionRect(captionLeft, 0, closeButtonRect().left() - captionLeft, Height);
    painter.drawText(captionRect, Qt::AlignCenter | Qt::TextSingleLine,
        painter.fontMetrics().elidedText(
            window()->windowTitle(), Qt::ElideRight, captionRect.width()));

    const QRectF button = closeButtonRect();
    // About 3.9 pixels for the 18-pixel button, so the cross spans nearly 8 pixels around the
    // centre.
    const qreal half = button.height() / 4.6;
    const QPointF centre = button.center();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ink, 2));
    painter.drawLine(centre + QPointF(-half, -half), centre + QPointF(half, half));
    painter.drawLine(centre + QPointF(-half, half), centre + QPointF(half, -half));
}

void TitleBar::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        return;
    }
    if (closeButtonRect().contains(event->position().toPoint())) {
        // Only remembered here; the window closes on release, so dragging off the button cancels.
        closePressed_ = true;
    } else if (QWindow* handle = window()->windowHandle()) {
        // Hands the drag to the window system. The handle is null until the native window exists.
        handle->startSystemMove();
    }
}

void TitleBar::mouseReleaseEvent(QMouseEvent* event)
{
    // Like any button: the press and the release both on it.
    const bool clicked = closePressed_ && event->button() == Qt::LeftButton
        && closeButtonRect().contains(event->position().toPoint());
    // Cleared on every release, so a press that ended elsewhere cannot count towards a later
    // click.
    closePressed_ = false;
    if (clicked) {
        window()->close();
    }
}

bool TitleBar::eventFilter(QObject*, QEvent* event)
{
    switch (event->type()) {
    case QEvent::WindowTitleChange:
    case QEvent::WindowIconChange:
    case QEvent::ActivationChange:
        update();
        break;
    default:
        break;
    }
    // The window must still handle these events itself, so none is swallowed.
    return false;
}

bool FixedWindowsDrawTheirTitleBar()
{
    // A prefix test, so that variants such as "wayland-egl" match too.
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// Call it once per window and before showing it: a second call would shift everything another 30
// pixels and add another bar. The bar is created after the loop, or it would be moved down with
// the controls.
int AddTitleBar(QWidget& window)
{
    const QList<QWidget*> controls = window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* control : controls) {
        control->move(control->pos() + QPoint(0, TitleBar::Height));
    }
    // Alone: Qt drops the frameless hint from flags that also ask for a title.
    window.setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    window.setFixedSize(window.width(), window.height() + TitleBar::Height);
    new TitleBar(&window);
    return TitleBar::Height;
}

int AddTitleBarWhereNeeded(QWidget& window)
{
    return FixedWindowsDrawTheirTitleBar() ? AddTitleBar(window) : 0;
}

} // namespace beluta
