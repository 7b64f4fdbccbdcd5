#include "jack_probe.h"
#include "midi/midi_out.h"
#include "midi/standard_error.h"
#include "ports/rtmidi_backend.h"
#include "private_jack.h"
#include "synth/synth_backend.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QString>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <thread>
#include <unistd.h>

using namespace beluta;
using namespace std::chrono_literals;

namespace
{

// Far more than a JACK client's MIDI buffer holds: a send that waits for the server to empty
// the buffer blocks within the first few thousand.
constexpr int FloodSize = 20000;
constexpr auto Bound = 10s;

/// Runs work on a thread of its own and says whether it finished within the bound; a call that
/// never returns fails the test instead of hanging it (the thread and what it uses are then
/// left behind on purpose).
bool finishesWithin(std::chrono::seconds bound, std::function<void()> work)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([done, work = std::move(work)] {
        work();
        *done = true;
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!*done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    return *done;
}

// Floods the open backend with notes, then closes it; each must return within Bound. A backend
// still blocked in a send or the close is left alive (released), and what blocked is returned,
// or empty when nothing did.
std::string FloodThenClose(std::unique_ptr<MidiBackend>& backend)
{
    MidiBackend* output = backend.get();
    const bool sent = finishesWithin(Bound, [output] {
        for (int i = 0; i < FloodSize; ++i) {
            output->send(PackShortMsg(i % 2 == 0 ? 0x90 : 0x80, 36 + i % 48, 100));
        }
    });
    if (!sent) {
        static_cast<void>(backend.release()); // still in use by the blocked send
        return "a send blocked";
    }
    if (!finishesWithin(Bound, [output] { output->close(); })) {
        static_cast<void>(backend.release());
        return "closing blocked";
    }
    return {};
}

struct JackBackend {
    const char* name;
    std::function<std::unique_ptr<MidiBackend>()> make;
};

void PrintTo(const JackBackend& backend, std::ostream* out)
{
    *out << backend.name;
}

const JackBackend JackBackends[] = {
    { "ExternalMidiPort",
        [] { return std::make_unique<RtMidiBackend>(ExternalMidiApi::Jack, std::string()); } },
    { "SynthesizerOnJack",
        [] {
            SynthOptions options;
            options.audioDriver = "jack";
            return std::make_unique<SynthBackend>(options);
        } },
};

class DeviceLossTest : public ::testing::TestWithParam<JackBackend>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(jack.running()) << "jackd (package jackd2) did not start";
        qputenv("JACK_DEFAULT_SERVER", jack.name().toLocal8Bit());
        qputenv("JACK_NO_START_SERVER", "1");
    }
    void TearDown() override { qunsetenv("JACK_DEFAULT_SERVER"); }

    beluta::testing::PrivateJack jack { "device-loss" };
};

TEST_P(DeviceLossTest, SendsAfterTheServerStopsNeverBlockAndTheOutputStillCloses)
{
    auto backend = GetParam().make();
    std::string diagnostic;
    ASSERT_TRUE(backend->open(diagnostic)) << diagnostic;
    EXPECT_TRUE(backend->send(PackShortMsg(0x90, 60, 100)));
    EXPECT_TRUE(backend->send(PackShortMsg(0x90, 64, 100)));

    ASSERT_TRUE(jack.stop()) << "jackd did not stop on SIGTERM";
    const std::string blocked = FloodThenClose(backend);
    ASSERT_TRUE(blocked.empty()) << blocked << " after the JACK server stopped";
}

INSTANTIATE_TEST_SUITE_P(JackOutputs, DeviceLossTest, ::testing::ValuesIn(JackBackends),
    [](const auto& info) { return std::string(info.param.name); });

/// The ids of this process's threads.
QSet<QString> threadIds()
{
    const QStringList ids
        = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return { ids.begin(), ids.end() };
}

int threadCount()
{
    return static_cast<int>(threadIds().size());
}

/// What this process writes on standard error while it lives, kept in a file.
class StandardErrorCapture
{
public:
    StandardErrorCapture()
        : file_(std::tmpfile())
        , saved_(::dup(STDERR_FILENO))
    {
        std::fflush(stderr);
        beluta::FlushStandardError();
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StandardErrorCapture()
    {
        restore();
        std::fclose(file_);
    }
    StandardErrorCapture(const StandardErrorCapture&) = delete;
    StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

    /// Stops capturing and returns what was written.
    QString take()
    {
        restore();
        std::rewind(file_);
        QByteArray text;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
            text.append(buffer, static_cast<qsizetype>(n));
        }
        return QString::fromLocal8Bit(text);
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            beluta::FlushStandardError();
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    std::FILE* file_;
    int saved_;
};

// A server stopped with SIGSTOP keeps its sockets and answers nothing: libjack waits on it
// without a time limit.
class PausedServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Standard error's writer thread lives on once started: started before the count.
        beluta::FlushStandardError();
        threadsBefore_ = threadIds();
        ASSERT_TRUE(jack.running()) << "jackd (package jackd2) did not start";
        qputenv("JACK_DEFAULT_SERVER", jack.name().toLocal8Bit());
        qputenv("JACK_NO_START_SERVER", "1");
    }
    void TearDown() override
    {
        jack.resume();
        // Lets the server take the opens it was sent while paused before it is stopped.
        QElapsedTimer timer;
        timer.start();
        while (!jack.running() && timer.elapsed() < 5000) {
            std::this_thread::sleep_for(20ms);
        }
        // What the test left behind on the paused server (a close that gave up, a probe's open)
        // ends while the server still runs. A client whose server stops first would be freed by
        // libjack at the next client open in this process, the next test's, under the thread
        // that still closes it.
        timer.restart();
        while (!threadsBefore_.contains(threadIds()) && timer.elapsed() < 20000) {
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(threadsBefore_.contains(threadIds()))
            << "what the test left behind on the paused server did not end once it ran again";
        qunsetenv("JACK_DEFAULT_SERVER");
    }

    beluta::testing::PrivateJack jack { "paused" };

private:
    QSet<QString> threadsBefore_;
};

