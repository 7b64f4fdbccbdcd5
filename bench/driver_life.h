#pragma once

// What a player meets at the edges of a sound server's life, per audio driver: the first note
// right after start-up, and a server that stops for a while as keys are struck.

namespace beluta::bench
{

/// Prints, for native PipeWire, PulseAudio and JACK: the time from the window's appearing to
/// the first sound of a key held at once; and, for a server stopped (SIGSTOP) for 3 s while six
/// keys are struck, what sounds after it goes on (time above -60 dBFS, onsets, peak against one
/// note's peak in the same run) and what the program said. Beside VMPK and fluidsynth where they
/// can do the same. runs: start-ups per row; stalls: stalls per row.
void DriverLifeFigures(int runs, int stalls);

} // namespace beluta::bench
