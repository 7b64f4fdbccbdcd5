#pragma once

// Test support for running the program as a desktop user does: an unprivileged user with a
// runtime folder of its own, its own sound server and session bus, and optionally a private
// system bus with RealtimeKit on it.

#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <vector>

namespace beluta::desktop
{

/// The unprivileged user "player", created when missing, with a fresh runtime folder (mode 700,
/// owned by it) that is also its home. Needs root; skipReason() says why not otherwise.
class DesktopUser
{
public:
    DesktopUser();
    ~DesktopUser();
    DesktopUser(const DesktopUser&) = delete;
    DesktopUser& operator=(const DesktopUser&) = delete;

    /// Empty when the user and its folder are ready.
    const QString& skipReason() const { return skipReason_; }
    /// Its runtime folder and home.
    const QString& folder() const { return folder_; }

    /// Starts program as the user (setpriv, no supplementary groups) with its own runtime folder
    /// and home, and session and system bus addresses that lead nowhere unless extraEnvironment
    /// names others.
    void start(QProcess& process, const QString& program, const QStringList& arguments,
        const QStringList& extraEnvironment = {}) const;
    /// Runs program as the user to its end; true when it exited with 0.
    bool run(const QString& program, const QStringList& arguments,
        const QStringList& extraEnvironment = {}) const;

private:
    QString folder_;
    QString skipReason_;
};

/// The desktop sound servers a user runs.
enum class SoundServerKind { PulseAudio, PipeWire };

/// The user's sound server with a null sink "null" as its default sink: a plain PulseAudio
/// server, or PipeWire with its session manager and its PulseAudio server on the user's own
/// session bus. Stopped on destruction.
class UserSoundServer
{
public:
    UserSoundServer(
        const DesktopUser& user, SoundServerKind kind, const QStringList& extraEnvironment = {});
    ~UserSoundServer();
    UserSoundServer(const UserSoundServer&) = delete;
    UserSoundServer& operator=(const UserSoundServer&) = delete;

    bool running() const { return running_; }
    /// The environment entries a client of the user's needs to reach it.
    QStringList clientEnvironment() const;

private:
    bool pactl(const QStringList& arguments) const;
    const DesktopUser& user_;
    QStringList environment_;
    std::vector<QProcess*> processes_;
    bool running_ = false;
};

/// What the user hears at the null sink's monitor: parec run as the user, 44.1 kHz mono floats,
/// from its first samples on.
class UserRecording
{
public:
    UserRecording(const DesktopUser& user, const QStringList& clientEnvironment);
    ~UserRecording();
    UserRecording(const UserRecording&) = delete;
    UserRecording& operator=(const UserRecording&) = delete;

    /// Everything recorded since the last call, after reading for at most the given time.
    std::vector<float> take(std::chrono::milliseconds time);
    /// What parec said, and how it ended if it did.
    QString errorText();

private:
    QProcess rec_;
};

/// A private system bus with RealtimeKit on it (run as root, as on a desktop) and a stand-in for
/// polkit that authorizes every request, so that RealtimeKit grants what its own limits allow.
class PrivateRealtimeKit
{
public:
    PrivateRealtimeKit();
    ~PrivateRealtimeKit();
    PrivateRealtimeKit(const PrivateRealtimeKit&) = delete;
    PrivateRealtimeKit& operator=(const PrivateRealtimeKit&) = delete;

    /// Empty when RealtimeKit answers on the bus.
    const QString& skipReason() const { return skipReason_; }
    /// "DBUS_SYSTEM_BUS_ADDRESS=unix:path=...", for the user's processes.
    QString environmentEntry() const;
    /// What RealtimeKit said so far.
    QString log();

private:
    QString folder_;
    QString skipReason_;
    QProcess bus_, authority_, rtkit_;
    QString log_;
};

/// A thread's scheduling policy (SCHED_OTHER 0, SCHED_FIFO 1, SCHED_RR 2) and name.
struct ThreadPolicy {
    QString name;
    int policy = -1;
};

/// The policies of every thread of a process, from /proc/PID/task/*/stat.
std::vector<ThreadPolicy> ThreadPolicies(qint64 pid);

} // namespace beluta::desktop
