#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <vector>

namespace beluta
{

/// Held while the QApplication is built. Qt ends a program that finds no display with several
/// lines and an abort; in that case this says so in one line naming each platform tried and its
/// display, and how to run BELUTA, then exits with status 1. Qt's other messages meanwhile are
/// printed when it ends. display is the X display named on the command line, if any.
class DisplayCheck
{
public:
    explicit DisplayCheck(const QString& display);
    ~DisplayCheck();
    DisplayCheck(const DisplayCheck&) = delete;
    DisplayCheck& operator=(const DisplayCheck&) = delete;
};

/// The one line said when no display could be opened with the Qt platforms tried, in order;
/// display is the X display named on the command line, if any, else DISPLAY's.
QString NoDisplayText(const QStringList& platforms, const QString& display);

} // namespace beluta
