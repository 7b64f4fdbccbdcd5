#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <chrono>
#include <functional>

namespace beluta
{

/// How long after a termination signal the event loop has to take it up.
inline constexpr std::chrono::milliseconds SignalAnswerTimeout { 1000 };

/// How long after taking up a termination signal the event loop has to end the program: longer
/// than an output's bounded close.
inline constexpr std::chrono::milliseconds SignalEndTimeout { 6000 };

/// Routes SIGINT, SIGTERM and SIGHUP to a self-pipe that TerminationSignalNotifier reads; a
/// signal that was ignored when the program started stays ignored. A watchdog thread makes sure
/// that the first signal ends the program whatever the GUI thread is doing: when the event loop
/// does not take the signal up within SignalAnswerTimeout or end the program within
/// SignalEndTimeout, or a second signal comes, it releases the notes still sounding on the open
/// MIDI outputs, closes them, and ends the program by the signal. Call in main() before any
/// other thread starts.
void InstallTerminationSignals();

/// Calls onSignal with the signal's number from the event loop, once per signal received since
/// InstallTerminationSignals().
class TerminationSignalNotifier : public QObject
{
public:
    explicit TerminationSignalNotifier(
        std::function<void(int)> onSignal, QObject* parent = nullptr);

private:
    std::function<void(int)> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};

/// Ends the process as the signal would have ended it: default disposition, then the signal again.
[[noreturn]] void ExitBySignal(int signal);

} // namespace beluta
