/*
 * Runs programs as the unprivileged user "player", apart from the calling session, so that tests
 * can give them sound servers and a RealtimeKit of their own. DesktopUser prepares the account and
 * a runtime folder; UserSoundServer and UserRecording start their processes through it, so they
 * meet at the sockets in that folder. PrivateRealtimeKit stands beside them, running its daemons
 * as the caller, and is joined to a client by an environment entry. Setup that fails is not
 * thrown: it leaves a skip reason or a server that is not running, to be checked before use.
 */
#include "desktop_user.h"

#include "e2e/x_session.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include <pwd.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace beluta::desktop
{

namespace
{

// Serves as the group's name too, in setpriv's --regid.
constexpr const char* UserName = "player";
const QString RealtimeKitDaemon = QStringLiteral("/usr/libexec/rtkit-daemon");

struct UserIds {
    uid_t uid;
    gid_t gid;
};

// An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, so both are
// checked. The entry's strings point into buffer, which ends with the call; the ids are plain
// numbers and outlive it.
std::optional<UserIds> findUser()
{
    passwd entry {};
    passwd* found = nullptr;
    std::array<char, 4096> buffer {};
    if (getpwnam_r(UserName, &entry, buffer.data(), buffer.size(), &found) != 0
        || found == nullptr) {
        return std::nullopt;
    }
    return UserIds { entry.pw_uid, entry.pw_gid };
}

// A fresh folder under the temporary directory, kept until removed by hand.
QString makeFolder(const char* prefix)
{
    QTemporaryDir dir(
        QDir::tempPath() + QLatin1Char('/') + QLatin1String(prefix) + QStringLiteral("-XXXXXX"));
    if (!dir.isValid()) {
        return {};
    }
    // Without this the folder would be deleted as dir goes out of scope, before the caller gets
    // its path.
    dir.setAutoRemove(false);
    return dir.path();
}

} // namespace

// Stops at the first step that fails, with the reason in skipReason_. A folder already made by
// then is still removed by the destructor.
DesktopUser::DesktopUser()
{
    if (geteuid() != 0) {
        skipReason_ = QStringLiteral("needs root, to create the user \"player\" and run as it");
        return;
    }
    if (!findUser()) {
        QProcess add;
        // -M makes no home folder: start() points HOME at the runtime folder instead.
        add.start(QStringLiteral("useradd"),
            { QStringLiteral("-M"), QStringLiteral("-r"), QLatin1String(UserName) });
        add.waitForFinished(10000);
        // Another test may have created it meanwhile: only its existence counts.
        if (!findUser()) {
            skipReason_ = QStringLiteral("useradd could not create the user \"player\": ")
                + QString::fromLocal8Bit(add.readAllStandardError());
            return;
        }
    }
    // Looked up again, since the account may have been created just above.
    const auto user = findUser();
    folder_ = makeFolder("beluta-test-user");
    if (!user || folder_.isEmpty()
        || chown(folder_.toLocal8Bit().constData(), user->uid, user->gid) != 0) {
        skipReason_ = QStringLiteral("could not make a runtime folder for \"player\"");
        return;
    }
    // Owner only, as the XDG rules ask of a runtime directory. It comes after chown, so the owner
    // is already "player".
    QFile::setPermissions(folder_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Removes the folder but leaves the account, which a later run or another test finds and uses
// again.
DesktopUser::~DesktopUser()
{
    if (!folder_.isEmpty()) {
        QDir(folder_).removeRecursively();
    }
}

// Returns whether or not the program came up; the caller looks at the process's state. The extra
// entries are applied last, so they win over what is set or removed here.
void DesktopUser::start(QProcess& process, const QString& program, const QStringList& arguments,
    const QStringList& extraEnvironment) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Left in place, these would lead clients past the runtime folder to a server of the calling
    // session.
    for (const char* name :
        { "PULSE_SERVER", "PIPEWIRE_REMOTE", "JACK_DEFAULT_SERVER", "PIPEWIRE_RUNTIME_DIR" }) {
        environment.remove(QLatin1String(name));
    }
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder_);
    environment.insert(QStringLiteral("HOME"), folder_);
    // Both buses get a path in the user's own folder, so that programs do not reach the session's
    // or the system's bus unless an extra entry names another one.
    for (const char* bus : { "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS" }) {
        environment.insert(
            QLatin1String(bus), QStringLiteral("unix:path=") + folder_ + QStringLiteral("/no-bus"));
    }
    for (const QString& entry : extraEnvironment) {
        // Split at the first "=" alone, as values may hold more: "A=unix:path=/x" gives A the
        // value "unix:path=/x". An entry must contain one.
        const auto equals = entry.indexOf(QLatin1Char('='));
        environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    process.setProcessEnvironment(environment);
    // setpriv replaces itself with the program, so the QProcess keeps controlling the program
    // itself. Clearing the groups drops the caller's supplementary ones, and "--" keeps the
    // program's arguments from being read as setpriv's.
    process.start(QStringLiteral("setpriv"),
        QStringList { QStringLiteral("--reuid=") + QLatin1String(UserName),
            QStringLiteral("--regid=") + QLatin1String(UserName), QStringLiteral("--clear-groups"),
            QStringLiteral("--"), program }
            + arguments);
    // Started means that setpriv runs; a program it cannot find shows up afterwards, as an early
    // exit.
    process.waitForStarted(5000);
}

// True for exit code 0 within 5 s. A program still running then is killed as the local QProcess is
// destroyed.
bool DesktopUser::run(
    const QString& program, const QStringList& arguments, const QStringList& extraEnvironment) const
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    start(process, program, arguments, extraEnvironment);
    return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit
        && process.exitCode() == 0;
}

UserSoundServer::UserSoundServer(
    const DesktopUser& user, SoundServerKind kind, const QStringList& extraEnvironment)
    : user_(user)
    , environment_(extraEnvironment)
{
    if (!user.skipReason().isEmpty()) {
        return;
    }
    // The process is listed before it starts, so the destructor also deletes one that failed.
    // environment_ is read at the time of the call: entries added between launches reach the later
    // ones.
    auto launch = [&](const QString& program, const QStringList& arguments) {
        auto* process = new QProcess;
        processes_.push_back(process);
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        user_.start(*process, program, arguments, environment_);
        return process->state() == QProcess::Running;
    };
    // -n skips the default configuration, leaving just the two modules named: a sink without
    // hardware and the socket clients connect to. A negative idle time keeps the server up between
    // clients.
    if (kind == SoundServerKind::PulseAudio) {
        running_ = launch(QStringLiteral("pulseaudio"),
                       { QStringLiteral("-n"), QStringLiteral("--daemonize=no"),
                           QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                           QStringLiteral("--use-pid-file=no"), QStringLiteral("-L"),
                           QStringLiteral("module-null-sink sink_name=null"), QStringLiteral("-L"),
                           QStringLiteral("module-native-protocol-unix") })
            && e2e::PollUntil(10000ms, [&] { return pactl({ QStringLiteral("info") }); });
        return;
    }
    const QString bus = QStringLiteral("unix:path=") + user.folder() + QStringLiteral("/bus");
    // Added before the first launch, so the daemons and the clients given clientEnvironment()
    // share this bus; it replaces the dead address start() sets.
    environment_ << QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + bus;
    // The && chain is the start order: a step that fails leaves the later ones unstarted and
    // running_ false, while what already runs stays up until the destructor.
    running_ = launch(QStringLiteral("dbus-daemon"),
                   { QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--nopidfile"), QStringLiteral("--address=") + bus })
        && e2e::PollUntil(
            15000ms, [&] { return QFile::exists(user.folder() + QStringLiteral("/bus")); })
        && launch(QStringLiteral("pipewire"), {})
        // Its session manager and its PulseAudio service end at once if its socket is not
        // there yet.
        && e2e::PollUntil(
            15000ms, [&] { return QFile::exists(user.folder() + QStringLiteral("/pipewire-0")); })
        && launch(QStringLiteral("wireplumber"), {}) && launch(QStringLiteral("pipewire-pulse"), {})
        && e2e::PollUntil(15000ms, [&] { return pactl({ QStringLiteral("info") }); })
        // A loaded machine may keep pipewire-pulse from answering the first request in time.
        && e2e::PollUntil(15000ms,
            [&] {
                // The same sink name as under PulseAudio, so UserRecording finds "null.monitor"
                // with either server.
                return pactl({ QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                    QStringLiteral("sink_name=null") });
            })
        && e2e::PollUntil(15000ms, [&] {
               // Clients that name no sink then play into the one being recorded.
               return pactl({ QStringLiteral("set-default-sink"), QStringLiteral("null") });
           });
}

UserSoundServer::~UserSoundServer()
{
    // Last started, first stopped: pipewire-pulse and wireplumber go before the pipewire they are
    // connected to, and the bus goes last.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        e2e::StopProcess(**it);
        delete *it;
    }
}

QStringList UserSoundServer::clientEnvironment() const
{
    return environment_;
}

// Runs as the user to find the server's socket in the runtime folder. It fails while the server
// does not answer, so the constructor also uses it to test readiness.
bool UserSoundServer::pactl(const QStringList& arguments) const
{
    return user_.run(QStringLiteral("pactl"), arguments, environment_);
}

UserRecording::UserRecording(const DesktopUser& user, const QStringList& clientEnvironment)
{
    // Raw mono floats without a header, so take() can copy the bytes straight into samples.
    user.start(rec_, QStringLiteral("parec"),
        { QStringLiteral("-d"), QStringLiteral("null.monitor"), QStringLiteral("--raw"),
            QStringLiteral("--format=float32le"), QStringLiteral("--rate=44100"),
            QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20") },
        clientEnvironment);
    // parec takes up to a few seconds to connect on a loaded machine; the recording begins
    // with its first samples.
    e2e::PollUntil(
        5000ms, [&] { return rec_.waitForReadyRead(50) || rec_.state() != QProcess::Running; });
}

// Reading empties the pipe, so a second call returns just what parec has written since.
QString UserRecording::errorText()
{
    QString text = QString::fromLocal8Bit(rec_.readAllStandardError());
    if (rec_.state() == QProcess::NotRunning) {
        text += QStringLiteral(" (parec ended with %1)").arg(rec_.exitCode());
    }
    return text;
}

UserRecording::~UserRecording()
{
    rec_.kill();
    rec_.waitForFinished(2000);
}

// Collects for the given time, 1000 ms being about 44100 samples or 176400 bytes. What was
// buffered before the call comes first, so the result can be longer than the time asked for.
std::vector<float> UserRecording::take(std::chrono::milliseconds time)
{
    QElapsedTimer timer;
    timer.start();
    QByteArray raw;
    while (timer.elapsed() < time.count()) {
        // Lets QProcess read the pipe without an event loop; the short wait keeps the overrun near
        // 50 ms.
        rec_.waitForReadyRead(50);
        raw += rec_.readAllStandardOutput();
    }
    std::vector<float> samples(static_cast<std::size_t>(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

// Starts the bus, then the authority, then RealtimeKit, each waiting for the one before, because
// the later two connect to the bus. The first failure sets skipReason_ and ends the setup.
PrivateRealtimeKit::PrivateRealtimeKit()
{
    if (geteuid() != 0) {
        skipReason_ = QStringLiteral("needs root, to run RealtimeKit");
        return;
    }
    if (!QFile::exists(RealtimeKitDaemon)) {
        skipReason_ = RealtimeKitDaemon + QStringLiteral(" is missing (Debian's rtkit package)");
        return;
    }
    folder_ = makeFolder("beluta-test-system-bus");
    // The user's processes must reach the bus's socket.
    QFile::setPermissions(folder_,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther
            | QFile::ReadGroup | QFile::ExeGroup);
    QFile config(folder_ + QStringLiteral("/system.conf"));
    config.open(QIODevice::WriteOnly);
    // A bus of type system refuses name ownership and method calls by default, so the policy opens
    // both; otherwise the services could not take their names or be called.
    config.write(QStringLiteral(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>system</type><listen>unix:path=%1/bus</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
        "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n")
                     .arg(folder_)
                     .toUtf8());
    // Closing flushes the text to disk before dbus-daemon reads it.
    config.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
        QStringLiteral("unix:path=") + folder_ + QStringLiteral("/bus"));
    bus_.setStandardOutputFile(QProcess::nullDevice());
    bus_.setStandardErrorFile(QProcess::nullDevice());
    bus_.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
            QStringLiteral("--nopidfile"), QStringLiteral("--nosyslog") });
    if (!e2e::PollUntil(5000ms, [&] { return QFile::exists(folder_ + QStringLiteral("/bus")); })) {
        skipReason_ = QStringLiteral("the private system bus did not start");
        return;
    }
    authority_.setProcessEnvironment(environment);
    authority_.setStandardErrorFile(QProcess::nullDevice());
    authority_.start(QStringLiteral(GRANT_ALL_AUTHORITY), {});
    // Its first output is taken as the sign that it is ready.
    if (!authority_.waitForReadyRead(5000)) {
        skipReason_ = QStringLiteral("the polkit stand-in did not start");
        return;
    }
    // Its logs go to a pipe: RealtimeKit forbids itself to write files.
    rtkit_.setProcessEnvironment(environment);
    rtkit_.setProcessChannelMode(QProcess::MergedChannels);
    // The canary is RealtimeKit's watchdog, which takes realtime scheduling back on a starved
    // machine and would change the policies a test reads.
    rtkit_.start(RealtimeKitDaemon,
        { QStringLiteral("--stderr"), QStringLiteral("--no-canary"),
            QStringLiteral("--no-drop-privileges"), QStringLiteral("--no-chroot") });
    if (!e2e::PollUntil(5000ms, [&] { return log().contains(QStringLiteral("Running.")); })) {
        skipReason_ = QStringLiteral("RealtimeKit did not start: ") + log();
    }
}

PrivateRealtimeKit::~PrivateRealtimeKit()
{
    // The bus goes last, after the two services connected to it, and the folder with its socket
    // after that.
    for (QProcess* process : { &rtkit_, &authority_, &bus_ }) {
        e2e::StopProcess(*process);
    }
    if (!folder_.isEmpty()) {
        QDir(folder_).removeRecursively();
    }
}

// In the NAME=value form that DesktopUser::start() takes as an extra entry, where it replaces the
// dead system bus address.
QString PrivateRealtimeKit::environmentEntry() const
{
    return QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=") + folder_ + QStringLiteral("/bus");
}

// Each read drains the pipe, so the text is gathered in log_: the whole log comes back every time,
// and a word that arrives in two pieces is still found.
QString PrivateRealtimeKit::log()
{
    log_ += QString::fromLocal8Bit(rtkit_.readAll());
    return log_;
}

// A snapshot: threads come and go while it is taken. It is empty when the process does not exist.
std::vector<ThreadPolicy> ThreadPolicies(qint64 pid)
{
    std::vector<ThreadPolicy> threads;
    const QString task = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& tid : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(task + QLatin1Char('/') + tid + QStringLiteral("/stat"));
        QFile comm(task + QLatin1Char('/') + tid + QStringLiteral("/comm"));
        // The thread ended after the folder was listed.
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString text = QString::fromLocal8Bit(stat.readAll());
        // The fields after the name, which may hold blanks and parentheses; policy is field 41.
        const QStringList fields
            = text.mid(text.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        // The list begins at field 3, the state, so field n is at index n - 3 and field 41 at 38.
        // On Linux 0 is the normal policy, 1 is FIFO and 2 is round-robin.
        if (fields.size() > 38) {
            threads.push_back(
                { QString::fromLocal8Bit(comm.readAll()).trimmed(), fields[38].toInt() });
        }
    }
    return threads;
}

} // namespace beluta::desktop
