#pragma once

#include "instrument/constc.h"

#include <QAbstractButton>

namespace beluta
{

/// A button whose face is filled with its back colour, and that reports every mouse button.
class ColourButton : public QAbstractButton
{
    Q_OBJECT
public:
    ColourButton(int index, Rgb back, QWidget* parent);

    /// The member's index in its control group (0 for a lone button).
    int index() const { return index_; }

    /// The colour the face is filled with; read back exactly as it was set.
    Rgb backColour() const { return back_; }
    void setBackColour(Rgb colour);

    /// Whether a dot near the lower edge marks a note arriving from the MIDI input.
    bool inputMark() const { return inputMark_; }
    void setInputMark(bool marked);

    QSize sizeHint() const override;

Q_SIGNALS:
    /// A mouse button went down on the button (any button, any modifiers).
    void mouseDown(
        int index, Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint position);
    /// A mouse button that went down on the button was released.
    void mouseUp(
        int index, Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint position);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int index_;
    Rgb back_;
    bool inputMark_ = false;
};

} // namespace beluta
