#include "e2e/x_session.h"

#include <QElapsedTimer>
#include <QPoint>
#include <gtest/gtest.h>
#include <map>
#include <random>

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
constexpr unsigned KeycodeX = 53;
constexpr unsigned KeycodeC = 54;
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

    // Taps X, whose Note-Off is printed only after everything the program received before it:
    // returns every line printed after the first Program-Change, up to that marker.
    QStringList sentUpToMarker()
    {
        x->keyTap(KeycodeX);
        const QString markerOff = QStringLiteral("80 3E 00 00");
        QElapsedTimer timer;
        timer.start();
        QStringList lines = app->outputLines();
        while (!lines.contains(markerOff) && timer.elapsed() < 10000) {
            lines = app->waitForLines(static_cast<int>(lines.size()) + 1, 200ms);
        }
        lines.removeFirst();
        return lines;
    }

    // Where a key's button shows on the screen, from its point in the client area.
    QPoint onScreen(QPoint inWindow)
    {
        const auto at = x->geometry(*window);
        return { at.x + inWindow.x(), at.y + inWindow.y() };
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

// Notes whose last message is a Note-On, from the dumped lines.
QStringList SoundingNotes(const QStringList& lines)
{
    std::map<QString, bool> sounding;
    for (const QString& line : lines) {
        const QStringList bytes = line.split(QLatin1Char(' '));
        if (bytes.size() == 4
            && (bytes[0] == QLatin1String("90") || bytes[0] == QLatin1String("80"))) {
            sounding[bytes[1]] = bytes[0] == QLatin1String("90") && bytes[2] != QLatin1String("00");
        }
    }
    QStringList notes;
    for (const auto& [note, on] : sounding) {
        if (on) {
            notes << note;
        }
    }
    return notes;
}

TEST_F(PlayingSession, ReleasingAKeyInAnotherWindowDuringAShortAbsenceStillStopsItsNote)
{
    const unsigned long other = x->createWindow(QStringLiteral("other"), 500, 400, 100, 100);
    x->focus(*window);
    const QString on = QStringLiteral("90 3C 7F 00"), off = QStringLiteral("80 3C 00 00");
    for (int run = 0; run < 5; ++run) {
        x->keyDown(KeycodeZ);
        ASSERT_EQ(app->waitForLines(2 + 2 * run).value(1 + 2 * run), on) << "run " << run;
        // Away for less time than the toolkit waits before it reports a focus loss.
        x->focus(other);
        Pause(10ms);
        x->keyUp(KeycodeZ);
        Pause(10ms);
        x->focus(*window);
        x->sync();
        EXPECT_EQ(app->waitForLines(3 + 2 * run).value(2 + 2 * run), off) << "run " << run;
    }
    const QStringList sent = sentUpToMarker();
    EXPECT_EQ(SoundingNotes(sent), QStringList {}) << sent.join(", ").toStdString();
    EXPECT_EQ(sent.size(), 12) << sent.join(", ").toStdString();
    x->destroyWindow(other);
}

TEST_F(PlayingSession, AKeyReleasedInAnotherWindowStopsItsNoteAsSoonAsTheFocusHasLeft)
{
    const unsigned long other = x->createWindow(QStringLiteral("other"), 500, 400, 100, 100);
    x->focus(*window);
    x->keyDown(KeycodeZ);
    ASSERT_EQ(app->waitForLines(2).value(1), QStringLiteral("90 3C 7F 00"));
    // The program asks for the keymap only once Z is up in the other window.
    x->grabServer();
    x->focus(other);
    x->keyUp(KeycodeZ);
    x->ungrabServer();
    // A click on C# while the focus is still away, sooner than the toolkit reports the loss.
    const QPoint cSharp = onScreen({ 727 / 15, 3427 / 15 });
    x->pointerMove(cSharp.x(), cSharp.y());
    x->buttonDown(1);
    x->buttonUp(1);
    EXPECT_EQ(sentSinceStart(),
        (QStringList { QStringLiteral("90 3C 7F 00"), QStringLiteral("80 3C 00 00"),
            QStringLiteral("90 3D 7F 00"), QStringLiteral("80 3D 00 00") }));
    x->destroyWindow(other);
}

TEST_F(PlayingSession, AKeyAlreadyDownWhenTheFocusArrivesStartsItsNoteOnItsFirstRepeat)
{
    const unsigned long other = x->createWindow(QStringLiteral("other"), 500, 400, 100, 100);
    x->focus(other);
    x->keyDown(KeycodeZ);
    Pause(100ms);
    x->focus(*window);
    // Past the server's auto-repeat delay the repeated presses reach the window.
    const QString on = QStringLiteral("90 3C 7F 00"), off = QStringLiteral("80 3C 00 00");
    EXPECT_EQ(app->waitForLines(2).value(1), on);
    Pause(300ms);
    x->keyUp(KeycodeZ);
    EXPECT_EQ(sentUpToMarker(),
        (QStringList { on, off, QStringLiteral("90 3E 7F 00"), QStringLiteral("80 3E 00 00") }));
    x->destroyWindow(other);
}

TEST_F(PlayingSession, KeysReleasedTogetherStopTheirNotesInTheOrderTheyWereReleased)
{
    for (unsigned keycode : { KeycodeZ, KeycodeX, KeycodeC }) {
        x->keyDown(keycode);
        Pause(30ms);
    }
    ASSERT_EQ(app->waitForLines(4).size(), 4);
    // Held past the auto-repeat delay, then let go at once: Z, C, X.
    Pause(800ms);
    for (unsigned keycode : { KeycodeZ, KeycodeC, KeycodeX }) {
        x->keyUp(keycode);
    }
    x->sync();
    app->waitForLines(7);
    EXPECT_EQ(sentSinceStart(),
        (QStringList { QStringLiteral("90 3C 7F 00"), QStringLiteral("90 3E 7F 00"),
            QStringLiteral("90 40 7F 00"), QStringLiteral("80 3C 00 00"),
            QStringLiteral("80 40 00 00"), QStringLiteral("80 3E 00 00") }));
}

TEST_F(PlayingSession, AKeyHeldByTheMouseSoundsOnThroughAComputerKeysAutoRepeatAndAShortAbsence)
{
    const unsigned long other = x->createWindow(QStringLiteral("other"), 500, 400, 100, 100);
    x->focus(*window);
    // G, key index 7, along its lower edge between the black keys: 1567 x 4100 twips. Its own
    // computer key stays up throughout.
    const QPoint g = onScreen({ 1567 / 15, 4100 / 15 });
    x->pointerMove(g.x(), g.y());
    Pause(100ms);
    x->buttonDown(1);
    ASSERT_EQ(app->waitForLines(2).value(1), QStringLiteral("90 43 7F 00"));
    x->keyDown(KeycodeX);
    Pause(1200ms);
    x->focus(other);
    Pause(10ms);
    x->focus(*window);
    x->sync();
    Pause(300ms);
    x->keyUp(KeycodeX);
    Pause(100ms);
    x->buttonUp(1);
    EXPECT_EQ(sentSinceStart(),
        (QStringList { QStringLiteral("90 43 7F 00"), QStringLiteral("90 3E 7F 00"),
            QStringLiteral("80 3E 00 00"), QStringLiteral("80 43 00 00") }));
    x->destroyWindow(other);
}

// Random chords of the three buttons over the keys and beyond the window, each seed a case.
class ChordSession : public PlayingSession, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(ChordSession, ChordsOfThreeMouseButtonsLeaveNoNoteSoundingOnceEveryButtonIsUp)
{
    std::mt19937 random(GetParam());
    const auto at = x->geometry(*window);
    bool down[4] = {};
    std::string trace;
    for (int i = 0; i < 60; ++i) {
        if (std::uniform_int_distribution(0, 9)(random) < 4) {
            // Over the keys, now and then off the window's left or right edge.
            const int px = std::uniform_int_distribution(-20, 420)(random);
            const int py = std::uniform_int_distribution(190, 300)(random);
            x->pointerMove(at.x + px, at.y + py);
            trace += "move " + std::to_string(px) + "," + std::to_string(py) + "; ";
        } else {
            const unsigned b = std::uniform_int_distribution(1u, 3u)(random);
            down[b] = !down[b];
            down[b] ? x->buttonDown(b) : x->buttonUp(b);
            trace += (down[b] ? "down " : "up ") + std::to_string(b) + "; ";
        }
        Pause(std::chrono::milliseconds(std::uniform_int_distribution(0, 40)(random)));
    }
    for (unsigned b = 1; b <= 3; ++b) {
        if (down[b]) {
            x->buttonUp(b);
            trace += "up " + std::to_string(b) + "; ";
        }
    }
    const QStringList sent = sentUpToMarker();
    EXPECT_EQ(SoundingNotes(sent), QStringList {})
        << trace << "\nsent: " << sent.join(", ").toStdString();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChordSession, ::testing::Values(1u, 2u, 3u, 5u, 6u));

} // namespace
