#include "e2e/x_session.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

const QString FailureBoxTitle = QStringLiteral("BELUTA");

QString writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(bytes);
    }
    return path;
}

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator.bounded(256));
    }
    return bytes;
}

struct BadSoundFont {
    const char* name;
    std::function<QString(const QDir&)> make;
};

// Each case names a path that exists but is not a SoundFont FluidSynth can load (a missing file
// is a case of the start-up tests).
const BadSoundFont BadSoundFonts[] = {
    { "EmptyFile",
        [](const QDir& dir) { return writeFile(dir.filePath(QStringLiteral("empty.sf2")), {}); } },
    { "RandomBytes",
        [](const QDir& dir) {
            return writeFile(dir.filePath(QStringLiteral("noise.sf2")), randomBytes(65536, 6));
        } },
    { "RiffHeaderThenGarbage",
        [](const QDir& dir) {
            // Passes the first format checks, so the loader reads on into the chunks.
            QByteArray bytes
                = QByteArrayLiteral("RIFF\xff\xff\x00\x00sfbkLIST\x40\x00\x00\x00INFO");
            bytes += randomBytes(4096, 7);
            return writeFile(dir.filePath(QStringLiteral("truncated.sf2")), bytes);
        } },
    { "Directory",
        [](const QDir& dir) {
            dir.mkdir(QStringLiteral("folder.sf2"));
            return dir.filePath(QStringLiteral("folder.sf2"));
        } },
};

void PrintTo(const BadSoundFont& soundFont, std::ostream* out)
{
    *out << soundFont.name;
}

class BadSoundFontTest : public ::testing::TestWithParam<BadSoundFont>
{
};

TEST_P(BadSoundFontTest, OpenFailsNamingTheSoundFontShowsTheBoxOnceThenPlaysSilently)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString soundfont = GetParam().make(QDir(dir.path()));

    XvfbServer server;
    ASSERT_FALSE(server.display().isEmpty());
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    AppProcess app(server.display(), { QStringLiteral("--soundfont"), soundfont });

    const auto box = x.findWindow(FailureBoxTitle);
    ASSERT_TRUE(box) << "windows: " << x.windowTitles().join(", ").toStdString()
                     << "\nstderr: " << app.errorText().toStdString();
    EXPECT_FALSE(x.findWindow(MainCaption, 0ms)) << "the box holds start-up";
    const QString diagnostic = app.errorText();
    EXPECT_TRUE(diagnostic.contains(soundfont)) << diagnostic.toStdString();
    EXPECT_TRUE(diagnostic.contains(QStringLiteral("SoundFont"), Qt::CaseInsensitive))
        << diagnostic.toStdString();

    x.focus(*box);
    x.keyTap(x.keycode("Return"));
    const auto window = x.findWindow(MainCaption);
    ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString();

    x.focus(*window);
    Pause(200ms);
    // Command1(0), below the black keys: it colours while Z holds it, without sound.
    const auto at = x.geometry(*window);
    const auto keyColour = [&] { return x.rootPixel(at.x + 40, at.y + 270); };
    EXPECT_EQ(keyColour(), 0xFFFFFFu);
    for (const char* key : { "z", "s", "q", "1" }) {
        x.keyDown(x.keycode(key));
    }
    Pause(300ms);
    EXPECT_EQ(keyColour(), 0x00FF00u);
    for (const char* key : { "z", "s", "q", "1" }) {
        x.keyUp(x.keycode(key));
    }
    Pause(300ms);
    EXPECT_EQ(keyColour(), 0xFFFFFFu);
    EXPECT_FALSE(x.findWindow(FailureBoxTitle, 300ms)) << "no further box while playing";
    EXPECT_EQ(app.process().state(), QProcess::Running);

    x.requestClose(*window);
    EXPECT_EQ(app.waitForExit(5000ms), 0) << app.errorText().toStdString();
    EXPECT_EQ(app.errorText().count(soundfont), diagnostic.count(soundfont))
        << "nothing more reported after the open";
}

INSTANTIATE_TEST_SUITE_P(SoundFonts, BadSoundFontTest, ::testing::ValuesIn(BadSoundFonts),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
