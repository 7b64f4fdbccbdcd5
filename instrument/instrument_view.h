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

    /// Shows a modal box with one OK button and no icon, detail in a line under the text;
    /// returns once it is dismissed.
    virtual void showMessageBox(const QString& text, const QString& title, const QString& detail)
        = 0;

    /// The back colour of key button Command1(index), index 0 to 35, exactly as last set.
    virtual Rgb command1BackColour(int index) const = 0;
    virtual void setCommand1BackColour(int index, Rgb colour) = 0;
    /// Shows or hides the mark of an incoming note on key button Command1(index); it leaves the
    /// back colour alone.
    virtual void setCommand1InputMark(int index, bool marked) = 0;

    /// The current positions of the three sound scroll bars.
    virtual std::int16_t hScroll1Value() const = 0;
    virtual std::int16_t octsValue() const = 0;
    virtual std::int16_t prgchgValue() const = 0;

    virtual QString command5Caption() const = 0;
    virtual void setCommand5Caption(const QString& text) = 0;

    /// While on, the window's key handlers see every key before the focused control does.
    virtual void setKeyPreview(bool on) = 0;

    /// Sets the back colour of note cell Mdat(index).
    virtual void setMdatBackColour(int index, Rgb colour) = 0;
};

} // namespace beluta
