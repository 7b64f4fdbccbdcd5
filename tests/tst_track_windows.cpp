/*
 * Exercises SubWindow2, which lists sixteen rows of a track's events, Subwindow1 with its picture
 * and sixteen buttons, and the FMain buttons that open them. The event window works on the globals
 * trackStore and commdl, so the fixture resets both before a test and routes MIDI to a recording
 * log. Building an event window fills the header fields and sets EventOffset to 0; later clicks
 * move the offset and rewrite the rows. Tests therefore fill the store before they build a window,
 * and set a particular starting offset after it.
 */
#include "instrument/commdl.h"
#include "midi/midi_mapper.h"
#include "midi/recording_backend.h"
#include "track/track_store.h"
#include "ui/colour_button.h"
#include "ui/fmain.h"
#include "ui/sub_window2.h"
#include "ui/subwindow1.h"

#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <ostream>

using namespace beluta;

namespace
{

// What TrName shows for a fresh TrackHeader. The string has length 4, so it is not equal to an
// empty one.
const QString FourNuls(4, QChar(u'\0'));

// Looks the cell up by object name, for example "TrKey(3)". A name that does not exist gives a
// null pointer that is dereferenced, so column and row must be valid.
QString Cell(QWidget& w, const char* column, int row)
{
    return w.findChild<QLineEdit*>(QStringLiteral("%1(%2)").arg(QLatin1String(column)).arg(row))
        ->text();
}

// Tries an edit box first and falls back to a label, so one helper reads both TmBs, which is
// editable, and TrName, which is not. The name must belong to one of the two.
QString Text(QWidget& w, const char* name)
{
    if (auto* box = w.findChild<QLineEdit*>(QLatin1String(name))) {
        return box->text();
    }
    return w.findChild<QLabel*>(QLatin1String(name))->text();
}

// Button 1 is the lower one and raises the offset; button 0 is the upper one and lowers it. The
// click handlers run inside click(), so callers can check the result at once without an event
// loop.
void Click(QWidget& w, int button, int times = 1)
{
    auto* b = w.findChild<QPushButton*>(QStringLiteral("Command1(%1)").arg(button));
    for (int i = 0; i < times; ++i) {
        b->click();
    }
}

// Skips hidden widgets, such as a combo box that a test builds but does not show. The names are
// sorted because Qt lists top-level widgets in no promised order.
QStringList TopLevelNames()
{
    QStringList names;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible()) {
            names << w->objectName();
        }
    }
    names.sort();
    return names;
}

// Returns null when no visible window of the type exists. A second one is recorded as a failure
// but does not stop the search, so the last match is returned.
template <typename Window> Window* OpenWindow()
{
    Window* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* window = qobject_cast<Window*>(w); window && window->isVisible()) {
            EXPECT_EQ(found, nullptr) << "more than one open";
            found = window;
        }
    }
    return found;
}

// Closing a window merely queues its deletion, and the tests run no event loop that would carry it
// out, so the queue is emptied by hand.
void FlushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Event n of the labelled store: its text and numbers name it, Length beyond 16 bits and Vel
// negative.
struct Cells {
    // The expected texts of one row. Default construction leaves all four empty, which is how a
    // blank row looks.
    QString et, key, len, vel;
};
// Event 5 gives "ev5", "5", "70005" and "-5". It has to match what resetTrackStore(true) writes
// into the records.
Cells LabelledCells(int n)
{
    return { QStringLiteral("ev%1").arg(n), QString::number(n), QString::number(70000 + n),
        QString::number(-n) };
}

