#include "e2e/x_session.h"

#include <gtest/gtest.h>

QT_BEGIN_NAMESPACE
// Lets GoogleTest print the dumped lines as text.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace beluta::e2e;
using namespace std::chrono_literals;

namespace
{

const QString FirstProgram = QStringLiteral("C0 01 00 00");
constexpr unsigned KeycodeZ = 52;
constexpr unsigned KeycodeJisBackslash = 97;

// The real program in a private X server, printing what it sends, with the keyboard focus.
class PlayingSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(server.display().isEmpty());
        x = std::make_unique<XClient>(server.display());
        ASSERT_TRUE(x->connected());
        app = std::make_unique<AppProcess>(
            server.display(), QStringList { QStringLiteral("--output"), QStringLiteral("dump") });
        window = x->findWindow(MainCaption);
        ASSERT_TRUE(window) << "windows: " << x->windowTitles().join(", ").toStdString();
        ASSERT_EQ(app->waitForLines(1), QStringList { FirstProgram });
        x->focus(*window);
        Pause(300ms);
    }
    void TearDown() override
    {
        if (app && window) {
            x->requestClose(*window);
            app->waitForExit(5000ms);
        }
    }

    // The lines printed after the first Program-Change, once nothing more arrives.
    QStringList sentSinceStart()
    {
        Pause(300ms);
        QStringList lines = app->outputLines();
        lines.removeFirst();
        return lines;
    }

    XvfbServer server;
    std::unique_ptr<XClient> x;
    std::unique_ptr<AppProcess> app;
    std::optional<unsigned long> window;
};

TEST_F(PlayingSession, HoldingZThroughTheServersAutoRepeatSendsOneNoteOnAndOneNoteOff)
{
    x->keyDown(KeycodeZ);
    Pause(1500ms);
    EXPECT_EQ(sentSinceStart(), QStringList { QStringLiteral("90 3C 7F 00") });
    x->keyUp(KeycodeZ);
    EXPECT_EQ(sentSinceStart(),
        (QStringList { QStringLiteral("90 3C 7F 00"), QStringLiteral("80 3C 00 00") }));
}

TEST_F(PlayingSession, TheJisBackslashKeyPlaysTheF)
{
    x->keyTap(KeycodeJisBackslash);
    EXPECT_EQ(sentSinceStart(),
        (QStringList { QStringLiteral("90 4D 7F 00"), QStringLiteral("80 4D 00 00") }));
}

TEST_F(PlayingSession, MovingTheFocusToAnotherWindowStopsTheHeldNote)
{
    x->keyDown(KeycodeZ);
    Pause(200ms);
    const unsigned long other = x->createWindow(QStringLiteral("other"), 500, 400, 100, 100);
    x->focus(other);
    Pause(200ms);
    x->keyUp(KeycodeZ);
    EXPECT_EQ(sentSinceStart(),
        (QStringList { QStringLiteral("90 3C 7F 00"), QStringLiteral("80 3C 00 00") }));
    x->destroyWindow(other);
}

TEST_F(PlayingSession, MouseOnABlackKeyPlaysItAndAQuickSecondClickPlaysItAgain)
{
    const auto at = x->geometry(*window);
    // The middle of C#, key index 1: 727 x 3427 twips.
    x->pointerMove(at.x + 727 / 15, at.y + 3427 / 15);
    Pause(100ms);
    for (int i = 0; i < 2; ++i) {
        x->buttonDown(1);
        Pause(30ms);
        x->buttonUp(1);
        Pause(30ms);
    }
    const QString on = QStringLiteral("90 3D 7F 00"), off = QStringLiteral("80 3D 00 00");
    EXPECT_EQ(sentSinceStart(), (QStringList { on, off, on, off }));
}

} // namespace
