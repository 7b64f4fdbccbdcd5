/*
 * Reads key state over Qt's own X display and turns keymap bits into a KeySet. PressedKeys queries
 * the server's present keymap and passes it to KeysInKeymap, which takes keymaps from focus events
 * as well.
 */
#include "x11_keyboard.h"

#include "instrument/virtual_keys.h"

#include <QGuiApplication>

#ifdef BELUTA_HAVE_X11
#include <X11/XKBlib.h>
#endif

namespace beluta
{

namespace
{
#ifdef BELUTA_HAVE_X11
Display* QtDisplay()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->display() : nullptr;
}
#endif
} // namespace

void RequestDetectableAutoRepeat()
{
#ifdef BELUTA_HAVE_X11
    if (Display* display = QtDisplay()) {
        Bool supported = False;
        XkbSetDetectableAutoRepeat(display, True, &supported);
    }
#endif
}

KeySet KeysInKeymap(const unsigned char* keymap)
{
    KeySet down;
    for (unsigned keycode = 8; keycode < 256; ++keycode) {
        // Keycode 38, for example, is bit 6 of byte 4.
        if ((keymap[keycode / 8] >> (keycode % 8)) & 1u) {
            const std::int16_t code = VirtualKeyCode(KeyCodeSource::XkbKeycode, keycode, 0, 0);
            // Codes of zero or below are skipped; a negative one would become a huge index in the
            // cast.
            if (code > 0) {
                down.set(static_cast<std::size_t>(code));
            }
        }
    }
    return down;
}

std::optional<KeySet> PressedKeys()
{
#ifdef BELUTA_HAVE_X11
    Display* display = QtDisplay();
    if (display == nullptr) {
        return std::nullopt;
    }
    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    return KeysInKeymap(reinterpret_cast<const unsigned char*>(keymap));
#else
    return std::nullopt;
#endif
}

} // namespace beluta
