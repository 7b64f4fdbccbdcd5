#pragma once

// Windows virtual-key codes from what a toolkit key event carries, by physical key position.

#include <cstdint>

namespace beluta
{

/// Which native number of a key event names the physical key.
enum class KeyCodeSource {
    /// X11 and Wayland: the native scan code is the XKB keycode (evdev code + 8).
    XkbKeycode,
    /// Windows: the native virtual key is the code itself.
    WindowsVirtualKey,
};

/// The source of the platform this program was built for.
#ifdef _WIN32
inline constexpr KeyCodeSource NativeKeyCodeSource = KeyCodeSource::WindowsVirtualKey;
#else
inline constexpr KeyCodeSource NativeKeyCodeSource = KeyCodeSource::XkbKeycode;
#endif

/// The Windows virtual-key code of a key event, or 0 for a key without one. Events without a
/// native code (synthetic ones) fall back to the Qt key for letters, digits and the five
/// punctuation keys of the key map; that fallback does not see through Shift.
std::int16_t VirtualKeyCode(
    KeyCodeSource source, std::uint32_t nativeScanCode, std::uint32_t nativeVirtualKey, int qtKey);

/// The shift state the key and mouse handlers take: 1 Shift, 2 Ctrl, 4 Alt, added together.
constexpr std::int16_t ShiftState(bool shift, bool control, bool alt)
{
    return static_cast<std::int16_t>((shift ? 1 : 0) | (control ? 2 : 0) | (alt ? 4 : 0));
}

} // namespace beluta