// Gives each test a zeroed store and a fresh message log. Tests that need recognisable events call
// resetTrackStore(true) themselves before building a window.
class TrackStoreFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        commdl = CommonStore {};
        resetTrackStore(false);
        // The lambda holds its own shared pointer to the log, so backends can write to it without
        // reaching through the fixture.
        SetMidiMapper([log = log] { return std::make_unique<RecordingBackend>(log); });
    }
    void TearDown() override
    {
        // Windows opened through FMain have no parent that would delete them, so one left open
        // would be found by OpenWindow in the next test. topLevelWidgets returns a list of its
        // own, which the deletions do not change.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<SubWindow2*>(w) || qobject_cast<Subwindow1*>(w)) {
                delete w;
            }
        }
        // The mapper is withdrawn after the leftover windows have gone, so none of them outlives
        // it.
        SetMidiMapper({});
        resetTrackStore(false);
    }

    // Clears the whole store first, so nothing from an earlier labelling survives. With every
    // TrackStart at 0 there is no end mark, and a track's rows run on to the end of the table.
    static void resetTrackStore(bool labelled)
    {
        trackStore.TimeBase = 0;
        trackStore.TrackStart.fill(0);
        for (TrackHeader& header : trackStore.TrackHeaders) {
            header = TrackHeader {};
        }
        for (int n = 0; n < EventRecords; ++n) {
            TrackEvent& event = trackStore.TrackEvents[n];
            event = TrackEvent {};
            if (labelled) {
                event.EventText = QStringLiteral("ev%1").arg(n);
                // The test at the end of the table has 10000 as its last record, so both n and -n
                // fit into 16 bits; Length is the field that needs more.
                event.Key = static_cast<std::int16_t>(n);
                event.Length = 70000 + n;
                event.Vel = static_cast<std::int16_t>(-n);
            }
        }
        if (labelled) {
            for (int t = 0; t < TrackSlots; ++t) {
                // Padded to two digits, so slot 1 becomes "tr01" and a tag keeps the four
                // characters of the initial one.
                trackStore.TrackHeaders[t].Tag = QStringLiteral("tr%1").arg(t, 2, 10, QChar(u'0'));
            }
        }
    }

    // Rows 0 to shown - 1 show first + row, the rest are blank.
    void expectRows(QWidget& w, int first, int shown, bool labelled)
    {
        for (int i = 0; i < 16; ++i) {
            SCOPED_TRACE(testing::Message() << "row " << i);
            // With first 5 and shown 15, row 14 holds event 19 and row 15 is blank. An unlabelled
            // event still shows "0" in its three number cells, which tells it apart from a blank
            // row.
            const Cells want = i >= shown ? Cells {}
                : labelled                ? LabelledCells(first + i)
                                          : Cells { QString(), "0", "0", "0" };
            EXPECT_EQ(Cell(w, "TrEt", i), want.et);
            EXPECT_EQ(Cell(w, "TrKey", i), want.key);
            EXPECT_EQ(Cell(w, "TrLen", i), want.len);
            EXPECT_EQ(Cell(w, "TrVel", i), want.vel);
        }
    }

    // Created together with the fixture, so it exists before SetUp hands it to the mapper. Tests
    // read messages from it to see what was sent.
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
};

// Actions a case performs in order. The number paired with a step counts clicks for Lower and
// Upper and is ignored for the other three.
enum class Step { Lower, Upper, Type, ChangeStore, Reopen };

// One row of the table of cases: the store and combo text to begin with, the steps to run, and
// what the window must show afterwards.
struct EventWindowCase {
    const char* name;
    bool labelled;
    const char* combTr;
    // Pairs of slot and first event, laid over a TrackStart of zeroes. The start of the following
    // slot serves as the end mark of a track.
    std::vector<std::pair<int, std::int16_t>> starts;
    std::vector<std::pair<Step, int>> steps;
    std::int16_t offset;
    // When this is true, first and shown are not looked at.
    bool typedStays; // else rows first..first + shown - 1 show their events
    int first;
    int shown;
    const char* tmBs;
    QString trName;
};

// GoogleTest finds this overload by argument type and prints the case name in reports instead of
// the raw bytes of the struct.
void PrintTo(const EventWindowCase& c, std::ostream* out)
{
    *out << c.name;
}

class TrackEventWindowTest : public TrackStoreFixture,
                             public ::testing::WithParamInterface<EventWindowCase>
{
};

