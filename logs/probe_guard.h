#pragma once

#include <string>

namespace beluta
{

/// Scope in which a backend probes system audio and MIDI libraries: their log output (FluidSynth,
/// GLib's, ALSA, JACK, RtMidi's warnings) made on this thread is collected instead of printed.
/// Other threads, and this one outside such a scope, print as the libraries normally do, except
/// SDL's own threads, whose ALSA chatter is dropped as a guarded thread's is.
class ProbeGuard
{
public:
    ProbeGuard();
    ~ProbeGuard();
    ProbeGuard(const ProbeGuard&) = delete;
    ProbeGuard& operator=(const ProbeGuard&) = delete;

    /// The errors and warnings collected since the guard began or since the last take, joined
    /// by "; "; low-level ALSA and JACK chatter is dropped.
    std::string take();
};

/// Routes the libraries' logging and std::cerr through the guards. Called by main() before any
/// thread starts; the first guard calls it too.
void InstallLogForwarders();

/// While held (calls nest), libjack's own messages from threads outside any guard are dropped:
/// an output that says its server's loss itself holds them while it plays.
void HoldJackMessages(bool hold);

/// Sets JACK_NO_START_SERVER unless the user set it: without it libjack tries to launch a server
/// when none runs and an open stalls for seconds. Called by main() before any thread starts.
void KeepJackFromStartingServer();

} // namespace beluta
