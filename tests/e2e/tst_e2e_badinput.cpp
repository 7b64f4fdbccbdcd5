#include "e2e/x_session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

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
    // Its first third: FluidSynth's DLS loader, tried next, fails an assertion on it.
    { "TruncatedSoundFont",
        [](const QDir& dir) {
            QFile whole(QStringLiteral("/usr/share/sounds/sf2/TimGM6mb.sf2"));
            const QByteArray bytes
                = whole.open(QIODevice::ReadOnly) ? whole.readAll() : QByteArray("missing");
            return writeFile(dir.filePath(QStringLiteral("cut.sf2")), bytes.left(bytes.size() / 3));
        } },
    // A name that, printed as it is, would split the message in two.
    { "NewlineInTheName",
        [](const QDir& dir) {
            return writeFile(dir.filePath(QStringLiteral("two\nlines.sf2")), randomBytes(4096, 8));
        } },
};

// How messages show a path: in double quotes, a newline as \n.
QString quotedPath(QString path)
{
    return QLatin1Char('"') + path.replace(QLatin1Char('\n'), QStringLiteral("\\n"))
        + QLatin1Char('"');
}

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
    const QString named = quotedPath(soundfont);
    EXPECT_TRUE(diagnostic.contains(named)) << diagnostic.toStdString();
    EXPECT_TRUE(diagnostic.contains(QStringLiteral("SoundFont"), Qt::CaseInsensitive))
        << diagnostic.toStdString();
    // The message is one, and the libraries' own lines are part of it.
    for (const QString& line : diagnostic.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("beluta: "))
            || line.startsWith(QStringLiteral("QStandardPaths: ")) || !line.contains(named))
            << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("CRITICAL"))) << line.toStdString();
    }
    EXPECT_TRUE(diagnostic.contains(QStringLiteral("beluta: ") + QStringLiteral("SynthBackend")))
        << diagnostic.toStdString();

    const auto window = x.dismissBox(*box);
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
    EXPECT_EQ(app.errorText().count(named), diagnostic.count(named))
        << "nothing more reported after the open";
}

INSTANTIATE_TEST_SUITE_P(SoundFonts, BadSoundFontTest, ::testing::ValuesIn(BadSoundFonts),
    [](const auto& info) { return std::string(info.param.name); });

// The outputs module as the program finds it, relative to its own folder.
const QString ModuleFile = QStringLiteral("lib/beluta/libbeluta_outputs.so");

QString builtModule()
{
    return QDir(QFileInfo(ProgramPath()).absolutePath())
        .filePath(QStringLiteral("../") + ModuleFile);
}

struct BadModule {
    const char* name;
    std::function<bool(const QString& path)> make;
    const char* said; ///< part of what standard error says about it
};

QByteArray moduleBytes()
{
    QFile file(builtModule());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

const BadModule BadModules[] = {
    // A FIFO blocked the start in open(), where no signal ended it.
    { "Fifo",
        [](const QString& path) { return ::mkfifo(path.toLocal8Bit().constData(), 0644) == 0; },
        "is a FIFO" },
    // Cut where a package upgrade or a full disk leaves it: loaded, it ended in SIGBUS.
    { "TruncatedToHalf",
        [](const QString& path) {
            const QByteArray bytes = moduleBytes();
            return !bytes.isEmpty() && !writeFile(path, bytes.left(bytes.size() / 2)).isEmpty();
        },
        "cut short" },
    { "TruncatedByItsLastBytes",
        [](const QString& path) {
            const QByteArray bytes = moduleBytes();
            return !bytes.isEmpty() && !writeFile(path, bytes.left(bytes.size() - 64)).isEmpty();
        },
        "cut short" },
    // Another library: loading it would run its code.
    { "ForeignLibrary",
        [](const QString& path) {
            return QFile::copy(QStringLiteral("/lib/x86_64-linux-gnu/libz.so.1"), path);
        },
        "is not this program's outputs module" },
    { "RandomBytes",
        [](const QString& path) { return !writeFile(path, randomBytes(65536, 9)).isEmpty(); },
        "is not a shared library" },
    { "Directory", [](const QString& path) { return QDir().mkpath(path); }, "is a directory" },
};

void PrintTo(const BadModule& module, std::ostream* out)
{
    *out << module.name;
}

class BadOutputsModuleTest : public ::testing::TestWithParam<BadModule>
{
};

// A copy of the program whose outputs module is replaced; its synthesizer cannot open.
TEST_P(BadOutputsModuleTest, IsRefusedUnloadedNamingItThenTheBoxShowsAndTheWindowPlaysSilently)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir root(dir.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("app")) && root.mkpath(QStringLiteral("lib/beluta")));
    const QString program = root.filePath(QStringLiteral("app/beluta"));
    ASSERT_TRUE(QFile::copy(ProgramPath(), program));
    const QString module = root.filePath(ModuleFile);
    ASSERT_TRUE(GetParam().make(module));

    XvfbServer server;
    XClient x(server.display());
    ASSERT_TRUE(x.connected());
    AppProcess app(server.display(), {}, {}, {}, program);
    const auto box = x.findWindow(FailureBoxTitle, 10000ms);
    ASSERT_TRUE(box) << "windows: " << x.windowTitles().join(", ").toStdString()
                     << "\nstderr: " << app.errorText().toStdString();
    const QString said
        = app.waitForError(QStringLiteral("cannot load the outputs module \"%1\"").arg(module));
    EXPECT_TRUE(said.contains(QStringLiteral("cannot load the outputs module \"%1\"").arg(module)))
        << said.toStdString();
    EXPECT_TRUE(said.contains(QLatin1String(GetParam().said))) << said.toStdString();
    QFile maps(QStringLiteral("/proc/%1/maps").arg(app.process().processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    EXPECT_FALSE(maps.readAll().contains(module.toLocal8Bit())) << "it was loaded";

    const auto window = x.dismissBox(*box);
    ASSERT_TRUE(window) << "windows: " << x.windowTitles().join(", ").toStdString();
    x.requestClose(*window);
    EXPECT_EQ(app.waitForExit(5000ms), 0) << app.errorText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Modules, BadOutputsModuleTest, ::testing::ValuesIn(BadModules),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
