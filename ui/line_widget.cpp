#include "line_widget.h"

#include "twips.h"

#include <QPainter>
#include <algorithm>

namespace beluta
{

LineWidget::LineWidget(int x1, int y1, int x2, int y2, Rgb colour, QWidget* parent)
    : QWidget(parent)
    , colour_(colour)
{
    // Both end points are drawn, so that lines meeting at a corner close the grid.
    const QPoint from = TwipsPoint(std::min(x1, x2), std::min(y1, y2));
    const QPoint to = TwipsPoint(std::max(x1, x2), std::max(y1, y2));
    setGeometry(QRect(from, to));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

void LineWidget::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), QColor::fromRgb(colour_));
}

} // namespace beluta
