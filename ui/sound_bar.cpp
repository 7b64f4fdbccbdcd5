#include "sound_bar.h"

#include <QApplication>
#include <QWheelEvent>

namespace beluta
{

namespace
{
constexpr int NotchAngle = 120;

// The toolkit's palette for the widget with every entry set, so that none is taken from a parent.
QPalette ToolkitPalette(const QWidget* widget)
{
    const QPalette toolkit = QApplication::palette(widget);
    QPalette own;
    for (int group = 0; group < QPalette::NColorGroups; ++group) {
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            const auto g = static_cast<QPalette::ColorGroup>(group);
            const auto r = static_cast<QPalette::ColorRole>(role);
            own.setBrush(g, r, toolkit.brush(g, r));
        }
    }
    return own;
}
} // namespace

SoundBar::SoundBar(QWidget* parent)
    : QScrollBar(Qt::Horizontal, parent)
{
    // Qt's scroll bars invert their controls, which makes Right step down on a horizontal bar.
    setInvertedControls(false);
    setContextMenuPolicy(Qt::PreventContextMenu);
    setPalette(ToolkitPalette(this));
}

void SoundBar::wheelEvent(QWheelEvent* event)
{
    const QPoint angle = event->angleDelta();
    // A tilt to the right raises the value as a turn away does.
    wheelAngle_ += angle.y() != 0 ? angle.y() : -angle.x();
    for (; wheelAngle_ >= NotchAngle; wheelAngle_ -= NotchAngle) {
        triggerAction(SliderSingleStepAdd);
    }
    for (; wheelAngle_ <= -NotchAngle; wheelAngle_ += NotchAngle) {
        triggerAction(SliderSingleStepSub);
    }
    event->accept();
}

} // namespace beluta
