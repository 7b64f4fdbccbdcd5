/*
 * Checks how VirtualKeyCode turns a native scan code, virtual key and Qt key into one virtual-key
 * number. A table of cases runs through one parameterised test, and a separate loop compares the
 * XKB path with the whole VirtualKeyMap. For XKB input the scan code decides: keycode 52 must give
 * 90 whether the layout types z or w. The Qt key counts only when no native code is given.
 */
#include "instrument/constc.h"
#include "instrument/virtual_keys.h"

#include <Qt>
#include <gtest/gtest.h>

using namespace beluta;

namespace
{

struct KeyCase {
    const char* name;
    KeyCodeSource source;
    std::uint32_t scanCode;
    std::uint32_t virtualKey;
    int qtKey;
    // 0 means that no virtual key was found. XKB scan code 250 expects it although the Qt key is
    // Key_Z, so a nonzero but unknown scan code must not fall back to the Qt key.
    std::int16_t expected;
};

class VirtualKeyTest : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(VirtualKeyTest, NativeCodesMapToTheVirtualKeyOfThePhysicalKey)
{
    const KeyCase& c = GetParam();
    EXPECT_EQ(VirtualKeyCode(c.source, c.scanCode, c.virtualKey, c.qtKey), c.expected);
}

constexpr auto Xkb = KeyCodeSource::XkbKeycode;
constexpr auto Win = KeyCodeSource::WindowsVirtualKey;

INSTANTIATE_TEST_SUITE_P(Cases, VirtualKeyTest,
    ::testing::Values(KeyCase { "XkbZ", Xkb, 52, 'z', Qt::Key_Z, 90 },
        KeyCase { "XkbShiftOneIsStillOne", Xkb, 10, '!', Qt::Key_Exclam, 49 },
        KeyCase { "XkbLayoutDoesNotMatter", Xkb, 52, 'w', Qt::Key_W, 90 },
        KeyCase { "XkbSemicolonIsOemPlus", Xkb, 47, ';', Qt::Key_Semicolon, 187 },
        KeyCase { "XkbJisBackslashIsOem102", Xkb, 97, 0, 0, 226 },
        KeyCase { "XkbIsoLessThanIsOem102", Xkb, 94, '<', Qt::Key_Less, 226 },
        KeyCase { "XkbSpace", Xkb, 65, ' ', Qt::Key_Space, 32 },
        KeyCase { "XkbLeftArrow", Xkb, 113, 0, Qt::Key_Left, 37 },
        KeyCase { "XkbUnknownKeycode", Xkb, 250, 0, Qt::Key_Z, 0 },
        KeyCase { "XkbKeycodeBeyondTheTable", Xkb, 70000, 0, Qt::Key_Z, 0 },
        KeyCase { "NoScanCodeFallsBackToLetter", Xkb, 0, 0, Qt::Key_Q, 81 },
        KeyCase { "NoScanCodeFallsBackToDigit", Xkb, 0, 0, Qt::Key_9, 57 },
        KeyCase { "NoScanCodeComma", Xkb, 0, 0, Qt::Key_Comma, 188 },
        KeyCase { "NoScanCodeUnderscore", Xkb, 0, 0, Qt::Key_Underscore, 226 },
        KeyCase { "NoScanCodeShiftedDigitIsUnknown", Xkb, 0, 0, Qt::Key_Exclam, 0 },
        KeyCase { "NoScanCodeSpaceIsUnknown", Xkb, 0, 0, Qt::Key_Space, 0 },
        KeyCase { "WindowsVirtualKeyIsTheCode", Win, 44, 90, Qt::Key_Z, 90 },
        KeyCase { "WindowsOem102", Win, 115, 226, Qt::Key_Backslash, 226 },
        KeyCase { "WindowsWithoutVirtualKeyFallsBack", Win, 0, 0, Qt::Key_P, 80 }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualKeys, EveryKeyOfTheMapHasItsPlaceOnTheXkbKeyboard)
{
    // XKB keycodes of the 36 keys, key index order: the two piano rows of the key map.
    constexpr std::uint32_t Keycodes[KeyCount]
        = { 52, 39, 53, 40, 54, 55, 42, 56, 43, 57, 44, 58, 59, 46, 60, 47, 61, 97, 10, 24, 11, 25,
              12, 26, 27, 14, 28, 15, 29, 30, 17, 31, 18, 32, 19, 33 };
    for (int i = 0; i < KeyCount; ++i) {
        // The virtual key and Qt key are passed as 0, so only the keycode can produce the match.
        // Index 0 pairs keycode 52 with the entry that the XkbZ case expects to be 90. Both arrays
        // must keep the same order.
        EXPECT_EQ(VirtualKeyCode(KeyCodeSource::XkbKeycode, Keycodes[i], 0, 0), VirtualKeyMap[i])
            << "key index " << i;
    }
}

} // namespace