TEST_P(TrackEventWindowTest, ShowsTheSelectedTracksEventsOneEventPerClick)
{
    const EventWindowCase& c = GetParam();
    resetTrackStore(c.labelled);
    for (auto [slot, start] : c.starts) {
        trackStore.TrackStart[slot] = start;
    }
    QComboBox combTr;
    combTr.setEditable(true);
    combTr.setEditText(QString::fromUtf8(c.combTr));
    // A leftover value that no case expects, so the test fails if building the window does not set
    // the offset back to 0.
    commdl.EventOffset = 77;
    auto window = std::make_unique<SubWindow2>(&combTr);
    window->show();

    for (auto [step, times] : c.steps) {
        switch (step) {
        case Step::Lower:
            Click(*window, 1, times);
            break;
        case Step::Upper:
            Click(*window, 0, times);
            break;
        case Step::Type:
            // This reaches the 64 cells and TmBs, which are edit boxes, but not TrName, which is a
            // label. Typed text that remains later shows which boxes were not rewritten.
            for (auto* box : window->findChildren<QLineEdit*>()) {
                box->clear();
                QTest::keyClicks(box, QStringLiteral("typed"));
            }
            break;
        case Step::ChangeStore:
            trackStore.TimeBase = 480;
            trackStore.TrackHeaders[0].Tag = QStringLiteral("new!");
            break;
        case Step::Reopen:
            // The old window is destroyed first; assigning directly would build the new one while
            // the old one still existed.
            window.reset();
            window = std::make_unique<SubWindow2>(&combTr);
            window->show();
            break;
        }
    }

    EXPECT_EQ(commdl.EventOffset, c.offset);
    EXPECT_EQ(Text(*window, "TmBs"), QString::fromUtf8(c.tmBs));
    EXPECT_EQ(Text(*window, "TrName"), c.trName);
    if (c.typedStays) {
        for (const char* column : { "TrEt", "TrKey", "TrLen", "TrVel" }) {
            for (int i = 0; i < 16; ++i) {
                EXPECT_EQ(Cell(*window, column, i), "typed") << column << "(" << i << ")";
            }
        }
    } else {
        expectRows(*window, c.first, c.shown, c.labelled);
    }
}

using S = Step;
// Text "1" means slot 0, and the start of slot 1 is its end mark. With starts 0 and 20, five
// clicks put event 5 in row 0 and leave row 15, which would be event 20, blank. A mark of zero or
// below sets no limit, so start 100 and offset 50 fill the rows with events 150 to 165. Text that
// names no track falls back to slot 0; the 300 in slots 2 and 16 would show if another slot were
// used.
INSTANTIATE_TEST_SUITE_P(Cases, TrackEventWindowTest,
    ::testing::Values(EventWindowCase { "InitialStoreShowsZeroesAndTheNulTag", false, "1", {}, {},
                          0, false, 0, 16, "0", FourNuls },
        EventWindowCase { "UpperButtonAtOffsetZeroKeepsTypedText", true, "1", {},
            { { S::Type, 1 }, { S::Upper, 1 } }, 0, true, 0, 0, "typed", "tr00" },
        EventWindowCase { "LowerButtonRewritesEveryCellButNeitherHeaderField", true, "1", {},
            { { S::Type, 1 }, { S::ChangeStore, 1 }, { S::Lower, 1 } }, 1, false, 1, 16, "typed",
            "tr00" },
        EventWindowCase { "UpperButtonAfterLowerRewritesTheFirstEvents", true, "1", {},
            { { S::Lower, 1 }, { S::Type, 1 }, { S::Upper, 1 } }, 0, false, 0, 16, "typed",
            "tr00" },
        EventWindowCase { "EndMarkAfterFourClicksShowsEventsFourToNineteen", true, "1",
            { { 0, 0 }, { 1, 20 } }, { { S::Lower, 4 } }, 4, false, 4, 16, "0", "tr00" },
        EventWindowCase { "EndMarkAfterFiveClicksBlanksTheLastRow", true, "1",
            { { 0, 0 }, { 1, 20 } }, { { S::Lower, 5 } }, 5, false, 5, 15, "0", "tr00" },
        EventWindowCase { "EndMarkAfterTwentyClicksBlanksEveryRow", true, "1",
            { { 0, 0 }, { 1, 20 } }, { { S::Lower, 20 } }, 20, false, 20, 0, "0", "tr00" },
        EventWindowCase { "EndMarkUpperButtonComesBackOneEventPerClick", true, "1",
            { { 0, 0 }, { 1, 20 } }, { { S::Lower, 25 }, { S::Upper, 11 } }, 14, false, 14, 6, "0",
            "tr00" },
        EventWindowCase { "EndMarkZeroShowsAnEventInEveryRow", true, "1", { { 0, 100 }, { 1, 0 } },
            { { S::Lower, 50 } }, 50, false, 150, 16, "0", "tr00" },
        EventWindowCase { "NegativeEndMarkShowsAnEventInEveryRow", true, "1",
            { { 0, 100 }, { 1, -1 } }, { { S::Lower, 3 } }, 3, false, 103, 16, "0", "tr00" },
        EventWindowCase { "ReopeningResetsTheOffsetAndRewritesEverything", true, "1", {},
            { { S::Type, 1 }, { S::Lower, 3 }, { S::ChangeStore, 1 }, { S::Type, 1 },
                { S::Reopen, 1 } },
            0, false, 0, 16, "480", "new!" },
        EventWindowCase { "TextTwoSelectsTheSecondTrack", true, "2", { { 1, 30 }, { 2, 35 } }, {},
            0, false, 30, 5, "0", "tr01" },
        EventWindowCase { "TextThatIsNoNumberSelectsTrackZero", true, "abc",
            { { 0, 7 }, { 1, 0 }, { 2, 300 } }, { { S::Lower, 2 } }, 2, false, 9, 16, "0", "tr00" },
        EventWindowCase { "NumberNamingNoTrackSelectsTrackZero", true, "17",
            { { 0, 7 }, { 16, 300 } }, {}, 0, false, 7, 16, "0", "tr00" }));

