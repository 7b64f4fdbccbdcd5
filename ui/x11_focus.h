#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWindow>
#include <functional>

namespace beluta
{

/// Tells at once when the X server moves the keyboard focus onto or off one window. Qt reports a
/// focus loss only after a pause, and not at all when the focus comes back within it; a key
/// released in the other window meanwhile would go unheard. Installs itself only on X11.
class X11FocusWatch : public QAbstractNativeEventFilter
{
public:
    using Handler = std::function<void(bool gained)>;

    explicit X11FocusWatch(Handler handler);
    ~X11FocusWatch() override;
    X11FocusWatch(const X11FocusWatch&) = delete;
    X11FocusWatch& operator=(const X11FocusWatch&) = delete;

    /// The window whose focus changes are reported.
    void watch(QWindow* window) { window_ = window; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    Handler handler_;
    QPointer<QWindow> window_;
    bool installed_ = false;
};

} // namespace beluta
