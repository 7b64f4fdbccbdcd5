// The real program as a desktop user runs it: an unprivileged user with its own runtime folder,
// session bus and sound server (PulseAudio, or PipeWire through its PulseAudio server), under
// Xvfb. Such a user may not ask for SCHED_FIFO; the render thread then gets real-time priority
// from RealtimeKit where it runs, and otherwise the user is told once what that costs.

#include "desktop_user.h"
#include "e2e/x_session.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace beluta::desktop;
using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

const QString RefusalStart = QStringLiteral("the audio thread runs without real-time priority");

bool realTime(const ThreadPolicy& thread)
{
    return thread.policy == 1 || thread.policy == 2;
}

struct ServerCase {
    const char* name;
    SoundServerKind kind;
    /// The program's audio driver.
    const char* audioDriver;
    /// The name of the thread that renders: libpulse's main loop, or PipeWire's data loop, which
    /// keeps the program's name.
    const char* renderThread;
};

const ServerCase ServerCases[] = {
    { "PulseAudio", SoundServerKind::PulseAudio, "pulseaudio", "threaded-ml" },
    { "PipeWirePulse", SoundServerKind::PipeWire, "pulseaudio", "threaded-ml" },
    { "PipeWireNative", SoundServerKind::PipeWire, "pipewire", "beluta" },
};

class DesktopUserPlays : public ::testing::TestWithParam<ServerCase>
{
protected:
    // Starts the user's sound server and the program as the user; systemBus is the entry of
    // the bus RealtimeKit answers on, if any; programOnly are entries for the program alone.
    void startProgram(const QString& systemBus = {}, const QStringList& programOnly = {})
    {
        if (!user_.skipReason().isEmpty()) {
            GTEST_SKIP() << user_.skipReason().toStdString();
        }
        // The build folder may be one that other users cannot enter (a clone in a folder of
        // mode 700): the user runs a copy of the program and its module from a folder of its own.
        ASSERT_TRUE(copyProgram());
        ASSERT_TRUE(user_.run(QStringLiteral("test"), { QStringLiteral("-x"), program_ }))
            << "the user \"player\" cannot run " << program_.toStdString();
        QStringList extra;
        if (!systemBus.isEmpty()) {
            extra << systemBus;
        }
        server_ = std::make_unique<UserSoundServer>(user_, GetParam().kind, extra);
        ASSERT_TRUE(server_->running()) << GetParam().name << " did not start as the user";
        ASSERT_FALSE(xvfb_.display().isEmpty());
        user_.start(app_, program_,
            { QStringLiteral("--audio-driver"), QString::fromLatin1(GetParam().audioDriver) },
            server_->clientEnvironment() + extra + programOnly
                + QStringList { QStringLiteral("DISPLAY=") + xvfb_.display() });
        window_ = x_.findWindow(MainCaption, 10000ms);
        ASSERT_TRUE(window_) << "the window did not appear: " << stderrText().toStdString();
    }

    // Holds "z" for a while and returns the loudest sample heard at the sink; the recording must
    // hold the whole time.
    float loudestOfANote()
    {
        UserRecording recording(user_, server_->clientEnvironment());
        recording.take(300ms);
        x_.focus(*window_);
        const unsigned z = x_.keycode("z");
        x_.keyDown(z);
        const std::vector<float> heard = recording.take(1500ms);
        x_.keyUp(z);
        EXPECT_GT(heard.size(), 44100u) << "parec recorded " << heard.size()
                                        << " samples: " << recording.errorText().toStdString();
        float loudest = 0;
        for (float sample : heard) {
            loudest = std::max(loudest, std::fabs(sample));
        }
        return loudest;
    }

    QString stderrText()
    {
        err_ += QString::fromLocal8Bit(app_.readAllStandardError());
        return err_;
    }

    void TearDown() override
    {
        if (window_) {
            x_.requestClose(*window_);
        }
        if (!app_.waitForFinished(5000)) {
            app_.kill();
            app_.waitForFinished(2000);
        }
    }

    // Copies the program to bin/beluta and its module where the program looks for it, in a
    // folder that every user may enter and read.
    bool copyProgram()
    {
        if (!copy_.isValid()) {
            return false;
        }
        const QString module = QDir::cleanPath(
            copy_.filePath(QStringLiteral("bin/" BELUTA_MODULE_DIR "/libbeluta_outputs.so")));
        program_ = copy_.filePath(QStringLiteral("bin/beluta"));
        const auto readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
            | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        if (!QDir().mkpath(QFileInfo(program_).path()) || !QDir().mkpath(QFileInfo(module).path())
            || !QFile::copy(ProgramPath(), program_)
            || !QFile::copy(QStringLiteral(BELUTA_OWN_MODULE), module)) {
            return false;
        }
        // Every folder from the copy's root down, and the two files.
        for (QString path = QFileInfo(module).path(); path.startsWith(copy_.path());
             path = QFileInfo(path).path()) {
            QFile::setPermissions(path, readable);
        }
        QFile::setPermissions(QFileInfo(program_).path(), readable);
        return QFile::setPermissions(program_, readable) && QFile::setPermissions(module, readable);
    }

