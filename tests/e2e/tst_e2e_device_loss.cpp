#include "e2e/x_session.h"
#include "private_jack.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>
#include <ostream>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

const QString FailureBoxTitle = QStringLiteral("BELUTA");

constexpr std::uint32_t White = 0xFFFFFF, Black = 0x000000, Green = 0x00FF00, Blue = 0x0000FF;

/// A point inside one key button, relative to the main window's client area.
struct KeySpot {
    const char* keysym;
    int x, y;
    std::uint32_t rest, held;
};

// Command1(0) (Z, white) below the black keys, Command1(1) (S, black), Command1(2) (X, white) and
// Command1(3) (D, black).
constexpr KeySpot Z { "z", 40, 270, White, Green };
constexpr KeySpot S { "s", 45, 215, Black, Blue };
constexpr KeySpot X { "x", 56, 270, White, Green };
constexpr KeySpot D { "d", 61, 215, Black, Blue };

struct JackOutput {
    const char* name;
    QStringList arguments;
    QString portPrefix; ///< what the program registers with the server
};

void PrintTo(const JackOutput& output, std::ostream* out)
{
    *out << output.name;
}

const JackOutput JackOutputs[] = {
    { "ExternalMidiPort", { "--output", "jack" }, "BELUTA:MIDI out" },
    { "SynthesizerOnJack", { "--output", "synth", "--audio-driver", "jack" }, "BELUTA:left" },
};

class DeviceLossTest : public ::testing::TestWithParam<JackOutput>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(jack.running()) << "jackd (package jackd2) did not start";
        ASSERT_FALSE(server.display().isEmpty());
        ASSERT_TRUE(x.connected());
    }

    /// Polls the key's on-screen colour until it shows colour; returns the last colour seen.
    std::uint32_t waitForColour(unsigned long window, const KeySpot& key, std::uint32_t colour)
    {
        const auto origin = x.geometry(window);
        QElapsedTimer timer;
        timer.start();
        std::uint32_t seen = x.rootPixel(origin.x + key.x, origin.y + key.y);
        while (seen != colour && timer.elapsed() < 3000) {
            Pause(20ms);
            seen = x.rootPixel(origin.x + key.x, origin.y + key.y);
        }
        return seen;
    }

    beluta::testing::PrivateJack jack { "device-loss-e2e" };
    XvfbServer server;
    XClient x { server.display() };
};

TEST_P(DeviceLossTest, StoppingTheServerWithNotesHeldLeavesAProgramThatPlaysOnAndClosesPromptly)
{
    AppProcess app(server.display(), GetParam().arguments, { jack.environmentEntry() });
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString()
                        << "\nstderr: " << app.errorText().toStdString();
    ASSERT_FALSE(x.findWindow(FailureBoxTitle, 0ms)) << app.errorText().toStdString();
    ASSERT_TRUE(jack.ports().join(QLatin1Char(' ')).contains(GetParam().portPrefix))
        << "the output did not reach the server: " << jack.ports().join(", ").toStdString();

    x.focus(*window);
    for (const KeySpot& key : { Z, S }) {
        x.keyDown(x.keycode(key.keysym));
        EXPECT_EQ(waitForColour(*window, key, key.held), key.held) << key.keysym;
    }

    ASSERT_TRUE(jack.stop()) << "jackd did not stop on SIGTERM";

    // The held notes' sends fail now; releasing and playing on must not block or report.
    for (const KeySpot& key : { Z, S }) {
        x.keyUp(x.keycode(key.keysym));
        EXPECT_EQ(waitForColour(*window, key, key.rest), key.rest) << key.keysym;
    }
    for (int round = 0; round < 3; ++round) {
        for (const KeySpot& key : { X, D }) {
            x.keyDown(x.keycode(key.keysym));
            EXPECT_EQ(waitForColour(*window, key, key.held), key.held) << key.keysym;
            x.keyUp(x.keycode(key.keysym));
            EXPECT_EQ(waitForColour(*window, key, key.rest), key.rest) << key.keysym;
        }
    }
    const auto origin = x.geometry(*window);
    x.pointerMove(origin.x + Z.x, origin.y + Z.y);
    x.buttonDown(1);
    EXPECT_EQ(waitForColour(*window, Z, Z.held), Z.held) << "mouse";
    x.buttonUp(1);
    EXPECT_EQ(waitForColour(*window, Z, Z.rest), Z.rest) << "mouse";

    EXPECT_FALSE(x.findWindow(FailureBoxTitle, 500ms)) << "a lost device is not reported";
    ASSERT_EQ(app.process().state(), QProcess::Running) << app.errorText().toStdString();

    QElapsedTimer closing;
    closing.start();
    x.requestClose(*window);
    EXPECT_EQ(app.waitForExit(5000ms), 0) << app.errorText().toStdString();
    std::printf("[ FIGURE   ] window closed to process ended: %lld ms\n",
        static_cast<long long>(closing.elapsed()));
}

INSTANTIATE_TEST_SUITE_P(JackOutputs, DeviceLossTest, ::testing::ValuesIn(JackOutputs),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
