#pragma once

namespace beluta
{

/// On X11, asks the server to send a held key as repeated presses only, without the releases
/// in between; Qt's own detection of those releases misses some when the machine is busy, and
/// each miss would stop and restart a held note. Does nothing on other platforms.
void RequestDetectableAutoRepeat();

} // namespace beluta
