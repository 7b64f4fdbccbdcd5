#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWindow>
#include <functional>
#include <optional>

#include "instrument/instrument.h"

namespace beluta
{

/// Tells at once when the X server moves the keyboard focus onto or off one window. Qt reports a
/// focus loss only after a pause, and not at all when the focus comes back within it; a key
/// released in the other window meanwhile would go unheard. A gain comes with the keys that
/// were down at that moment (the server's KeymapNotify right after its FocusIn), not at the
/// later moment the event is read, so a key pressed just after the focus arrived still plays.
/// Installs itself only on X11.
class X11FocusWatch : public QAbstractNativeEventFilter
{
public:
    /// keysDown: on a gain, the keys down when the focus arrived; on a loss, empty (ask now).
    using Handler = std::function<void(bool gained, const std::optional<KeySet>& keysDown)>;

    explicit X11FocusWatch(Handler handler);
    ~X11FocusWatch() override;
    X11FocusWatch(const X11FocusWatch&) = delete;
    X11FocusWatch& operator=(const X11FocusWatch&) = delete;

    /// The window whose focus changes are reported; asks the server for its keymap events.
    void watch(QWindow* window);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    Handler handler_;
    QPointer<QWindow> window_;
    bool installed_ = false;
    bool gainPending_ = false; ///< a FocusIn came; its KeymapNotify follows
};

} // namespace beluta