TEST_F(TrackStoreFixture, LowerButtonPastTheEndOfTheTableBlanksRowsAndKeepsWorking)
{
    resetTrackStore(true);
    QComboBox combTr;
    combTr.setEditable(true);
    combTr.setEditText("1");
    SubWindow2 window(&combTr);

    // At offset 9985 the rows reach event 10000, the last record, so this is the last offset with
    // no blank row.
    Click(window, 1, 9985);
    expectRows(window, 9985, 16, true);
    Click(window, 1);
    expectRows(window, 9986, 15, true);
    Click(window, 1, 15);
    // The offset may run past the table: 9986 plus 15 is 10001, where no row has an event. Two
    // clicks back leave events 9999 and 10000 in view.
    EXPECT_EQ(commdl.EventOffset, 10001);
    expectRows(window, 10001, 0, true);
    Click(window, 0, 2);
    EXPECT_EQ(commdl.EventOffset, 9999);
    expectRows(window, 9999, 2, true);
}

TEST_F(TrackStoreFixture, OffsetStopsAtItsLargestValueAndComesBackDown)
{
    QComboBox combTr;
    combTr.setEditable(true);
    combTr.setEditText("1");
    SubWindow2 window(&combTr);
    // Set after construction, because building the window resets the offset. The first click
    // reaches 32767 and the other two must leave it there instead of wrapping to a negative
    // number.
    commdl.EventOffset = std::numeric_limits<std::int16_t>::max() - 1;

    Click(window, 1, 3);
    EXPECT_EQ(commdl.EventOffset, std::numeric_limits<std::int16_t>::max());
    expectRows(window, 0, 0, false);
    // One click is enough to come down, so the clicks made at the limit were not counted up
    // anywhere.
    Click(window, 0);
    EXPECT_EQ(commdl.EventOffset, std::numeric_limits<std::int16_t>::max() - 1);
}

