#include "x11_keyboard.h"

#include <QGuiApplication>

#ifdef BELUTA_HAVE_X11
#include <X11/XKBlib.h>
#endif

namespace beluta
{

void RequestDetectableAutoRepeat()
{
#ifdef BELUTA_HAVE_X11
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->display() == nullptr) {
        return;
    }
    Bool supported = False;
    XkbSetDetectableAutoRepeat(x11->display(), True, &supported);
#endif
}

} // namespace beluta
