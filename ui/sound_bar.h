#pragma once

#include <QScrollBar>

namespace beluta
{

/// A horizontal scroll bar of the sound controls: the arrow keys step the way they point, a
/// wheel notch is one step (up or away raises the value), there is no context menu, and it keeps
/// the toolkit's own colours whatever its window's palette.
class SoundBar : public QScrollBar
{
    Q_OBJECT
public:
    explicit SoundBar(QWidget* parent);

protected:
    void wheelEvent(QWheelEvent* event) override;

private:
    // Angle turned and not yet made into a step, in eighths of a degree (a notch is 120).
    int wheelAngle_ = 0;
};

} // namespace beluta
