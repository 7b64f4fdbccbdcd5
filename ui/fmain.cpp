#include "fmain.h"

#include "fonts.h"
#include "instrument/virtual_keys.h"
#include "midi/standard_error.h"
#include "opaque_label.h"
#include "title_bar.h"
#include "twips.h"
#include "window_pictures.h"
#include "x11_focus.h"
#include "x11_keyboard.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QMouseEvent>
#include <QTimer>
#include <QTouchEvent>
#include <QWindow>
#include <cstdio>

namespace beluta
{

const QString FMainCaption = QStringLiteral("ぽるてー  ver.0.5");

namespace
{
constexpr Rgb BannerBack = ColourMaroon;
constexpr Rgb BannerText = ColourOlive;
// One frame of a 60 Hz display.
constexpr std::chrono::milliseconds InputMarksFrame { 16 };

void showModalBox(const QString& text, const QString& title, const QString& detail)
{
    QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok);
    box.setInformativeText(detail);
    box.exec();
}
} // namespace

// Installed on the native window, which gets each key event once before it goes on to the
// focused control, and which hears of focus loss even when a key's release goes elsewhere.
class FMain::WindowEvents : public QObject
{
public:
    explicit WindowEvents(FMain& window)
        : window_(window)
    {
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            if (window_.keyPreview_) {
                previewKey(*static_cast<QKeyEvent*>(event));
            }
            break;
        case QEvent::FocusOut:
            window_.instrument_.Form_Deactivate();
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
            // Whichever control the toolkit gives the event, a button that is up holds no key.
            window_.instrument_.MouseButtonsDown(static_cast<QMouseEvent*>(event)->buttons());
            break;
        default:
            break;
        }
        return false;
    }

private:
    void previewKey(const QKeyEvent& key)
    {
        const std::int16_t code = VirtualKeyCode(
            NativeKeyCodeSource, key.nativeScanCode(), key.nativeVirtualKey(), key.key());
        const Qt::KeyboardModifiers m = key.modifiers();
        const std::int16_t shift = ShiftState(m.testFlag(Qt::ShiftModifier),
            m.testFlag(Qt::ControlModifier), m.testFlag(Qt::AltModifier));
        if (key.type() == QEvent::KeyRelease && key.isAutoRepeat()) {
            // X11 turns a held key into repeated release-press pairs; only the press repeats here.
            return;
        }
        // Each event in the order it came: the keymap is read only at focus changes, since the
        // server's current state is already ahead of the events still queued.
        if (key.type() == QEvent::KeyPress) {
            window_.instrument_.Form_KeyDown(code, shift);
        } else {
            window_.instrument_.Form_KeyUp(code, shift);
        }
    }

    FMain& window_;
};

FMain::FMain(MessageBoxHook messageBox, QWidget* parent)
    : QWidget(parent,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , messageBox_(messageBox ? std::move(messageBox) : MessageBoxHook(showModalBox))
    , instrument_(*this)
    , windowEvents_(std::make_unique<WindowEvents>(*this))
    , focusWatch_(std::make_unique<X11FocusWatch>(
          [this](bool, const std::optional<KeySet>& down) { keyboardFocusChanged(down); }))
{
    InstallFontSubstitutions();
    setObjectName(QStringLiteral("FMain"));
    setWindowTitle(FMainCaption);
    setFixedSize(TwipsSize(6030, 4455));
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor::fromRgb(0x000000));
    pal.setColor(QPalette::WindowText, QColor::fromRgb(0xE0E0E0));
    setPalette(pal);

    buildBannerLabels();
    buildKeyboard();
    buildSoundControls();
    buildWindowButtons();
    buildPanel(DecodeWindowPictures());
    applyStackingOrder();
    applyFocusOrder();
    clientTop_ = AddTitleBarWhereNeeded(*this);
    RequestDetectableAutoRepeat();
    instrument_.Form_Load();
    nameControls();
}

FMain::~FMain()
{
    detachInput();
}

void FMain::attachInput(std::unique_ptr<MidiInput> input)
{
    detachInput();
    input_ = std::move(input);
    if (!input_) {
        return;
    }
    if (inputMarksFrame_ == nullptr) {
        inputMarksFrame_ = new QTimer(this);
        inputMarksFrame_->setSingleShot(true);
        inputMarksFrame_->setInterval(InputMarksFrame);
        connect(inputMarksFrame_, &QTimer::timeout, this,
            [this] { instrument_.ShowStaleInputMarks(); });
    }
    // Called on the input's own thread: it only posts.
    input_->feed().setWake(
        [this] { QMetaObject::invokeMethod(this, &FMain::takeInput, Qt::QueuedConnection); });
}

