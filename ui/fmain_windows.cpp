#include "colour_button.h"
#include "fmain.h"
#include "sub_window2.h"
#include "subwindow1.h"
#include "twips.h"

#include <QComboBox>

namespace beluta
{

namespace
{
constexpr Rgb WindowButtonBack = ColourDarkGrey;
constexpr Rgb CombTrBack = ColourMaroon;
constexpr Rgb CombTrText = ColourOlive;

// Shows a secondary window that is already open in front of the others, as a user who asks for
// it again expects.
void BringToFront(QWidget* window)
{
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
}

// A secondary window has no parent, so it outlives the main window and keeps the program running;
// it deletes itself when the user closes it, so that the next use builds it afresh.
template <typename Window> Window* ShowAnew(Window* window)
{
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window;
}
} // namespace

void FMain::buildWindowButtons()
{
    command3_ = new ColourButton(0, WindowButtonBack, this);
    command3_->setObjectName(QStringLiteral("Command3"));
    command3_->setGeometry(TwipsRect(8160, 120, 495, 180));
    connect(command3_, &ColourButton::clicked, this, &FMain::Command3_Click);

    command4_ = new ColourButton(0, WindowButtonBack, this);
    command4_->setObjectName(QStringLiteral("Command4"));
    command4_->setGeometry(TwipsRect(8640, 120, 495, 180));
    connect(command4_, &ColourButton::clicked, this, &FMain::Command4_Click);

    combTr_ = new QComboBox(this);
    combTr_->setObjectName(QStringLiteral("CombTr"));
    combTr_->setGeometry(TwipsRect(4320, 240, 495, 300));
    combTr_->setEditable(true);
    combTr_->setEditText(QStringLiteral("1"));
    QPalette pal = combTr_->palette();
    for (auto role : { QPalette::Base, QPalette::Button, QPalette::Window }) {
        pal.setColor(role, QColor::fromRgb(CombTrBack));
    }
    for (auto role : { QPalette::Text, QPalette::ButtonText, QPalette::WindowText }) {
        pal.setColor(role, QColor::fromRgb(CombTrText));
    }
    combTr_->setPalette(pal);
    combTr_->hide();
}

void FMain::Command3_Click()
{
    if (subwindow1_) {
        BringToFront(subwindow1_);
        return;
    }
    subwindow1_ = ShowAnew(new Subwindow1);
}

void FMain::Command4_Click()
{
    if (subWindow2_) {
        BringToFront(subWindow2_);
        return;
    }
    subWindow2_ = ShowAnew(new SubWindow2(combTr_));
}

} // namespace beluta
