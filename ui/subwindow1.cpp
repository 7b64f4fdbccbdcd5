/*
 * Lays out a picture area above a row of sixteen buttons, all placed once in the constructor. On a
 * resize only the picture follows the window's width; its height and the buttons stay put.
 */
#include "subwindow1.h"

#include "fonts.h"
#include "twips.h"

#include <QFrame>
#include <QPushButton>
#include <QResizeEvent>

namespace beluta
{

namespace
{
constexpr int PictureHeight = 2895;
} // namespace

Subwindow1::Subwindow1(QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("Subwindow1"));
    setWindowTitle(QStringLiteral("Form1"));
    resize(TwipsSize(4680, 3945));

    picture1_ = new QFrame(this);
    picture1_->setObjectName(QStringLiteral("Picture1"));
    picture1_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    picture1_->setBackgroundRole(QPalette::Base);
    picture1_->setForegroundRole(QPalette::Text);
    picture1_->setAutoFillBackground(true);
    // A QFrame accepts no focus by default; with this, Tab and a click can reach it.
    picture1_->setFocusPolicy(Qt::StrongFocus);
    picture1_->setGeometry(0, 0, width(), TwipsToPixels(PictureHeight));

    InstallFontSubstitutions();
    const QFont font = NamedFont(TerminalFamily, 6);
    // Created from 0 up, so each higher-numbered button lies over its left neighbour.
    for (int k = 0; k < 16; ++k) {
        auto* button = new QPushButton(QString::number(k), this);
        button->setObjectName(QStringLiteral("Command1(%1)").arg(k));
        button->setFont(font);
        // Buttons are 15 twips wider than their spacing, so each overlaps the next: button 0 ends
        // at 255, button 1 starts at 240.
        button->setGeometry(TwipsRect(240 * k, 3000, 255, 375));
        command1_[k] = button;
    }

    setTabOrder(picture1_, command1_[0]);
    for (int k = 1; k < 16; ++k) {
        setTabOrder(command1_[k - 1], command1_[k]);
    }
    picture1_->setFocus();
}

Subwindow1::~Subwindow1() = default;

// Takes the width from the event and keeps the height fixed, so a taller window gains empty space
// below the buttons.
void Subwindow1::resizeEvent(QResizeEvent* event)
{
    picture1_->setGeometry(0, 0, event->size().width(), TwipsToPixels(PictureHeight));
    QWidget::resizeEvent(event);
}

} // namespace beluta
