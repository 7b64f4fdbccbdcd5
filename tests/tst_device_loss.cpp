#include "midi/midi_out.h"
#include "midi/rtmidi_backend.h"
#include "midi/synth_backend.h"
#include "private_jack.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <thread>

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

    MidiBackend* output = backend.get();
    const bool sent = finishesWithin(Bound, [output] {
        for (int i = 0; i < FloodSize; ++i) {
            output->send(PackShortMsg(i % 2 == 0 ? 0x90 : 0x80, 36 + i % 48, 100));
        }
    });
    if (!sent) {
        backend.release(); // still in use by the blocked send
        FAIL() << "a send blocked after the JACK server stopped";
    }
    const bool closed = finishesWithin(Bound, [output] { output->close(); });
    if (!closed) {
        backend.release();
        FAIL() << "closing blocked after the JACK server stopped";
    }
}

INSTANTIATE_TEST_SUITE_P(JackOutputs, DeviceLossTest, ::testing::ValuesIn(JackBackends),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
