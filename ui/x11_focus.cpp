#include "x11_focus.h"

#include <QCoreApplication>
#include <QGuiApplication>

#ifdef BELUTA_HAVE_X11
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
    if (installed_ && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

bool X11FocusWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
#ifdef BELUTA_HAVE_X11
    if (window_ == nullptr || eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const auto type = event->response_type & 0x7F;
    if (type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) {
        const auto* focus = static_cast<const xcb_focus_in_event_t*>(message);
        if (focus->event == window_->winId()) {
            handler_(type == XCB_FOCUS_IN);
        }
    }
#else
    static_cast<void>(eventType);
    static_cast<void>(message);
#endif
    return false;
}

} // namespace beluta
