#include "termination_signals.h"

#include "midi/bounded_call.h"
#include "midi/midi_out.h"
#include "midi/standard_error.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace beluta
{

namespace
{

constexpr int TerminationSignals[] = { SIGINT, SIGTERM, SIGHUP };

int signalPipe[2] = { -1, -1 };

// From the handler to the watchdog: one post per signal, the last signal's number.
sem_t signalsReceived;
std::atomic<int> lastSignal { 0 };
static_assert(std::atomic<int>::is_always_lock_free);

// From the event loop to the watchdog: it has taken up a signal.
std::atomic<bool> signalTakenUp { false };

// Only async-signal-safe work here: the event loop or the watchdog does the rest.
void onTerminationSignal(int signal)
{
    const int saved = errno;
    lastSignal = signal;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &number, 1);
    ::sem_post(&signalsReceived);
    errno = saved;
}

timespec deadlineAfter(std::chrono::milliseconds wait)
{
    timespec at {};
    ::clock_gettime(CLOCK_REALTIME, &at);
    const long long nanoseconds = at.tv_nsec + static_cast<long long>(wait.count()) * 1000000;
    at.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    at.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return at;
}

// Waits for a signal until the deadline; false when the deadline passed first.
bool waitForSignal(const timespec& deadline)
{
    for (;;) {
        if (::sem_timedwait(&signalsReceived, &deadline) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Ends the program by the signal, after releasing what sounds, within a bound of its own: an
// output, or standard error, may be what holds up the event loop.
[[noreturn]] void endWithoutEventLoop(int signal, const char* why)
{
    Say("ending on signal " + std::to_string(signal) + ": " + why);
    CallWithin<bool>(ServerTimeout, [] { return ReleaseSoundingNotesAndClose(ServerTimeout); });
    FlushStandardError();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

[[noreturn]] void watch()
{
    while (::sem_wait(&signalsReceived) != 0) { }
    const int signal = lastSignal;
    if (waitForSignal(deadlineAfter(SignalAnswerTimeout))) {
        endWithoutEventLoop(lastSignal, "a second signal came before the window closed");
    }
    if (!signalTakenUp) {
        endWithoutEventLoop(signal, "the window did not answer it");
    }
    if (waitForSignal(deadlineAfter(SignalEndTimeout - SignalAnswerTimeout))) {
        endWithoutEventLoop(lastSignal, "a second signal came before the window closed");
    }
    endWithoutEventLoop(signal, "the window did not close in time");
}

} // namespace

void InstallTerminationSignals()
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0
        || ::sem_init(&signalsReceived, 0, 0) != 0) {
        Say(std::string("cannot watch for termination signals: ")
            + std::generic_category().message(errno));
        return;
    }
    for (int signal : TerminationSignals) {
        struct sigaction previous {
        };
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {
        };
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(signal, &action, nullptr);
    }
    std::thread(watch).detach();
}

TerminationSignalNotifier::TerminationSignalNotifier(
    std::function<void(int)> onSignal, QObject* parent)
    : QObject(parent)
    , onSignal_(std::move(onSignal))
{
    if (signalPipe[0] < 0) {
        return;
    }
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char number = 0;
        while (::read(signalPipe[0], &number, 1) == 1) {
            signalTakenUp = true;
            onSignal_(number);
        }
    });
}

void ExitBySignal(int signal)
{
    std::fflush(nullptr);
    FlushStandardError();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);
}

} // namespace beluta