TEST_F(TrackStoreFixture, TrackEventWindowHasItsLayoutAndTabOrder)
{
    QComboBox combTr;
    SubWindow2 window(&combTr);
    EXPECT_EQ(window.windowTitle(), "Form1");
    EXPECT_EQ(window.size(), QSize(375, 307));
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_FALSE(
        window.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(Text(window, "Label1"), QStringLiteral("ﾀｲﾑﾍﾞｰｽ"));

    // Where cells overlap, the later row and the column higher in the stacking order cover it.
    auto at = [&](int x, int y) { return window.childAt(x, y)->objectName(); };
    EXPECT_EQ(at(20, 40 + 17), "TrEt(1)") << "row 1 covers the bottom of row 0";
    EXPECT_EQ(at(128, 45), "TrKey(0)") << "TrKey over TrEt";
    EXPECT_EQ(at(184, 45), "TrLen(0)") << "TrLen over TrKey";
    EXPECT_EQ(at(240, 45), "TrLen(0)") << "TrLen over TrVel";
    EXPECT_EQ(at(296, 45), "Command1(0)");
    EXPECT_EQ(at(136, 5), "TmBs") << "TmBs over Label1";

    QStringList order;
    QWidget* w = window.findChild<QWidget*>("TrEt(0)");
    // The window is not shown, so this is the widget that will receive focus once it is.
    EXPECT_EQ(window.focusWidget(), w);
    // The 64 cells, two buttons and TmBs make 67 stops.
    for (int i = 0; i < 67; ++i) {
        order << w->objectName();
        w = w->nextInFocusChain();
        // Qt's focus chain is a ring that also contains the window itself and widgets that refuse
        // focus, such as the labels; neither is a tab stop.
        while (w->focusPolicy() == Qt::NoFocus || w == &window) {
            w = w->nextInFocusChain();
        }
    }
    QStringList want;
    for (int i = 0; i < 16; ++i) {
        want << QStringLiteral("TrEt(%1)").arg(i);
    }
    // The TrKey column is entered at its last row and then runs from row 0 to row 14, so a plain
    // loop over the rows would not match.
    want << "TrKey(15)";
    for (int i = 0; i < 15; ++i) {
        want << QStringLiteral("TrKey(%1)").arg(i);
    }
    for (const char* column : { "TrVel", "TrLen" }) {
        for (int i = 0; i < 16; ++i) {
            want << QStringLiteral("%1(%2)").arg(QLatin1String(column)).arg(i);
        }
    }
    want << "Command1(0)"
         << "Command1(1)"
         << "TmBs";
    EXPECT_EQ(order, want);
}

TEST_F(TrackStoreFixture, NulTagDrawsNothingVisible)
{
    QComboBox combTr;
    SubWindow2 window(&combTr);
    auto* trName = window.findChild<QLabel*>("TrName");
    ASSERT_EQ(trName->text(), FourNuls);
    const QImage image = trName->grab().toImage();
    // The corner pixel stands for the background, so any pixel of another colour counts as drawn.
    const QRgb back = image.pixel(0, 0);
    int marked = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            marked += image.pixel(x, y) != back;
        }
    }
    EXPECT_EQ(marked, 0);
    // A counter-check: the zero above would prove little if the label never painted anything. The
    // same label must give a different image for ordinary letters.
    trName->setText("ABCD");
    EXPECT_NE(trName->grab().toImage(), image) << "a visible tag does draw";
}

// Adds the main window, whose Command3 and Command4 open the channel window and the event window.
class WindowButtonsTest : public TrackStoreFixture
{
protected:
    // The callback that FMain requires does nothing here. The caller owns the window, while the
    // windows it opens have no parent and live on without it.
    std::unique_ptr<FMain> makeMain()
    {
        auto w = std::make_unique<FMain>([](const QString&, const QString&, const QString&) {});
        w->show();
        return w;
    }
    // Calls click() on the button directly, since Command3 and Command4 lie to the right of the
    // visible area where a mouse position could not reach them.
    static void press(FMain& w, const char* button)
    {
        w.findChild<ColourButton*>(QLatin1String(button))->click();
    }
};

TEST_F(WindowButtonsTest, CombTrIsAHiddenEditableComboWithTextOneAndAnEmptyList)
{
    auto w = makeMain();
    auto* combTr = w->findChild<QComboBox*>("CombTr");
    ASSERT_NE(combTr, nullptr);
    EXPECT_TRUE(combTr->isHidden());
    EXPECT_EQ(combTr->count(), 0);
    EXPECT_EQ(combTr->currentText(), "1");
    for (const char* name : { "Command3", "Command4" }) {
        auto* button = w->findChild<ColourButton*>(name);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->backColour(), 0x404040u);
        EXPECT_TRUE(button->text().isEmpty());
        EXPECT_GE(button->x(), w->width()) << name << " lies beyond the visible area";
    }
}

