#pragma once

#include "instrument/instrument.h"
#include "instrument/instrument_view.h"
#include "midi/midi_input.h"

#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;
class QScrollBar;
class QTimer;
class QTouchEvent;

namespace beluta
{

class ColourButton;
class OpaqueLabel;
class Subwindow1;
class SubWindow2;
class X11FocusWatch;
struct WindowPictures;

/// The main window: the on-screen keyboard, the sound controls and the banner.
class FMain : public QWidget, public InstrumentView
{
    Q_OBJECT
public:
    /// Shows a modal message box; tests replace it so that no person has to dismiss it.
    using MessageBoxHook
        = std::function<void(const QString& text, const QString& title, const QString& detail)>;

    /// Builds every control, then runs the load handler; the caller shows the window.
    explicit FMain(MessageBoxHook messageBox = {}, QWidget* parent = nullptr);
    ~FMain() override;

    void setOctvCaption(const QString& text) override;
    void setPrgNameCaption(const QString& text) override;
    void setMDataCaption(const QString& text) override;
    void showMessageBox(const QString& text, const QString& title, const QString& detail) override;
    Rgb command1BackColour(int index) const override;
    void setCommand1BackColour(int index, Rgb colour) override;
    void setCommand1InputMark(int index, bool marked) override;
    /// Whether key button Command1(index) shows the mark of an incoming note.
    bool command1InputMark(int index) const;

    /// Plays what arrives at an open MIDI input from now on, until the window closes.
    void attachInput(std::unique_ptr<MidiInput> input);
    std::int16_t hScroll1Value() const override;
    std::int16_t octsValue() const override;
    std::int16_t prgchgValue() const override;
    QString command5Caption() const override;
    void setCommand5Caption(const QString& text) override;
    void setKeyPreview(bool on) override;
    void setMdatBackColour(int index, Rgb colour) override;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Each group of controls is built in its own file: fmain_keyboard.cpp (the key buttons, the
    // scroll bars, Command5 and Mdat), fmain_windows.cpp (Command3 and Command4 and the windows
    // they open) and fmain_layout.cpp (every other control, then the stacking and focus order).
    void buildBannerLabels();
    void buildKeyboard();
    void buildSoundControls();
    void buildWindowButtons();
    void buildPanel(const WindowPictures& pictures);
    void applyStackingOrder();
    void applyFocusOrder();
    // Accessible names for screen readers (fmain_accessible.cpp); the keys' follow the octave.
    void nameControls();
    void nameKeys();

    // Each finger on a touch screen plays the key under it as a mouse button would.
    void keysTouched(const QTouchEvent& touch);
    // The X server moved the keyboard focus onto or off the window; keysDown, when known, are
    // the keys down at that moment.
    void keyboardFocusChanged(const std::optional<KeySet>& keysDown);

    void Command3_Click();
    void Command4_Click();

    // Takes what the MIDI input has queued; runs on the GUI thread when the input wakes it.
    void takeInput();
    // Closes the MIDI input and releases what it held.
    void detachInput();

    MessageBoxHook messageBox_;
    Instrument instrument_;

    // Sees the native window's key and focus events before any control does.
    class WindowEvents;
    std::unique_ptr<WindowEvents> windowEvents_;
    std::unique_ptr<X11FocusWatch> focusWatch_;
    std::unique_ptr<MidiInput> input_;
    // Draws the marks of what the input played at most once per frame.
    QTimer* inputMarksFrame_ = nullptr;
    bool inputDropSaid_ = false;
    bool inputMalformedSaid_ = false;
    bool keyPreview_ = true;

    OpaqueLabel* octv_ = nullptr;
    OpaqueLabel* prgName_ = nullptr;
    OpaqueLabel* mData_ = nullptr;

    std::array<ColourButton*, 36> command1_ {};
    QScrollBar* hScroll1_ = nullptr;
    QScrollBar* octs_ = nullptr;
    QScrollBar* prgchg_ = nullptr;
    ColourButton* command5_ = nullptr;
    OpaqueLabel* mdat0_ = nullptr;

    ColourButton* command3_ = nullptr;
    ColourButton* command4_ = nullptr;
    QComboBox* combTr_ = nullptr;
    // Each secondary window deletes itself when closed, which clears its pointer here.
    QPointer<Subwindow1> subwindow1_;
    QPointer<SubWindow2> subWindow2_;

    // Drawn at its own size at the top-left corner, over the background colour.
    QPixmap picture_;
    // Where the client area starts: below the window's own title bar, if it draws one.
    int clientTop_ = 0;
};

/// The main window's caption.
extern const QString FMainCaption;

} // namespace beluta
