#pragma once

#include "instrument/instrument.h"
#include "instrument/instrument_view.h"

#include <QWidget>
#include <functional>

namespace beluta
{

class OpaqueLabel;

/// The main window: the on-screen keyboard, the sound controls and the banner.
class FMain : public QWidget, public InstrumentView
{
    Q_OBJECT
public:
    /// Shows a modal message box; tests replace it so that no person has to dismiss it.
    using MessageBoxHook = std::function<void(const QString& text, const QString& title)>;

    /// Builds every control, then runs the load handler; the caller shows the window.
    explicit FMain(MessageBoxHook messageBox = {}, QWidget* parent = nullptr);
    ~FMain() override;

    void setOctvCaption(const QString& text) override;
    void setPrgNameCaption(const QString& text) override;
    void setMDataCaption(const QString& text) override;
    void showMessageBox(const QString& text, const QString& title) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildLabels();

    MessageBoxHook messageBox_;
    Instrument instrument_;
    OpaqueLabel* octv_ = nullptr;
    OpaqueLabel* prgName_ = nullptr;
    OpaqueLabel* mData_ = nullptr;
};

/// The main window's caption.
extern const QString FMainCaption;

} // namespace beluta
