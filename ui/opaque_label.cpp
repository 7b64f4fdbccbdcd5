/*
 * Sets up a QLabel whose fill and text colours live in its palette, with alignment, margins and
 * optional frame fixed at construction.
 */
#include "opaque_label.h"

namespace beluta
{

OpaqueLabel::OpaqueLabel(const QString& text, Rgb back, Rgb fore, bool border, QWidget* parent)
    : QLabel(text, parent)
    , back_(back)
{
    setAutoFillBackground(true);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMargin(0);
    setIndent(0);
    if (border) {
        setFrameStyle(QFrame::Box | QFrame::Plain);
        setLineWidth(1);
    }
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgb(fore));
    setPalette(pal);
    setBackColour(back);
}

// Rewrites only the Window role on a copy of the current palette, so the text colour set at
// construction stays.
void OpaqueLabel::setBackColour(Rgb colour)
{
    back_ = colour;
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor::fromRgb(colour));
    setPalette(pal);
}

} // namespace beluta
