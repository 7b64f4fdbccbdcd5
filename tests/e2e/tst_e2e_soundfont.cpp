#include "audio_analysis.h"
#include "e2e/x_session.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <unistd.h>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

/// What happens to the SoundFont named on the command line while the program plays.
struct FileChange {
    const char* name;
    void (*apply)(const std::string& path);
    bool newInstrumentSounds; ///< else silent, and said on one line
};

void PrintTo(const FileChange& change, std::ostream* out)
{
    *out << change.name;
}

const FileChange FileChanges[] = {
    { "Deleted", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, true },
    { "ReplacedByAnother",
        [](const std::string& path) {
            const std::string other = path + ".new";
            // A smaller one: the presets loaded first point past the end of its samples.
            ASSERT_TRUE(std::filesystem::copy_file("/usr/share/sounds/sf2/TimGM6mb.sf2", other));
            ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
        },
        true },
    { "Truncated",
        [](const std::string& path) {
            ASSERT_EQ(::truncate(path.c_str(), off_t { 1024 } * 1024), 0);
        },
        false },
};

// The right arrow of the instrument scroll bar, relative to the main window's client area.
constexpr int InstrumentArrowX = 381, InstrumentArrowY = 100;

class SoundFontOnDisk : public ::testing::TestWithParam<FileChange>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pulse.running()) << "pulseaudio did not start";
        ASSERT_FALSE(server.display().isEmpty());
        ASSERT_TRUE(x.connected());
        ASSERT_TRUE(dir.isValid());
    }

    /// Plays middle C with Z for the given time; returns what the sink played meanwhile.
    std::vector<float> playZ(MonitorRecording& recording, double seconds)
    {
        x.keyDown(x.keycode("z"));
        auto played = recording.take(seconds, 10s);
        x.keyUp(x.keycode("z"));
        return played;
    }

    PulseServer pulse;
    XvfbServer server;
    XClient x { server.display() };
    QTemporaryDir dir;
};

TEST_P(SoundFontOnDisk, ChangingTheFileWhileThePlayerPlaysLeavesAProgramThatPlaysOrSaysWhyNot)
{
    const std::string path = dir.filePath(QStringLiteral("my.sf2")).toStdString();
    // A copy, never a link: the change must not reach the installed file.
    ASSERT_TRUE(std::filesystem::copy_file("/usr/share/sounds/sf2/FluidR3_GM.sf2", path));
    AppProcess app(server.display(),
        { QStringLiteral("--soundfont"), QString::fromStdString(path),
            QStringLiteral("--audio-driver"), QStringLiteral("pulseaudio") },
        { pulse.environmentEntry() });
    const auto window = x.findWindow(MainCaption, 10000ms);
    ASSERT_TRUE(window) << "stderr: " << app.errorText().toStdString();
    x.focus(*window);
    MonitorRecording recording(pulse.environmentEntry());
    ASSERT_TRUE(recording.started());
    recording.take(0.2, 3s);

    EXPECT_GT(beluta::audio::Rms(playZ(recording, 0.6)), 0.01) << "the first note";
    recording.take(3.0, 10s); // its release and reverb
    GetParam().apply(path);

    // Three steps of the instrument scroll bar: programs 1 again, 2 and 3, each a Program-Change.
    const auto origin = x.geometry(*window);
    x.pointerMove(origin.x + InstrumentArrowX, origin.y + InstrumentArrowY);
    for (int step = 0; step < 3; ++step) {
        x.buttonDown(1);
        x.buttonUp(1);
        recording.take(0.1, 3s);
    }
    const double played = beluta::audio::Rms(playZ(recording, 0.8));
    recording.take(0.5, 3s);
    ASSERT_EQ(app.process().state(), QProcess::Running)
        << "exit status " << app.process().exitCode() << "; " << app.errorText().toStdString();
    if (GetParam().newInstrumentSounds) {
        EXPECT_GT(played, 0.01);
    } else {
        EXPECT_LT(played, 1e-4);
    }

    // Standard error as the test's event loop collects it: the line comes, or time passes.
    const QString said = app.waitForError(QStringLiteral("changed on disk"), 1000ms);
    QStringList lines;
    for (const QString& line : said.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // Qt's own note on a missing runtime folder is not the program's, and the PulseAudio
        // stream's buffer growing on a busy machine is not about the SoundFont.
        if (!line.startsWith(QStringLiteral("QStandardPaths:"))
            && !line.contains(QStringLiteral("the sound broke up under load"))) {
            lines << line;
        }
    }
    if (GetParam().newInstrumentSounds) {
        EXPECT_TRUE(lines.isEmpty()) << said.toStdString();
    } else {
        ASSERT_EQ(lines.size(), 1) << said.toStdString();
        EXPECT_TRUE(lines[0].contains(QString::fromStdString(path + " changed on disk")))
            << said.toStdString();
    }

    x.requestClose(*window);
    EXPECT_EQ(app.waitForExit(5000ms), 0) << app.errorText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Changes, SoundFontOnDisk, ::testing::ValuesIn(FileChanges),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