TEST_F(WindowButtonsTest, Command4ShowsOneTrackWindowUntilClosedThenBuildsItAfresh)
{
    auto w = makeMain();
    press(*w, "Command4");
    // QPointer turns null when the window is destroyed, which makes the deletion after close
    // visible to the test.
    QPointer<SubWindow2> first = OpenWindow<SubWindow2>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parentWidget(), nullptr);
    // Offset 1 and the typed cell mark this window. A second press that rebuilt or reloaded it
    // would wipe out one or both.
    Click(*first, 1);
    auto* trEt0 = first->findChild<QLineEdit*>("TrEt(0)");
    trEt0->setText("typed");

    press(*w, "Command4");
    EXPECT_EQ(OpenWindow<SubWindow2>(), first.data()) << "no second window";
    EXPECT_EQ(trEt0->text(), "typed") << "the load handler did not run again";
    EXPECT_EQ(commdl.EventOffset, 1);

    first->close();
    FlushDeletes();
    EXPECT_FALSE(first) << "closing destroys the window";
    EXPECT_EQ(commdl.EventOffset, 1) << "the offset outlives the window";

    press(*w, "Command4");
    auto* second = OpenWindow<SubWindow2>();
    ASSERT_NE(second, nullptr);
    // The new window resets the offset while it is built, although closing the old one had left it
    // at 1.
    EXPECT_EQ(commdl.EventOffset, 0);
    EXPECT_EQ(Cell(*second, "TrEt", 0), "");
    EXPECT_EQ(Text(*second, "TmBs"), "0");
}

TEST_F(WindowButtonsTest, Command3ShowsOneChannelWindowUntilClosedThenBuildsItAfresh)
{
    auto w = makeMain();
    press(*w, "Command3");
    QPointer<Subwindow1> first = OpenWindow<Subwindow1>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parentWidget(), nullptr);
    EXPECT_EQ(first->size(), QSize(312, 263));
    // The size marks the window here, as typed text does in the test for Command4: it must survive
    // a second press and be gone from a rebuilt window.
    first->resize(500, 400);

    press(*w, "Command3");
    EXPECT_EQ(OpenWindow<Subwindow1>(), first.data());
    EXPECT_EQ(first->size(), QSize(500, 400));

    first->close();
    FlushDeletes();
    EXPECT_FALSE(first);
    press(*w, "Command3");
    auto* second = OpenWindow<Subwindow1>();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->size(), QSize(312, 263));
    EXPECT_EQ(TopLevelNames(), (QStringList { "FMain", "Subwindow1" }));
}

TEST_F(WindowButtonsTest, FocusedWindowButtonOpensItsWindowWithSpaceOrEnterAndPlaysNothing)
{
    for (Qt::Key key : { Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter }) {
        SCOPED_TRACE(testing::Message() << "key " << key);
        // The log is shared by the three passes, so it is emptied before a new main window sends
        // its first program change.
        log->messages.clear();
        auto w = makeMain();
        w->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(w.get()));
        auto* button = w->findChild<ColourButton*>("Command4");
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(button->hasFocus());
        const bool space = key == Qt::Key_Space;
        for (QEvent::Type type : { QEvent::KeyPress, QEvent::KeyRelease }) {
            QKeyEvent event(type, key, Qt::NoModifier, space ? 65 : 36, 0, 0,
                space ? QStringLiteral(" ") : QStringLiteral("\r"));
            // The event goes to the native window and not to the button, so it passes through the
            // window's own key handling before it reaches the focused widget, as a real key would.
            QCoreApplication::sendEvent(w->windowHandle(), &event);
        }
        QPointer<SubWindow2> opened = OpenWindow<SubWindow2>();
        EXPECT_TRUE(opened);
        EXPECT_EQ(log->messages.size(), 1u) << "only the first program change, no note";
        // Without this the next pass would find two open event windows. Deleting null does
        // nothing, so a failed opening is harmless here.
        delete opened.data();
    }
}

TEST_F(WindowButtonsTest, TrackWindowKeepsTheLastTrackTextAfterTheMainWindowHasGone)
{
    resetTrackStore(true);
    trackStore.TrackStart[2] = 40;
    trackStore.TrackStart[3] = 50;
    auto w = makeMain();
    // The text must be set before the window is opened: "3" selects slot 2, which starts at 40 and
    // ends before 50.
    w->findChild<QComboBox*>("CombTr")->setEditText("3");
    press(*w, "Command4");
    auto* window = OpenWindow<SubWindow2>();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(Text(*window, "TrName"), "tr02");

    w->close();
    w.reset();
    // The combo box died with the main window, so the track has to come from what the window kept.
    // Offset 1 leaves events 41 to 49, nine rows.
    Click(*window, 1);
    expectRows(*window, 41, 9, true);
}

