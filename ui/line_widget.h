#pragma once

#include "instrument/constc.h"

#include <QWidget>

namespace beluta
{

/// A solid horizontal or vertical line one pixel wide, given by its end points in twips.
class LineWidget : public QWidget
{
    Q_OBJECT
public:
    LineWidget(int x1, int y1, int x2, int y2, Rgb colour, QWidget* parent);

    /// The colour the line is drawn in.
    Rgb colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Rgb colour_;
};

} // namespace beluta
