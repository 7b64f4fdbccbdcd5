#pragma once

#include <QString>
#include <QtGlobal>
#include <vector>

namespace beluta
{

/// Held while the QApplication is built. Qt ends a program that finds no display with several
/// lines and an abort; in that case this says so in one line naming the display and how to run
/// BELUTA, then exits with status 1. Qt's other messages meanwhile are printed when it ends.
class DisplayCheck
{
public:
    DisplayCheck();
    ~DisplayCheck();
    DisplayCheck(const DisplayCheck&) = delete;
    DisplayCheck& operator=(const DisplayCheck&) = delete;
};

/// The one line said when no display could be opened, for the display named in the environment.
QString NoDisplayText();

} // namespace beluta