TEST_F(PausedServerTest, SendsAndTheCloseReturnPromptlyAndTheDroppedMessagesAreSaidOnce)
{
    std::unique_ptr<MidiBackend> backend
        = std::make_unique<RtMidiBackend>(ExternalMidiApi::Jack, std::string());
    std::string diagnostic;
    ASSERT_TRUE(backend->open(diagnostic)) << diagnostic;
    EXPECT_TRUE(backend->send(PackShortMsg(0x90, 60, 100)));

    jack.pause();
    StandardErrorCapture standardError;
    const std::string blocked = FloodThenClose(backend);
    ASSERT_TRUE(blocked.empty()) << blocked << " while the JACK server was paused";
    const QString said = standardError.take();
    EXPECT_EQ(said.count(QStringLiteral("not taking messages")), 1) << said.toStdString();
}

// Closing the synthesizer on a paused server gives up after a few seconds and leaves the close to
// finish by itself; when the server dies afterwards, libjack calls the output's shutdown
// callback on a thread of its own, and nothing of the output may be reached from there.
TEST_F(PausedServerTest, SynthesizerClosedWhileTheServerIsPausedOutlivesTheServersDeathAfterwards)
{
    SynthOptions options;
    options.audioDriver = "jack";
    auto backend = std::make_unique<SynthBackend>(options);
    std::string diagnostic;
    ASSERT_TRUE(backend->open(diagnostic)) << diagnostic;
    EXPECT_TRUE(backend->send(PackShortMsg(0x90, 60, 100)));

    jack.pause();
    SynthBackend* synth = backend.release(); // left behind if the close blocks for good
    ASSERT_TRUE(finishesWithin(Bound, [synth] { delete synth; }))
        << "closing blocked while the JACK server was paused";
    const int threads = threadCount();
    jack.kill();
    // The late close ends, and libjack's threads with it, once the server has gone.
    QElapsedTimer timer;
    timer.start();
    while (threadCount() >= threads && timer.elapsed() < 10000) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(threadCount(), threads) << "the close of the paused server's client never ended";
}

/// Where a probe is, for the message of one that never returns.
using ProbeStage = std::atomic<const char*>;

struct ServerProbe {
    const char* name;
    std::function<std::string(ProbeStage&)> run; ///< what the probe said
};

void PrintTo(const ServerProbe& probe, std::ostream* out)
{
    *out << probe.name;
}

std::string openBackend(ProbeStage& stage, const char* portMatch)
{
    stage = "opening the port";
    RtMidiBackend backend(ExternalMidiApi::Jack, portMatch);
    std::string diagnostic;
    std::string said = backend.open(diagnostic) ? std::string("opened") : diagnostic;
    stage = "closing the port";
    return said;
}

const ServerProbe ServerProbes[] = {
    { "ListingThePorts",
        [](ProbeStage& stage) {
            stage = "listing the ports";
            std::string error;
            RtMidiBackend::listPorts(ExternalMidiApi::Jack, error);
            return error;
        } },
    { "OpeningAVirtualPort", [](ProbeStage& stage) { return openBackend(stage, ""); } },
    { "ConnectingToANamedPort", [](ProbeStage& stage) { return openBackend(stage, "system"); } },
    { "AskingForTheSampleRate",
        [](ProbeStage& stage) {
            stage = "opening a client";
            const JackProbe probe;
            stage = "asking for the rate";
            std::string said = probe.rate() ? std::string("answered")
                : probe.timedOut()          ? std::string("the JACK server did not answer")
                                            : std::string("no JACK server");
            stage = "closing the client";
            return said;
        } },
};

class PausedServerProbeTest : public PausedServerTest,
                              public ::testing::WithParamInterface<ServerProbe>
{
};

TEST_P(PausedServerProbeTest, GivesUpWithinSecondsSayingThatTheServerDidNotAnswer)
{
    jack.pause();
    auto said = std::make_shared<std::string>();
    auto stage = std::make_shared<ProbeStage>("starting");
    const bool finished
        = finishesWithin(Bound, [said, stage, run = GetParam().run] { *said = run(*stage); });
    ASSERT_TRUE(finished) << "the probe waited for the paused server while " << stage->load();
    EXPECT_NE(said->find("JACK server did not answer"), std::string::npos) << *said;
}

INSTANTIATE_TEST_SUITE_P(Probes, PausedServerProbeTest, ::testing::ValuesIn(ServerProbes),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
