#pragma once

// A private JACK server on the dummy driver that a test can start and stop at any moment.

#include "jack_registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <csignal>

namespace beluta::testing
{

/// jackd -n NAME -d dummy at 48 kHz, under a name of its own; stopped on destruction.
class PrivateJack
{
public:
    explicit PrivateJack(const char* purpose)
        : name_(QStringLiteral("beluta-%1-%2")
                    .arg(QLatin1String(purpose))
                    .arg(QCoreApplication::applicationPid()))
    {
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(QProcess::nullDevice());
        // JACK allows only a few servers per machine at once ("Too many servers already
        // active"); other tests' servers come and go, so a refused start is tried again.
        QElapsedTimer timer;
        timer.start();
        while (!running() && timer.elapsed() < 15000) {
            if (process_.state() == QProcess::NotRunning) {
                test::ForgetDeadJackServers();
                process_.start(QStringLiteral("jackd"),
                    { QStringLiteral("-n"), name_, QStringLiteral("-d"), QStringLiteral("dummy"),
                        QStringLiteral("-r"), QStringLiteral("48000"), QStringLiteral("-p"),
                        QStringLiteral("256") });
                process_.waitForStarted(5000);
            }
            // Also notices a server that refused to start and has ended.
            process_.waitForFinished(50);
        }
    }
    ~PrivateJack()
    {
        resume();
        stop();
        // Clients that lose their server leave their semaphores behind.
        const QDir shm(QStringLiteral("/dev/shm"));
        for (const QString& file :
            shm.entryList({ QStringLiteral("jack_sem.*_") + name_ + QStringLiteral("_*") })) {
            QFile::remove(shm.filePath(file));
        }
    }
    PrivateJack(const PrivateJack&) = delete;
    PrivateJack& operator=(const PrivateJack&) = delete;

    /// True while the server runs and answers.
    bool running() { return process_.state() == QProcess::Running && !ports().isEmpty(); }
    const QString& name() const { return name_; }
    /// "JACK_DEFAULT_SERVER=NAME", for a client's environment.
    QString environmentEntry() const { return QStringLiteral("JACK_DEFAULT_SERVER=") + name_; }

    /// Stops the server as its user would, with SIGTERM; true once it has gone.
    bool stop()
    {
        if (process_.state() == QProcess::NotRunning) {
            return true;
        }
        process_.terminate();
        // A server that was sent a client's open just before takes its client timeout (5 s)
        // first; killed instead, it would leave its entry in JACK's registry of servers.
        if (process_.waitForFinished(12000)) {
            return true;
        }
        process_.kill();
        process_.waitForFinished(2000);
        return false;
    }

    /// Stops the server in its tracks (SIGSTOP), as a debugger or an overloaded machine would:
    /// it keeps its sockets but answers nothing until resume().
    void pause() { signal(SIGSTOP); }
    /// Lets a paused server go on (SIGCONT).
    void resume() { signal(SIGCONT); }
    /// Ends the server at once (SIGKILL), paused or not, as a crash would.
    void kill()
    {
        signal(SIGKILL);
        process_.waitForFinished(5000);
    }

    /// The server's ports as jack_lsp lists them; empty when it does not answer.
    QStringList ports()
    {
        QProcess lsp;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("JACK_DEFAULT_SERVER"), name_);
        env.insert(QStringLiteral("JACK_NO_START_SERVER"), QStringLiteral("1"));
        lsp.setProcessEnvironment(env);
        lsp.start(QStringLiteral("jack_lsp"), {});
        if (!lsp.waitForFinished(5000) || lsp.exitCode() != 0) {
            return {};
        }
        return QString::fromLocal8Bit(lsp.readAllStandardOutput())
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    void signal(int number)
    {
        // processId() is 0 once the server has gone, and kill(0, ...) would hit the whole group.
        if (process_.state() == QProcess::Running && process_.processId() > 0) {
            ::kill(static_cast<pid_t>(process_.processId()), number);
        }
    }

    QString name_;
    QProcess process_;
};

} // namespace beluta::testing
