/*
 * Paints a coloured push button by hand and reports presses of every mouse button, while the
 * pressed state and clicks stay with QAbstractButton. The setters store a value and schedule a
 * repaint only when it changed, and paintEvent draws from the stored values. The mouse handlers
 * emit their own signal first and then hand just the left button to the base class, so mouseUp
 * goes out before clicked.
 */
#include "colour_button.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

namespace beluta
{

ColourButton::ColourButton(int index, Rgb back, QWidget* parent)
    : QAbstractButton(parent)
    , index_(index)
    , back_(back)
{
    // Qt no longer clears the area before painting, so paintEvent must cover every pixel; its
    // fillRect over the whole rect does.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void ColourButton::setBackColour(Rgb colour)
{
    if (colour != back_) {
        back_ = colour;
        update();
    }
}

void ColourButton::setInputMark(bool marked)
{
    if (marked != inputMark_) {
        inputMark_ = marked;
        update();
    }
}

QSize ColourButton::sizeHint() const
{
    return { 17, 17 };
}

void ColourButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect r = rect();
    painter.fillRect(r, QColor::fromRgb(back_));
    // A raised edge: light along the top and left, dark along the bottom and right.
    const bool sunken = isDown();
    painter.setPen(sunken ? QColor(0x40, 0x40, 0x40) : QColor(0xC0, 0xC0, 0xC0));
    painter.drawLine(r.topLeft(), r.topRight());
    painter.drawLine(r.topLeft(), r.bottomLeft());
    painter.setPen(sunken ? QColor(0xC0, 0xC0, 0xC0) : QColor(0x40, 0x40, 0x40));
    painter.drawLine(r.bottomLeft(), r.bottomRight());
    painter.drawLine(r.topRight(), r.bottomRight());
    if (!text().isEmpty()) {
        painter.setPen(palette().color(QPalette::ButtonText));
        painter.drawText(r, Qt::AlignCenter, text());
    }
    if (inputMark_) {
        // A dot of its own colour with a dark rim shows on every back colour.
        const int diameter = std::max(3, r.width() / 2);
        // On a 17 by 17 face the diameter is 8 and the box starts at (4, 5), which leaves four
        // rows below it.
        const QRect dot((r.width() - diameter) / 2, r.height() - diameter - 4, diameter, diameter);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QColor::fromRgb(ColourInputMarkRim));
        painter.setBrush(QColor::fromRgb(ColourInputMark));
        painter.drawEllipse(dot);
        painter.setRenderHint(QPainter::Antialiasing, false);
        // With the brush still set, drawRect for the focus mark would fill its inside with the
        // dot's colour.
        painter.setBrush(Qt::NoBrush);
    }
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
        painter.drawRect(r.adjusted(2, 2, -3, -3));
    }
}

void ColourButton::mousePressEvent(QMouseEvent* event)
{
    Q_EMIT mouseDown(index_, event->button(), event->modifiers(), event->position().toPoint());
    if (event->button() == Qt::LeftButton) {
        QAbstractButton::mousePressEvent(event);
    } else {
        // The base class would ignore this button and let the event pass to the parent, so it is
        // kept here.
        event->accept();
    }
}

void ColourButton::mouseReleaseEvent(QMouseEvent* event)
{
    Q_EMIT mouseUp(index_, event->button(), event->modifiers(), event->position().toPoint());
    if (event->button() == Qt::LeftButton) {
        QAbstractButton::mouseReleaseEvent(event);
    } else {
        event->accept();
    }
}

// Enter activates a focused button as Space does, as users of other toolkits expect.
void ColourButton::keyPressEvent(QKeyEvent* event)
{
    // A held Enter clicks once, as its repeats go to the base class. click() emits neither
    // mouseDown nor mouseUp, so only listeners to the base class's signals hear it.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && !event->isAutoRepeat()) {
        click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

} // namespace beluta