void FMain::takeInput()
{
    if (!input_) {
        return;
    }
    MidiInputFeed& feed = input_->feed();
    feed.woken();
    // A departure is released in its place among the messages: after what came before it, so
    // that none of those is left sounding, and before what came after.
    for (std::uint32_t message = 0;;) {
        if (feed.next(message)) {
            if (MidiInputFeed::isDeparture(message)) {
                instrument_.MidiIn_SenderGone(MidiInputFeed::senderOf(message));
            } else {
                instrument_.MidiIn_Message(
                    MidiInputFeed::channelMessage(message), MidiInputFeed::senderOf(message));
            }
        } else if (feed.takeGone()) {
            instrument_.MidiIn_Gone();
        } else {
            break;
        }
    }
    if (!inputMarksFrame_->isActive()) {
        inputMarksFrame_->start();
    }
    if (feed.takeDropped() > 0 && !inputDropSaid_) {
        inputDropSaid_ = true;
        Say("MIDI input arrives faster than it can be played; dropping what does not fit");
    }
    if (feed.takeMalformed() > 0 && !inputMalformedSaid_) {
        inputMalformedSaid_ = true;
        Say("MIDI input sent a message cut short or without a status byte; dropping such "
            "messages");
    }
}

void FMain::detachInput()
{
    if (!input_) {
        return;
    }
    input_->close();
    takeInput();
    input_.reset();
    instrument_.MidiIn_Gone();
}

void FMain::buildBannerLabels()
{
    mData_ = new OpaqueLabel(
        QStringLiteral("      ----- Porute -----"), BannerBack, BannerText, true, this);
    mData_->setObjectName(QStringLiteral("MData"));
    mData_->setGeometry(TwipsRect(240, 1320, 3735, 375));

    octv_ = new OpaqueLabel(QStringLiteral("Default"), BannerBack, BannerText, true, this);
    octv_->setObjectName(QStringLiteral("Octv"));
    octv_->setGeometry(TwipsRect(4320, 1920, 615, 255));

    prgName_ = new OpaqueLabel(QStringLiteral("Default"), BannerBack, BannerText, true, this);
    prgName_->setObjectName(QStringLiteral("PrgName"));
    prgName_->setGeometry(TwipsRect(4320, 1080, 1455, 375));
}

void FMain::setOctvCaption(const QString& text)
{
    octv_->setText(text);
    octv_->setAccessibleDescription(text);
}

void FMain::setPrgNameCaption(const QString& text)
{
    prgName_->setText(text);
    prgName_->setAccessibleDescription(text);
}

void FMain::setMDataCaption(const QString& text)
{
    mData_->setText(text);
    mData_->setAccessibleDescription(text);
}

void FMain::showMessageBox(const QString& text, const QString& title, const QString& detail)
{
    messageBox_(text, title, detail);
}

void FMain::setKeyPreview(bool on)
{
    keyPreview_ = on;
}

bool FMain::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
        keysTouched(*static_cast<QTouchEvent*>(event));
        event->accept();
        return true;
    case QEvent::TouchCancel:
        instrument_.FingersLifted();
        event->accept();
        return true;
    default:
        break;
    }
    if (event->type() == QEvent::WinIdChange || event->type() == QEvent::Show) {
        if (QWindow* window = windowHandle()) {
            window->installEventFilter(windowEvents_.get());
            focusWatch_->watch(window);
        }
    }
    return QWidget::event(event);
}

void FMain::keyboardFocusChanged(const std::optional<KeySet>& keysDown)
{
    // Only held slots are corrected: a key already down when the focus arrives holds none and
    // plays on its next key-down, repeated or not, like any other key.
    if (const auto down = keysDown ? keysDown : PressedKeys()) {
        instrument_.ReconcileHeldKeys(*down);
    }
}

void FMain::closeEvent(QCloseEvent* event)
{
    // The input's held notes stop before the output closes.
    detachInput();
    instrument_.Form_QueryUnload();
    event->accept();
}

} // namespace beluta