TEST_F(TrackStoreFixture, WideningTheChannelWindowWidensThePictureAndLeavesTheButtons)
{
    Subwindow1 window;
    window.show();
    auto* picture = window.findChild<QFrame*>("Picture1");
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->geometry(), QRect(0, 0, 312, 193));
    std::vector<QRect> buttons;
    for (int k = 0; k < 16; ++k) {
        auto* button = window.findChild<QPushButton*>(QStringLiteral("Command1(%1)").arg(k));
        EXPECT_EQ(button->text(), QString::number(k));
        EXPECT_EQ(button->font().family(), "Terminal");
        EXPECT_EQ(button->font().pointSizeF(), 6.0);
        buttons.push_back(button->geometry());
    }
    EXPECT_EQ(buttons[0], QRect(0, 200, 17, 25));
    EXPECT_EQ(buttons[15], QRect(240, 200, 17, 25));
    // Buttons are 17 wide but stand 16 apart, so column 16 belongs to both button 0 and button 1.
    EXPECT_EQ(window.childAt(16, 210)->objectName(), "Command1(1)") << "higher number on top";

    // The second width is narrower than the row of buttons, which ends at 257, so the test also
    // shows that shrinking does not push them together.
    for (int width : { 640, 200 }) {
        window.resize(width, 300);
        // The window system may apply a new size later, so the check is repeated until the width
        // arrives.
        QTRY_COMPARE(window.width(), width);
        EXPECT_EQ(picture->geometry(), QRect(0, 0, width, 193));
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(
                window.findChild<QPushButton*>(QStringLiteral("Command1(%1)").arg(k))->geometry(),
                buttons[k]);
        }
    }
}

TEST_F(TrackStoreFixture, ChannelWindowFocusRunsFromThePictureThroughTheButtons)
{
    Subwindow1 window;
    EXPECT_EQ(window.windowTitle(), "Form1");
    QWidget* w = window.findChild<QWidget*>("Picture1");
    EXPECT_EQ(window.focusWidget(), w);
    QStringList order;
    // The picture, sixteen buttons and the picture again make 18 stops, which shows that the chain
    // closes on itself.
    for (int i = 0; i < 18; ++i) {
        order << w->objectName();
        do {
            w = w->nextInFocusChain();
        } while (w->focusPolicy() == Qt::NoFocus || w == &window);
    }
    QStringList want { "Picture1" };
    for (int k = 0; k < 16; ++k) {
        want << QStringLiteral("Command1(%1)").arg(k);
    }
    want << "Picture1";
    EXPECT_EQ(order, want);
}

TEST_F(WindowButtonsTest, ClicksInTheChannelWindowChangeNothing)
{
    auto w = makeMain();
    press(*w, "Command4");
    press(*w, "Command3");
    auto* channels = OpenWindow<Subwindow1>();
    auto* events = OpenWindow<SubWindow2>();
    ASSERT_TRUE(channels && events);
    // Copied once both windows are open, so the messages sent while starting up are not taken for
    // a result of the clicks.
    const auto messages = log->messages;
    const QImage mainBefore = w->grab().toImage();
    const QImage eventsBefore = events->grab().toImage();
    const auto offset = commdl.EventOffset;

    std::vector<QWidget*> targets { channels->findChild<QWidget*>("Picture1") };
    for (int k = 0; k < 16; ++k) {
        targets.push_back(channels->findChild<QPushButton*>(QStringLiteral("Command1(%1)").arg(k)));
    }
    for (QWidget* target : targets) {
        for (auto button : { Qt::LeftButton, Qt::RightButton }) {
            // Point 8, 8 lies inside a button of 17 by 25 and away from the column it shares with
            // its neighbour.
            QTest::mouseClick(target, button, {}, QPoint(8, 8));
        }
    }
    QTest::keyClick(channels, Qt::Key_Space);

    EXPECT_EQ(log->messages, messages);
    EXPECT_EQ(commdl.EventOffset, offset);
    EXPECT_EQ(w->grab().toImage(), mainBefore);
    EXPECT_EQ(events->grab().toImage(), eventsBefore);
    EXPECT_EQ(channels->size(), QSize(312, 263));
    // Sorting is by character code, so the capital W of SubWindow2 puts it before Subwindow1.
    EXPECT_EQ(TopLevelNames(), (QStringList { "FMain", "SubWindow2", "Subwindow1" }));
}

} // namespace