    QTemporaryDir copy_ { QDir::tempPath() + QStringLiteral("/beluta-user-XXXXXX") };
    QString program_;
    DesktopUser user_;
    std::unique_ptr<UserSoundServer> server_;
    XvfbServer xvfb_;
    XClient x_ { xvfb_.display() };
    QProcess app_;
    std::optional<unsigned long> window_;
    QString err_;
};

TEST_P(DesktopUserPlays, WithoutRealTimeRightsAndSaysOnceWhatThatCostsAndHowToAllowIt)
{
    startProgram();
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    EXPECT_GT(loudestOfANote(), 0.01f)
        << "the note was not heard at the sink; the program said: " << stderrText().toStdString();
    // Said after the render thread's first callback, from the worker that asked.
    QDeadlineTimer deadline(5000);
    while (!stderrText().contains(RefusalStart) && !deadline.hasExpired()) {
        app_.waitForReadyRead(50);
    }
    const bool said = stderrText().contains(RefusalStart);
    ASSERT_TRUE(said) << "standard error: " << stderrText().toStdString();
    EXPECT_EQ(stderrText().count(RefusalStart), 1);
    EXPECT_TRUE(stderrText().contains(QStringLiteral("dropouts")));
    EXPECT_TRUE(stderrText().contains(QStringLiteral("rtkit")));
    EXPECT_TRUE(stderrText().contains(QStringLiteral("/etc/security/limits.d/")));
    for (const ThreadPolicy& thread : ThreadPolicies(app_.processId())) {
        EXPECT_FALSE(realTime(thread)) << thread.name.toStdString() << " is real-time";
    }
}

TEST_P(DesktopUserPlays, WithARenderThreadMadeRealTimeByRealtimeKit)
{
    PrivateRealtimeKit rtkit;
    if (!rtkit.skipReason().isEmpty()) {
        GTEST_SKIP() << rtkit.skipReason().toStdString();
    }
    startProgram(rtkit.environmentEntry());
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    EXPECT_GT(loudestOfANote(), 0.01f)
        << "the note was not heard at the sink; the program said: " << stderrText().toStdString();
    std::vector<ThreadPolicy> threads;
    QDeadlineTimer deadline(5000);
    do {
        app_.waitForReadyRead(50);
        threads = ThreadPolicies(app_.processId());
    } while (std::none_of(threads.begin(), threads.end(), realTime) && !deadline.hasExpired());
    const auto granted = std::find_if(threads.begin(), threads.end(), realTime);
    ASSERT_NE(granted, threads.end())
        << "no thread is real-time; RealtimeKit said: " << rtkit.log().toStdString()
        << "\nthe program said: " << stderrText().toStdString();
    EXPECT_EQ(granted->name, QLatin1String(GetParam().renderThread));
    EXPECT_EQ(std::count_if(threads.begin(), threads.end(), realTime), 1);
    EXPECT_FALSE(stderrText().contains(RefusalStart)) << stderrText().toStdString();
}

// A unix socket that takes connections and never answers, as a stuck dbus-daemon does.
class SilentBus
{
public:
    SilentBus()
    {
        dir_.setAutoRemove(true);
        QFile::setPermissions(dir_.path(),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup);
        path_ = dir_.filePath(QStringLiteral("system_bus_socket"));
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray name = path_.toLocal8Bit();
        std::copy_n(name.constData(),
            std::min<std::size_t>(name.size(), sizeof address.sun_path - 1), address.sun_path);
        listening_ = fd_ >= 0
            && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
            && ::chmod(name.constData(), 0777) == 0 && ::listen(fd_, 64) == 0;
    }
    ~SilentBus()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

    bool listening() const { return listening_; }
    QString environmentEntry() const
    {
        return QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=unix:path=") + path_;
    }

private:
    QTemporaryDir dir_ { QDir::tempPath() + QStringLiteral("/beluta-bus-XXXXXX") };
    QString path_;
    int fd_ = -1;
    bool listening_ = false;
};

TEST_P(DesktopUserPlays, WithASystemBusThatNeverAnswersShowsTheWindowAndPlaysAtOnce)
{
    SilentBus bus;
    ASSERT_TRUE(bus.listening());
    // The window is looked for for 10 s; a wait on the bus would take minutes.
    startProgram({}, { bus.environmentEntry() });
    if (HasFatalFailure() || IsSkipped()) {
        return;
    }
    EXPECT_GT(loudestOfANote(), 0.01f)
        << "the note was not heard at the sink; the program said: " << stderrText().toStdString();
    QDeadlineTimer deadline(5000);
    while (!stderrText().contains(RefusalStart) && !deadline.hasExpired()) {
        app_.waitForReadyRead(50);
    }
    EXPECT_EQ(stderrText().count(RefusalStart), 1) << stderrText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(OnTheUsersOwnServer, DesktopUserPlays, ::testing::ValuesIn(ServerCases),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
