#pragma once

namespace beluta
{

/// Asks for real-time scheduling of the calling audio thread, as JACK and PulseAudio do for
/// theirs, so that a busy machine does not starve the stream; where the system does not allow
/// it (no CAP_SYS_NICE, no rtprio limit), the thread keeps its normal priority. True if granted.
bool RaiseAudioThreadPriority();

} // namespace beluta
