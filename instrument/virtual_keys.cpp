#include "virtual_keys.h"

#include <Qt>
#include <array>
#include <utility>

namespace beluta
{

namespace
{

// XKB keycode -> Windows virtual-key code, with the punctuation keys as on the Japanese layout.
constexpr std::pair<std::uint8_t, std::uint8_t> XkbToVirtualKey[] = {
    { 9, 27 }, // Escape
    { 10, 49 }, { 11, 50 }, { 12, 51 }, { 13, 52 }, { 14, 53 }, // 1 to 5
    { 15, 54 }, { 16, 55 }, { 17, 56 }, { 18, 57 }, { 19, 48 }, // 6 to 9, 0
    { 20, 189 }, // -
    { 21, 222 }, // ^
    { 22, 8 }, // BackSpace
    { 23, 9 }, // Tab
    { 24, 81 }, { 25, 87 }, { 26, 69 }, { 27, 82 }, { 28, 84 }, // Q W E R T
    { 29, 89 }, { 30, 85 }, { 31, 73 }, { 32, 79 }, { 33, 80 }, // Y U I O P
    { 34, 192 }, // @
    { 35, 219 }, // [
    { 36, 13 }, // Return
    { 37, 17 }, // left Control
    { 38, 65 }, { 39, 83 }, { 40, 68 }, { 41, 70 }, { 42, 71 }, // A S D F G
    { 43, 72 }, { 44, 74 }, { 45, 75 }, { 46, 76 }, // H J K L
    { 47, 187 }, // ;
    { 48, 186 }, // :
    { 50, 16 }, // left Shift
    { 51, 221 }, // ]
    { 52, 90 }, { 53, 88 }, { 54, 67 }, { 55, 86 }, { 56, 66 }, { 57, 78 }, { 58, 77 }, // Z to M
    { 59, 188 }, // ,
    { 60, 190 }, // .
    { 61, 191 }, // /
    { 62, 16 }, // right Shift
    { 63, 106 }, // keypad *
    { 64, 18 }, // left Alt
    { 65, 32 }, // space
    { 66, 20 }, // Caps Lock
    { 67, 112 }, { 68, 113 }, { 69, 114 }, { 70, 115 }, { 71, 116 }, // F1 to F5
    { 72, 117 }, { 73, 118 }, { 74, 119 }, { 75, 120 }, { 76, 121 }, // F6 to F10
    { 79, 103 }, { 80, 104 }, { 81, 105 }, { 82, 109 }, // keypad 7 8 9 -
    { 83, 100 }, { 84, 101 }, { 85, 102 }, { 86, 107 }, // keypad 4 5 6 +
    { 87, 97 }, { 88, 98 }, { 89, 99 }, { 90, 96 }, { 91, 110 }, // keypad 1 2 3 0 .
    { 94, 226 }, // < > beside left Shift (ISO), which Windows codes as the JIS key right of /
    { 95, 122 }, { 96, 123 }, // F11, F12
    { 97, 226 }, // \ _ right of the slash key
    { 100, 28 }, // Henkan
    { 102, 29 }, // Muhenkan
    { 104, 13 }, // keypad Enter
    { 105, 17 }, // right Control
    { 106, 111 }, // keypad /
    { 108, 18 }, // right Alt
    { 110, 36 }, { 111, 38 }, { 112, 33 }, { 113, 37 }, // Home Up PageUp Left
    { 114, 39 }, { 115, 35 }, { 116, 40 }, { 117, 34 }, // Right End Down PageDown
    { 118, 45 }, { 119, 46 }, // Insert Delete
    { 132, 220 }, // yen
    { 133, 91 }, { 134, 92 }, { 135, 93 }, // Super, Super, Menu
};

constexpr std::array<std::uint8_t, 256> MakeXkbTable()
{
    std::array<std::uint8_t, 256> table {};
    for (const auto& [keycode, code] : XkbToVirtualKey) {
        table[keycode] = code;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> XkbTable = MakeXkbTable();

constexpr std::int16_t FromQtKey(int key)
{
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) {
        return static_cast<std::int16_t>(key);
    }
    switch (key) {
    case Qt::Key_Comma:
        return 188;
    case Qt::Key_Period:
        return 190;
    case Qt::Key_Semicolon:
        return 187;
    case Qt::Key_Slash:
        return 191;
    case Qt::Key_Backslash:
    case Qt::Key_Underscore:
        return 226;
    default:
        return 0;
    }
}

} // namespace

std::int16_t VirtualKeyCode(
    KeyCodeSource source, std::uint32_t nativeScanCode, std::uint32_t nativeVirtualKey, int qtKey)
{
    switch (source) {
    case KeyCodeSource::XkbKeycode:
        if (nativeScanCode != 0) {
            return nativeScanCode < XkbTable.size()
                ? static_cast<std::int16_t>(XkbTable[nativeScanCode])
                : std::int16_t { 0 };
        }
        break;
    case KeyCodeSource::WindowsVirtualKey:
        if (nativeVirtualKey != 0) {
            return nativeVirtualKey < 256 ? static_cast<std::int16_t>(nativeVirtualKey)
                                          : std::int16_t { 0 };
        }
        break;
    }
    return FromQtKey(qtKey);
}

} // namespace beluta
