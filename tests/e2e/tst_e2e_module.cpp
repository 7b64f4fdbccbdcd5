/*
 * Runs a private copy of the program with a chosen outputs module and checks how it answers
 * --list-outputs. Each case builds a fresh temporary tree, copies program and module into it, then
 * compares exit code and standard error with the case's values. The tree is removed when the test
 * ends, so cases share no files.
 */
#include "e2e/x_session.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace beluta::e2e;

namespace
{

struct ModuleCase {
    const char* name;
    const char* module; ///< the file put where the program looks for its outputs module
    int exitCode;
    const char* said; ///< on standard error
};

void PrintTo(const ModuleCase& c, std::ostream* out)
{
    *out << c.name;
}

// A copy of the program in a folder of its own, with the given file as its outputs module.
class ModuleInstall : public ::testing::TestWithParam<ModuleCase>
{
};

TEST_P(ModuleInstall, ListOutputsUsesAModuleOfItsOwnBuildAndRefusesOneOfAnother)
{
    const ModuleCase& c = GetParam();
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString program = root.filePath(QStringLiteral("bin/beluta"));
    // The module directory is taken relative to bin; cleanPath folds any ".." by text alone, so a
    // value of ../lib would give lib under the root before either folder exists.
    const QString module = QDir::cleanPath(root.filePath(
        QStringLiteral("bin/") + QStringLiteral(BELUTA_MODULE_DIR "/libbeluta_outputs.so")));
    // QFile::copy creates no folders, so both parents must exist first.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(program).path()));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(module).path()));
    ASSERT_TRUE(QFile::copy(ProgramPath(), program));
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(c.module), module));

    QProcess process;
    process.setProcessEnvironment(MakeEnvironment(
        { QStringLiteral("JACK_NO_START_SERVER=1"), QStringLiteral("JACK_DEFAULT_SERVER=none") }));
    process.start(program, { QStringLiteral("--list-outputs") });
    ASSERT_TRUE(process.waitForFinished(15000));
    const QString said = QString::fromLocal8Bit(process.readAllStandardError());
    // An exit code means something only after a normal exit, so a crash is reported separately.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), c.exitCode) << said.toStdString();
    EXPECT_TRUE(said.contains(QString::fromUtf8(c.said))) << said.toStdString();
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modules, ModuleInstall,
    ::testing::Values(ModuleCase { "OwnBuild", BELUTA_OWN_MODULE, 0, "" },
        ModuleCase { "AnotherBuild", BELUTA_OTHER_BUILD_MODULE, 1,
            "is of another build (0.0+another-build)" }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
