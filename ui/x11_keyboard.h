#pragma once

#include "instrument/instrument.h"

#include <optional>

namespace beluta
{

/// On X11, asks the server to send a held key as repeated presses only, without the releases
/// in between; Qt's own detection of those releases misses some when the machine is busy, and
/// each miss would stop and restart a held note. Does nothing on other platforms.
void RequestDetectableAutoRepeat();

/// The keys down in an X keymap: 32 bytes, one bit per X keycode.
KeySet KeysInKeymap(const unsigned char* keymap);

/// On X11, the keys down now as the server's keymap says, on Qt's own connection; nothing on
/// other platforms, which report no such state.
std::optional<KeySet> PressedKeys();

} // namespace beluta
