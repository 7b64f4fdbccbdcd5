#pragma once

#include "constc.h"

#include <QString>
#include <cstdint>

namespace beluta
{

/// The controls of the main window that the instrument's handlers read and write.
class InstrumentView
{
public:
    virtual ~InstrumentView() = default;

    virtual void setOctvCaption(const QString& text) = 0;
    virtual void setPrgNameCaption(const QString& text) = 0;
    virtual void setMDataCaption(const QString& text) = 0;

    /// Shows a modal box with one OK button and no icon; returns once it is dismissed.
    virtual void showMessageBox(const QString& text, const QString& title) = 0;
};

} // namespace beluta
