#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>

namespace beluta
{

/// Routes SIGINT, SIGTERM and SIGHUP to a self-pipe; a signal that was ignored when the program
/// started stays ignored. Call in main() before any thread starts.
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
