#include "audio_thread.h"

#include <pthread.h>
#include <sched.h>

namespace beluta
{

bool RaiseAudioThreadPriority()
{
    // Below JACK's default of 70 and PulseAudio's 5..20 range, above ordinary work.
    sched_param param {};
    param.sched_priority = 15;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

} // namespace beluta
