#pragma once

#include "instrument/constc.h"

#include <QLabel>

namespace beluta
{

/// A label that fills its rectangle with its back colour, wraps at blanks and cuts what does not
/// fit.
class OpaqueLabel : public QLabel
{
    Q_OBJECT
public:
    OpaqueLabel(const QString& text, Rgb back, Rgb fore, bool border, QWidget* parent);

    /// The colour the label is filled with.
    Rgb backColour() const { return back_; }
    void setBackColour(Rgb colour);

private:
    Rgb back_;
};

} // namespace beluta
