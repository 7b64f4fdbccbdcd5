#pragma once

// What a player meets on each sound path: the real program under Xvfb played with XTEST keys,
// heard at the sound server's sink, beside the peers a Linux musician would use instead.

namespace beluta::bench
{

/// Prints, for each path (PulseAudio, PipeWire's PulseAudio server, JACK), key to first audible
/// sample at the sink with the recording chain's delay taken off, and gaps per minute of a
/// chord held with every core busy; then VMPK's default sound and `fluidsynth -a pulseaudio` on
/// the same PulseAudio server, as ratios, and idle CPU and wakeups beside VMPK's. who names the
/// user the run is made as.
void PlayerPathFigures(const char* who);

} // namespace beluta::bench
