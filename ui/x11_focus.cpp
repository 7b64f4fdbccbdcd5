/*
 * Watches raw xcb events through Qt's native event filter and turns focus changes of one window
 * into handler calls. A loss is reported at the FocusOut itself; a gain waits in gainPending_
 * until a KeymapNotify brings the key bits, which KeysInKeymap turns into a KeySet. The filter
 * returns false throughout, so Qt still handles each event.
 */
#include "x11_focus.h"

#include <QCoreApplication>
#include <QGuiApplication>

#ifdef BELUTA_HAVE_X11
#include "x11_keyboard.h"

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>
#endif

namespace beluta
{

X11FocusWatch::X11FocusWatch(Handler handler)
    : handler_(std::move(handler))
{
#ifdef BELUTA_HAVE_X11
    if (qGuiApp != nullptr && qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        installed_ = true;
    }
#endif
}

X11FocusWatch::~X11FocusWatch()
{
    // At exit the application object may already be gone, and there is then nothing to unregister
    // from.
    if (installed_ && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

void X11FocusWatch::watch(QWindow* window)
{
    window_ = window;
#ifdef BELUTA_HAVE_X11
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>()
                                   : nullptr;
    if (!installed_ || x11 == nullptr || window == nullptr) {
        return;
    }
    // KeymapNotify comes only to windows that select it; add it to the events Qt asked for.
    xcb_connection_t* connection = x11->connection();
    if (connection == nullptr) {
        return; // the offscreen platform answers for X11 without a connection
    }
    const auto id = static_cast<xcb_window_t>(window->winId());
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, id), nullptr);
    if (attributes != nullptr) {
        // The server replaces the whole mask, so the new one starts from this client's own
        // selection; the keymap bit alone would end Qt's key and mouse events.
        const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_KEYMAP_STATE;
        xcb_change_window_attributes(connection, id, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection);
        std::free(attributes);
    }
#endif
}

bool X11FocusWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
#ifdef BELUTA_HAVE_X11
    if (window_ == nullptr || eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events made with SendEvent; dropping it reads 0x89 as 9, FocusIn.
    const auto type = event->response_type & 0x7F;
    if (type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
        const auto* focus = static_cast<const xcb_focus_in_event_t*>(message);
        if (focus->event != window_->winId()) {
            return false;
        }
        if (type == XCB_FOCUS_IN) {
            // KeymapNotify names no window and follows EnterNotify too, so only this flag ties one
            // to the focus gain.
            gainPending_ = true;
        } else {
            gainPending_ = false;
            handler_(false, std::nullopt);
        }
    } else if (type == XCB_KEYMAP_NOTIFY && gainPending_) {
        // The keymap at the FocusIn: bits of keycodes 8 to 255, the first byte left out.
        gainPending_ = false;
        const auto* notify = static_cast<const xcb_keymap_notify_event_t*>(message);
        unsigned char keymap[32] = {};
        // The 31 bytes land from keymap[1], which puts keycode 8 at bit 0 of byte 1.
        std::memcpy(keymap + 1, notify->keys, sizeof notify->keys);
        handler_(true, KeysInKeymap(keymap));
    }
#else
    static_cast<void>(eventType);
    static_cast<void>(message);
#endif
    return false;
}

} // namespace beluta
