/*
 * Compares the main window with tables of what its layout should be: geometry, colours, texts and
 * fonts of the controls, then stacking, tab order, focus, pictures and the fonts that really
 * render. Each test suite builds one FMain against a recording MIDI backend and its tests share
 * it, so a test that changes the window has to put it back. Controls are found by object name
 * among the window's direct children. Expected positions are kept in twips and turned into pixels
 * just before the comparison, while the overlap and picture tests work in pixels from the start.
 */
#include "instrument/commdl.h"
#include "midi/midi_mapper.h"
#include "midi/recording_backend.h"
#include "ui/colour_button.h"
#include "ui/fmain.h"
#include "ui/line_widget.h"
#include "ui/opaque_label.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QFontInfo>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>

using namespace beluta;

// Readable failure messages for Qt's strings.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
// Stands at global scope with Qt's own types because gtest finds PrintTo by argument-dependent
// lookup, which would pass over an overload for these types in the unnamed namespace below.
void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << '{' << list.join(", ").toStdString() << '}';
}

namespace
{

// Picks the branch of ControlLayoutTest that casts the widget to its class and checks what is
// special to it.
enum class Kind { Label, Line, TextBox, Image, Button, ScrollBar, ComboBox };

// One control as the window layout gives it: geometry in twips, colours as back / text.
struct ControlCase {
    // The widget's object name, index in brackets included, as in "Label1(7)".
    QString name;
    Kind kind;
    QRect twips;
    // Must be set for every kind but Image and ScrollBar, since the test dereferences it without
    // asking.
    std::optional<Rgb> back;
    // Must be set for TextBox and ComboBox; a label without it has its text colour left unchecked.
    std::optional<Rgb> fore;
    QString text {}; // after start-up has written its texts
    QString family {}; // empty: the toolkit's default font
    bool hidden = false;
    bool border = false;
    bool centred = false;
};

void PrintTo(const ControlCase& c, std::ostream* out)
{
    *out << c.name.toStdString();
}

// At 96 pixels and 1440 twips to the inch, a pixel is 15 twips. Tempoc at 6600, 360 with size 495
// by 270 becomes 440, 24 with size 33 by 18. The division truncates, so a table value that is no
// multiple of 15 would silently lose its remainder.
QRect pixels(const QRect& twips)
{
    return { twips.x() / 15, twips.y() / 15, twips.width() / 15, twips.height() / 15 };
}

// These are the families the controls ask for, compared with font().family(). What the system
// renders in their place is FaceTest's concern.
const QString Mincho = QStringLiteral("ＭＳ Ｐ明朝");
const QString Gothic = QStringLiteral("ＭＳ Ｐゴシック");
const QString Terminal = QStringLiteral("Terminal");
// Red is in the high byte, the same order that rgb() below extracts from a QColor.
constexpr Rgb DarkRed = 0x800000;
constexpr Rgb Olive = 0xC0C000;
constexpr Rgb Green = 0x008000;
constexpr Rgb Grey = 0x404040;
constexpr Rgb Blue = 0x0000FF;

// Leaves border and centred false; allControls sets them afterwards by name.
ControlCase label(const char* name, int x, int y, int w, int h, Rgb back, std::optional<Rgb> fore,
    const QString& text, const QString& family = {})
{
    return { QString::fromLatin1(name), Kind::Label, QRect(x, y, w, h), back, fore, text, family };
}

// The added 15 twips also give the thin side its single pixel: Line1 runs from 6120 to 8040 at y
// 1080, which makes 1935 by 15 twips, or 129 by 1 pixels.
ControlCase line(const char* name, int x1, int y1, int x2, int y2)
{
    // Both end points are drawn, so a line covers one pixel more than its length.
    return { QString::fromLatin1(name), Kind::Line, QRect(x1, y1, x2 - x1 + 15, y2 - y1 + 15), Blue,
        std::nullopt, {}, {} };
}

// Builds the 36 keys from one row per pitch class, with a left edge for each of three octaves.
// Octaves lie 1680 twips, or 112 pixels, apart. White keys start at 3120 or 3360 but all end at
// 4215; black keys start at 3000 and end at 3855, so they cover just the upper part of their
// neighbours.
std::vector<ControlCase> keyCases()
{
    struct PitchClass {
        bool black;
        int top, height, left[3];
    };
    const PitchClass classes[12] = {
        { false, 3120, 1095, { 480, 2160, 3840 } },
        { true, 3000, 855, { 600, 2280, 3960 } },
        { false, 3360, 855, { 720, 2400, 4080 } },
        { true, 3000, 855, { 840, 2520, 4200 } },
        { false, 3120, 1095, { 960, 2640, 4320 } },
        { false, 3120, 1095, { 1200, 2880, 4560 } },
        { true, 3000, 855, { 1320, 3000, 4680 } },
        { false, 3360, 855, { 1440, 3120, 4800 } },
        { true, 3000, 855, { 1560, 3240, 4920 } },
        { false, 3360, 855, { 1680, 3360, 5040 } },
        { true, 3000, 855, { 1800, 3480, 5160 } },
        { false, 3120, 1095, { 1920, 3600, 5280 } },
    };
    std::vector<ControlCase> keys;
    for (int octave = 0; octave < 3; ++octave) {
        for (int pc = 0; pc < 12; ++pc) {
            const PitchClass& c = classes[pc];
            // Keys are numbered upwards in semitones: octave 1, pitch class 1 is Command1(13), at
            // 2280, 3000 twips or 152, 200 pixels.
            keys.push_back({ QStringLiteral("Command1(%1)").arg(octave * 12 + pc), Kind::Button,
                QRect(c.left[octave], c.top, 255, c.height), c.black ? 0x000000u : 0xFFFFFFu,
                std::nullopt, QString(), QString() });
        }
    }
    return keys;
}

std::vector<ControlCase> allControls()
{
    // Fields are filled by position, so the true after a family, or after an empty {} in its
    // place, is the hidden flag. Command5, CombTr and FName carry it.
    std::vector<ControlCase> cases = {
        { "Tempoc", Kind::TextBox, QRect(6600, 360, 495, 270), DarkRed, Olive, "Text1" },
        { "Octs", Kind::ScrollBar, QRect(4320, 2160, 1455, 135), {}, {}, {} },
        { "Prgchg", Kind::ScrollBar, QRect(4320, 1440, 1455, 135), {}, {}, {} },
        { "HScroll1", Kind::ScrollBar, QRect(960, 2640, 4215, 135), {}, {}, {} },
        { "Command5", Kind::Button, QRect(240, 2040, 1695, 285), Grey, {},
            QStringLiteral("えんそう中"), Gothic, true },
        { "CombTr", Kind::ComboBox, QRect(4320, 240, 495, 300), DarkRed, Olive, "1", {}, true },
        { "Command4", Kind::Button, QRect(8640, 120, 495, 180), Grey, {}, {} },
        { "Command3", Kind::Button, QRect(8160, 120, 495, 180), Grey, {}, {} },
        { "FName", Kind::TextBox, QRect(2400, 240, 1815, 270), DarkRed, Olive, "Text1", {}, true },
        { "Image1", Kind::Image, QRect(240, 120, 480, 480), {}, {}, {} },
        label("MData", 240, 1320, 3735, 375, DarkRed, Olive, "", Terminal),
        label("Label1(7)", 6120, 480, 615, 255, 0x000000, Green, QStringLiteral("テンポ"), Mincho),
        label("Mdat(0)", 6120, 1080, 255, 255, 0x8080FF, 0x000000, QStringLiteral("ド")),
        label("Label1(6)", 6960, 120, 615, 255, 0x000000, Green, "0", Mincho),
        label(
            "Label1(3)", 6120, 120, 855, 255, 0x000000, Green, QStringLiteral("作曲状況"), Mincho),
        label("Octv", 4320, 1920, 615, 255, DarkRed, Olive, " 5"),
        label(
            "Label1(2)", 4320, 1680, 855, 255, 0x000000, Green, QStringLiteral("音の高さ"), Mincho),
        label("PrgName", 4320, 1080, 1455, 375, DarkRed, Olive, " 0:Acoustic Grand Piano", Gothic),
        label("Label1(1)", 4320, 840, 855, 255, 0x000000, Green, QStringLiteral("楽器の種類"),
            Mincho),
        label("Label1(0)", 360, 2640, 855, 255, 0x000000, Green, "Volume", Mincho),
        label("Label3", 6000, 840, 255, 255, 0x000000, Green, QStringLiteral("♪")),
        label(
            "Label1(4)", 240, 1080, 3735, 255, 0x000000, Green, QStringLiteral("MML表示"), Mincho),
        line("Line2(0)", 6120, 960, 6120, 3840),
        line("Line2(1)", 6360, 1080, 6360, 3840),
        line("Line2(2)", 6600, 960, 6600, 3840),
        line("Line2(3)", 6840, 1080, 6840, 3840),
        line("Line2(4)", 7080, 960, 7080, 3840),
        line("Line2(5)", 7320, 1080, 7320, 3840),
        line("Line2(6)", 8040, 960, 8040, 3840),
        line("Line2(7)", 7560, 960, 7560, 3840),
        line("Line2(8)", 7800, 1080, 7800, 3840),
        line("Line1", 6120, 1080, 8040, 1080),
    };
    // Eight bars as wide as Line1, 360 twips or 24 pixels apart, the first at the same height as
    // that line.
    for (int k = 0; k <= 7; ++k) {
        cases.push_back({ QStringLiteral("Label2(%1)").arg(k), Kind::Label,
            QRect(6120, 1080 + 360 * k, 1935, 255), Grey, std::nullopt, QString(), QString() });
    }
    // Runs before the keys are appended. Both flags are compared for labels alone, so setting them
    // on another kind of control would check nothing.
    for (ControlCase& c : cases) {
        c.border
            = c.name == "MData" || c.name == "Octv" || c.name == "PrgName" || c.name == "Mdat(0)";
        c.centred = c.name == "Label1(4)" || c.name == "Mdat(0)";
    }
    for (ControlCase& key : keyCases()) {
        cases.push_back(key);
    }
    return cases;
}

// QColor::rgb() carries alpha in its top byte, 0xFF for an opaque colour; without the mask no such
// colour would equal an Rgb constant.
Rgb rgb(const QColor& colour)
{
    return colour.rgb() & 0xFFFFFFu;
}

// A window with start-up done against the recording backend, shared by every case.
class LayoutTest : public ::testing::Test
{
protected:
    // gtest calls this once for each suite, the derived fixtures' suites included. The shared
    // store is reset first, so values left by an earlier suite do not reach the new window, and
    // the backend factory is in place before the constructor runs.
    static void SetUpTestSuite()
    {
        commdl = CommonStore {};
        SetMidiMapper(
            [] { return std::make_unique<RecordingBackend>(std::make_shared<RecordingLog>()); });
        window = new FMain([](const QString&, const QString&) {});
    }
    // The window is deleted before the factory is withdrawn, so the factory stays set for the
    // window's whole life.
    static void TearDownTestSuite()
    {
        delete window;
        window = nullptr;
        SetMidiMapper({});
    }
    // Returns null when no direct child has that name or when it is not a T, so callers assert on
    // the result before using it. Widgets nested inside a control are not searched.
    template <typename T = QWidget> static T* control(const QString& name)
    {
        return window->findChild<T*>(name, Qt::FindDirectChildrenOnly);
    }
    // Static because gtest makes a new fixture object for each test, while the window has to last
    // for the whole suite.
    static FMain* window;
};
FMain* LayoutTest::window = nullptr;

class ControlLayoutTest : public LayoutTest, public ::testing::WithParamInterface<ControlCase>
{
};

// Checks what all controls share, then what the kind demands, then the font. A missing control or
// a wrong class ends the case at once, because the later checks would use a null pointer.
TEST_P(ControlLayoutTest, StandsWhereTheLayoutPutsItWithItsColoursTextAndFont)
{
    const ControlCase& c = GetParam();
    QWidget* w = control(c.name);
    ASSERT_NE(w, nullptr) << "no control named " << c.name.toStdString();
    EXPECT_EQ(w->geometry(), pixels(c.twips));
    // isHidden tells the control's own state; isVisible would be false for every control of a
    // window that is not itself shown.
    EXPECT_EQ(w->isHidden(), c.hidden);
    EXPECT_TRUE(w->isEnabled());

    switch (c.kind) {
    case Kind::Label: {
        auto* l = qobject_cast<OpaqueLabel*>(w);
        ASSERT_NE(l, nullptr) << "not an opaque label";
        EXPECT_EQ(l->text(), c.text);
        EXPECT_EQ(l->backColour(), *c.back);
        // The palette colour reaches the screen through auto-fill, so the label's own record of
        // its colour, the palette and the fill flag have to agree.
        EXPECT_EQ(rgb(l->palette().color(QPalette::Window)), *c.back);
        EXPECT_TRUE(l->autoFillBackground());
        if (c.fore) {
            EXPECT_EQ(rgb(l->palette().color(QPalette::WindowText)), *c.fore);
        }
        EXPECT_TRUE(l->wordWrap());
        // Masked to the horizontal part, which leaves vertical alignment free.
        EXPECT_EQ(l->alignment() & Qt::AlignHorizontal_Mask,
            c.centred ? Qt::AlignHCenter : Qt::AlignLeft);
        // Compares whether there is a frame at all; its style is not checked.
        EXPECT_EQ(l->frameShape() != QFrame::NoFrame, c.border);
        break;
    }
    case Kind::Line: {
        auto* l = qobject_cast<LineWidget*>(w);
        ASSERT_NE(l, nullptr) << "not a line";
        EXPECT_EQ(l->colour(), *c.back);
        // Lines are horizontal or vertical, one pixel thick.
        EXPECT_TRUE(w->width() == 1 || w->height() == 1);
        break;
    }
    case Kind::TextBox: {
        auto* t = qobject_cast<QLineEdit*>(w);
        ASSERT_NE(t, nullptr) << "not a text box";
        EXPECT_EQ(t->text(), c.text);
        // A line edit paints with Base and Text, where a label uses Window and WindowText.
        EXPECT_EQ(rgb(t->palette().color(QPalette::Base)), *c.back);
        EXPECT_EQ(rgb(t->palette().color(QPalette::Text)), *c.fore);
        break;
    }
    case Kind::ComboBox: {
        auto* b = qobject_cast<QComboBox*>(w);
        ASSERT_NE(b, nullptr) << "not a combo box";
        EXPECT_EQ(b->currentText(), c.text);
        // A text of "1" with no items in the list is possible because an editable combo box
        // reports the text of its edit field.
        EXPECT_EQ(b->count(), 0);
        EXPECT_EQ(rgb(b->palette().color(QPalette::Base)), *c.back);
        EXPECT_EQ(rgb(b->palette().color(QPalette::Text)), *c.fore);
        break;
    }
    case Kind::Button: {
        auto* b = qobject_cast<ColourButton*>(w);
        ASSERT_NE(b, nullptr) << "not a colour button";
        EXPECT_EQ(b->text(), c.text);
        EXPECT_EQ(b->backColour(), *c.back);
        break;
    }
    case Kind::ScrollBar: {
        auto* s = qobject_cast<QScrollBar*>(w);
        ASSERT_NE(s, nullptr) << "not a scroll bar";
        // Minimum and single step are the same for all three bars; the values that differ have a
        // test of their own below.
        EXPECT_EQ(s->orientation(), Qt::Horizontal);
        EXPECT_EQ(s->minimum(), 0);
        EXPECT_EQ(s->singleStep(), 1);
        break;
    }
    case Kind::Image: {
        auto* l = qobject_cast<QLabel*>(w);
        ASSERT_NE(l, nullptr);
        // Image comparison takes the pixel format into account, so both sides are brought to the
        // same one first.
        const QImage shown = l->pixmap().toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage icon = QImage(QStringLiteral(":/beluta/window-icon.png"))
                                .convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(shown.size(), QSize(32, 32));
        EXPECT_EQ(shown, icon) << "Image1 shows the window icon unscaled";
        EXPECT_FALSE(l->hasScaledContents());
        break;
    }
    }

    // Qt sets this attribute once a widget is given a font of its own. Comparing families instead
    // would let through a control that was explicitly given the default font.
    if (c.family.isEmpty()) {
        EXPECT_FALSE(w->testAttribute(Qt::WA_SetFont)) << "keeps the toolkit's default font";
    } else {
        EXPECT_EQ(w->font().family(), c.family);
        // At 96 pixels to the inch these are whole pixel sizes: 13.5 points make 18 pixels and
        // 8.25 points make 11.
        EXPECT_DOUBLE_EQ(w->font().pointSizeF(), c.family == Terminal ? 13.5 : 8.25);
        EXPECT_EQ(w->font().weight(), QFont::Normal);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryControl, ControlLayoutTest, ::testing::ValuesIn(allControls()),
    [](const ::testing::TestParamInfo<ControlCase>& info) {
        // gtest accepts letters, digits and underscores in a test name, so "Label1(7)" becomes
        // "Label1_7". The index has to survive, as names within a suite must be unique.
        QString name = info.param.name;
        name.replace('(', '_').remove(')');
        return name.toStdString();
    });

TEST_F(LayoutTest, ScrollBarsHaveTheirRangesValuesAndPageSteps)
{
    struct Bar {
        const char* name;
        int maximum, value, page;
    };
    // The octave bar's starting value 5 matches the " 5" expected in Octv, and the volume bar
    // starts at its maximum.
    for (const Bar& b : { Bar { "Octs", 7, 5, 1 }, Bar { "Prgchg", 255, 0, 10 },
             Bar { "HScroll1", 255, 255, 10 } }) {
        SCOPED_TRACE(b.name);
        auto* s = control<QScrollBar>(QString::fromLatin1(b.name));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->maximum(), b.maximum);
        EXPECT_EQ(s->value(), b.value);
        EXPECT_EQ(s->pageStep(), b.page);
    }
}

// Every control, from the top of the stacking order down.
QStringList stackingTopToBottom()
{
    QStringList names
        = { "Tempoc", "Octs", "Prgchg", "HScroll1", "Command5", "CombTr", "Command4", "Command3" };
    // Four groups, each from high to low: black keys of the upper two octaves, their white keys,
    // black keys of the lowest octave, its white keys. A black key therefore lies above both white
    // neighbours, and of two keys that share a column the higher one wins.
    for (int key : { 34, 32, 30, 27, 25, 22, 20, 18, 15, 13, 35, 33, 31, 29, 28, 26, 24, 23, 21, 19,
             17, 16, 14, 12, 10, 8, 6, 3, 1, 11, 9, 7, 5, 4, 2, 0 }) {
        names << QStringLiteral("Command1(%1)").arg(key);
    }
    // Lines come before the bars they cross: Line1 and Label2(0) share y 1080, so the line would
    // vanish if their order were swapped.
    names << QStringList { "FName", "Image1", "MData", "Label1(7)", "Line2(6)", "Line2(0)",
        "Line2(8)", "Line2(7)", "Mdat(0)", "Line2(5)", "Line2(4)", "Line2(3)", "Line2(2)",
        "Line2(1)", "Label2(7)", "Label2(6)", "Label2(5)", "Label2(4)", "Label2(3)", "Label2(2)",
        "Label2(1)", "Line1", "Label1(6)", "Label1(3)", "Octv", "Label1(2)", "PrgName", "Label1(1)",
        "Label1(0)", "Label2(0)", "Label3", "Label1(4)" };
    return names;
}

TEST_F(LayoutTest, ChildrenAreStackedInTheLayoutsOrder)
{
    // A widget's children are painted, and found by childAt, from the last to the first.
    QStringList topToBottom;
    const QObjectList children = window->children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        // Skips children that are plain objects, which have no place in the stacking order.
        if ((*it)->isWidgetType()) {
            topToBottom << (*it)->objectName();
        }
    }
    EXPECT_EQ(topToBottom, stackingTopToBottom());
}

// A point shared by two controls, the one that should receive it, and the one lying beneath.
struct Overlap {
    QPoint point; // in pixels
    const char* expected;
    const char* alsoUnder;
};

void PrintTo(const Overlap& o, std::ostream* out)
{
    *out << o.expected << " over " << o.alsoUnder << " at " << o.point.x() << "," << o.point.y();
}

class OverlapTest : public LayoutTest, public ::testing::WithParamInterface<Overlap>
{
};

// The lower control is asserted to contain the point first. Without that, a control that had moved
// away would let the case pass although nothing overlapped. For example, 41, 230 lies on
// Command1(1), which spans x 40 to 56, and on Command1(0), which spans 32 to 48.
TEST_P(OverlapTest, TheUpperControlGetsThePoint)
{
    const Overlap& o = GetParam();
    QWidget* lower = control(QString::fromLatin1(o.alsoUnder));
    ASSERT_NE(lower, nullptr);
    ASSERT_TRUE(lower->geometry().contains(o.point)) << "the point lies on both controls";
    QWidget* hit = window->childAt(o.point);
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->objectName().toStdString(), o.expected);
}

INSTANTIATE_TEST_SUITE_P(KeysAndBars, OverlapTest,
    ::testing::Values(
        // A black key over the white keys on either side of it.
        Overlap { { 41, 230 }, "Command1(1)", "Command1(0)" },
        Overlap { { 55, 230 }, "Command1(1)", "Command1(2)" },
        Overlap { { 153, 230 }, "Command1(13)", "Command1(12)" },
        Overlap { { 345, 230 }, "Command1(34)", "Command1(33)" },
        Overlap { { 358, 230 }, "Command1(34)", "Command1(35)" },
        // Neighbouring black keys share one column; the higher one lies on top.
        Overlap { { 56, 210 }, "Command1(3)", "Command1(1)" },
        Overlap { { 232, 210 }, "Command1(22)", "Command1(20)" },
        // White keys share one column where no black key covers it.
        Overlap { { 80, 270 }, "Command1(5)", "Command1(4)" },
        Overlap { { 144, 270 }, "Command1(12)", "Command1(11)" },
        // The scroll bars over the labels above them, and the velocity bar over "Volume".
        Overlap { { 70, 180 }, "HScroll1", "Label1(0)" }, Overlap { { 300, 144 }, "Octs", "Octv" },
        Overlap { { 300, 96 }, "Prgchg", "PrgName" },
        Overlap { { 100, 88 }, "MData", "Label1(4)" }));

TEST_F(LayoutTest, TabOrderRunsThroughTheKeysThenTheButtonsBarsAndTextBox)
{
    // The chain is a ring through the window; read it from the first control of the order.
    QWidget* first = control("FName");
    ASSERT_NE(first, nullptr);
    QStringList chain = { first->objectName() };
    // Hidden controls stay in the chain, which is why FName, CombTr and Command5 are expected here
    // although the Tab key passes them by.
    for (QWidget* w = first->nextInFocusChain(); w != first; w = w->nextInFocusChain()) {
        // Leaves out the window itself, widgets inside a control such as a combo box's edit field,
        // and whatever Tab cannot reach.
        if (w->parentWidget() == window && (w->focusPolicy() & Qt::TabFocus)) {
            chain << w->objectName();
        }
    }
    QStringList expected = { "FName" };
    for (int i = 0; i < 36; ++i) {
        expected << QStringLiteral("Command1(%1)").arg(i);
    }
    expected << QStringList { "Command3", "Command4", "CombTr", "Command5", "HScroll1", "Prgchg",
        "Octs", "Tempoc" };
    EXPECT_EQ(chain, expected);
}

TEST_F(LayoutTest, LabelsLinesAndTheImageNeverTakeTheFocus)
{
    for (QWidget* w : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // OpaqueLabel is a QLabel too, so the first cast covers the text labels as well as Image1.
        if (qobject_cast<QLabel*>(w) || qobject_cast<LineWidget*>(w)) {
            EXPECT_EQ(w->focusPolicy(), Qt::NoFocus) << w->objectName().toStdString();
        }
    }
}

TEST_F(LayoutTest, KeyButtonsAreTabStopsThatAMouseClickDoesNotFocus)
{
    for (int i = 0; i < 36; ++i) {
        QWidget* key = control(QStringLiteral("Command1(%1)").arg(i));
        ASSERT_NE(key, nullptr);
        // Equality matters: StrongFocus also contains the tab bit but would let a click take the
        // focus.
        EXPECT_EQ(key->focusPolicy(), Qt::TabFocus);
    }
}

TEST_F(LayoutTest, FocusStartsOnTheLowestKeyAndTabSkipsHiddenControls)
{
    // An application without an active window has no focus widget, so the window must be shown and
    // active before focus is asked for.
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    EXPECT_EQ(QApplication::focusWidget(), control("Command1(0)"));

    QStringList visited;
    // 43 steps are the 35 keys after the first, the six other visible stops, and two more that
    // show the order wrapping round to Command1(0) and on to Command1(1).
    for (int step = 0; step < 43; ++step) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QStringList expected;
    for (int i = 1; i < 36; ++i) {
        expected << QStringLiteral("Command1(%1)").arg(i);
    }
    expected << QStringList { "Command3", "Command4", "HScroll1", "Prgchg", "Octs", "Tempoc",
        "Command1(0)", "Command1(1)" };
    EXPECT_EQ(visited, expected);
    // The window is shared with the tests that follow, so it is hidden again.
    window->hide();
}

TEST_F(LayoutTest, WindowHasAFixedClientAreaNoMinimiseOrMaximiseAndTheIcon)
{
    // Equal minimum and maximum sizes are what keep the window from being resized.
    EXPECT_EQ(window->size(), QSize(402, 297));
    EXPECT_EQ(window->minimumSize(), QSize(402, 297));
    EXPECT_EQ(window->maximumSize(), QSize(402, 297));
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(rgb(window->palette().color(QPalette::Window)), 0x000000u);
    EXPECT_TRUE(window->windowIcon().availableSizes().contains(QSize(32, 32)));
}

// A file that cannot be opened gives empty bytes, which readPngHeader turns into a header of
// zeros, so the size checks fail in the ordinary way.
QByteArray resource(const char* path)
{
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An indexed PNG's header: width, height, bit depth and colour type 3 (palette), and the number
// of palette entries.
struct IndexedPng {
    int width = 0;
    int height = 0;
    int bitDepth = 0;
    int colourType = 0;
    int paletteEntries = 0;
};

// PNG stores numbers with the high byte first: 00 00 01 90 is 400. The casts keep bytes of 0x80
// and above from being sign-extended where char is signed. The caller ensures that four bytes are
// there.
int be32(const QByteArray& bytes, int at)
{
    return int(quint8(bytes[at]) << 24 | quint8(bytes[at + 1]) << 16 | quint8(bytes[at + 2]) << 8
        | quint8(bytes[at + 3]));
}

IndexedPng readPngHeader(const QByteArray& png)
{
    IndexedPng header;
    // 33 bytes are the 8 of the signature plus the 25 of the first chunk, so the fixed offsets
    // below stay within the data.
    if (!png.startsWith("\x89PNG\r\n\x1a\n") || png.size() < 33) {
        return header;
    }
    header.width = be32(png, 16);
    header.height = be32(png, 20);
    header.bitDepth = quint8(png[24]);
    header.colourType = quint8(png[25]);
    // Walks the chunks: length, type, data and checksum take 12 bytes plus the data. The first
    // chunk has 13 data bytes, so the walk goes from 8 to 33. The condition keeps length and type
    // readable.
    for (int at = 8; at + 8 <= png.size();) {
        const int length = be32(png, at);
        if (png.mid(at + 4, 4) == "PLTE") {
            // A palette entry is three bytes, so 48 bytes make 16 entries.
            header.paletteEntries = length / 3;
        }
        at += 12 + length;
    }
    return header;
}

TEST_F(LayoutTest, PicturesAreIndexedPngsOfAtMost256And16Colours)
{
    const IndexedPng background = readPngHeader(resource(":/beluta/background.png"));
    EXPECT_EQ(background.width, 400);
    EXPECT_EQ(background.height, 300);
    EXPECT_EQ(background.colourType, 3) << "indexed";
    EXPECT_EQ(background.bitDepth, 8);
    // With 16 colours or fewer, four bits a pixel would have been enough.
    EXPECT_GT(background.paletteEntries, 16);
    EXPECT_LE(background.paletteEntries, 256);

    const IndexedPng icon = readPngHeader(resource(":/beluta/window-icon.png"));
    EXPECT_EQ(icon.width, 32);
    EXPECT_EQ(icon.height, 32);
    EXPECT_EQ(icon.colourType, 3) << "indexed";
    EXPECT_EQ(icon.bitDepth, 4) << "16 colours";
    EXPECT_LE(icon.paletteEntries, 16);
    // The header checks decode no pixels; loading shows that Qt can read the pictures.
    for (const char* path : { ":/beluta/background.png", ":/beluta/window-icon.png" }) {
        EXPECT_FALSE(QImage(QString::fromLatin1(path)).isNull()) << path;
    }
}

// The pixels of a 32 x 32 picture whose transparency differs from the icon's tile with rounded
// corners: three, two and one pixels cut off the rows at each corner, the rest opaque.
QStringList PixelsOffTheRoundedTile(const QImage& picture)
{
    QStringList wrong;
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // Adds the distances to the nearest side and the nearest top or bottom edge. In row 0
            // columns 0 to 2 fall below 3, in row 1 columns 0 and 1, in row 2 column 0, and the
            // same is mirrored at the other corners. Partly transparent pixels count as wrong
            // everywhere.
            const bool corner = std::min(x, 31 - x) + std::min(y, 31 - y) < 3;
            if (qAlpha(argb.pixel(x, y)) != (corner ? 0 : 255)) {
                wrong
                    << QStringLiteral("%1,%2 alpha %3").arg(x).arg(y).arg(qAlpha(argb.pixel(x, y)));
            }
        }
    }
    return wrong;
}

TEST_F(LayoutTest, IconImage1AndTheMenuIconAreTransparentInTheTilesRoundedCorners)
{
    const QImage icon(QStringLiteral(":/beluta/window-icon.png"));
    ASSERT_EQ(icon.size(), QSize(32, 32));
    EXPECT_EQ(PixelsOffTheRoundedTile(icon), QStringList {}) << "the window icon's picture";
    EXPECT_EQ(
        PixelsOffTheRoundedTile(window->windowIcon().pixmap(32, 32).toImage()), QStringList {})
        << "the window's icon";
    const QImage shown = control<QLabel>(QStringLiteral("Image1"))->pixmap().toImage();
    EXPECT_EQ(PixelsOffTheRoundedTile(shown), QStringList {}) << "Image1";
    // Read from the resources directory on disk, whereas the window icon comes from the resources
    // built into the program.
    const QImage menu(QStringLiteral(RESOURCES_DIR "/icons/beluta-32.png"));
    ASSERT_FALSE(menu.isNull());
    EXPECT_EQ(
        menu.convertToFormat(QImage::Format_ARGB32), icon.convertToFormat(QImage::Format_ARGB32))
        << "the 32-pixel menu icon is the window icon";
    for (int size : { 48, 64, 128, 256 }) {
        const QImage large(QStringLiteral(RESOURCES_DIR "/icons/beluta-%1.png").arg(size));
        // Also catches a picture that did not load, whose size is 0 by 0.
        ASSERT_EQ(large.size(), QSize(size, size));
        EXPECT_EQ(qAlpha(large.pixel(0, 0)), 0) << size << ": a corner";
        EXPECT_EQ(qAlpha(large.pixel(size / 2, size / 2)), 255) << size << ": the middle";
    }
}

TEST_F(LayoutTest, BackgroundPictureIsDrawnAtItsOwnSizeAtTheTopLeft)
{
    const QImage picture
        = QImage(QStringLiteral(":/beluta/background.png")).convertToFormat(QImage::Format_RGB32);
    // grab renders the window with its children even while it is not shown. The picture is 300
    // pixels high and the window 297, so its last three rows are cut off.
    const QImage shown = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), QSize(402, 297));
    // The staff above the controls: no control covers x 56 to 280, y 0 to 55.
    const QRect open(56, 0, 225, 56);
    // FName lies inside this area, at x 160 to 280 and y 16 to 33, but is hidden and so not
    // painted; showing it would make this count rise.
    int differing = 0;
    for (int y = open.top(); y <= open.bottom(); ++y) {
        for (int x = open.left(); x <= open.right(); ++x) {
            differing += shown.pixel(x, y) != picture.pixel(x, y);
        }
    }
    EXPECT_EQ(differing, 0);
    // The two columns right of the picture show the window's own black.
    ASSERT_NE(picture.pixel(399, 10) & 0xFFFFFF, 0u)
        << "the picture is not black at its right edge";
    // Column 399 is the last of the 400-pixel picture, so a stretched or shifted picture would
    // upset these three columns.
    EXPECT_EQ(shown.pixel(399, 10), picture.pixel(399, 10));
    EXPECT_EQ(shown.pixel(400, 10) & 0xFFFFFF, 0u);
    EXPECT_EQ(shown.pixel(401, 10) & 0xFFFFFF, 0u);
}

TEST_F(LayoutTest, OfTheNoteLabelOnlyItsBlackBackgroundShowsInTheWindow)
{
    const QImage shown = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Keeps the reads of columns 400 and 401 inside the image.
    ASSERT_EQ(shown.width(), 402);
    // Label3 stands at 400, 56 and is 17 pixels square; its first two columns are inside.
    for (int y = 56; y < 56 + 17; ++y) {
        for (int x = 400; x < 402; ++x) {
            EXPECT_EQ(shown.pixel(x, y) & 0xFFFFFF, 0u) << "at " << x << "," << y;
        }
    }
}

struct FaceCase {
    const char* control;
    const char* substitute;
    bool fixedPitch;
};

void PrintTo(const FaceCase& f, std::ostream* out)
{
    *out << f.control;
}

class FaceTest : public LayoutTest, public ::testing::WithParamInterface<FaceCase>
{
};

TEST_P(FaceTest, RequestedFamilyRendersWithTheDebianSubstitute)
{
    QWidget* w = control(QString::fromLatin1(GetParam().control));
    ASSERT_NE(w, nullptr);
    // font() holds the family that was asked for; QFontInfo describes the font that was actually
    // matched. The result depends on the installed fonts, so this test needs the substitutes named
    // below.
    const QFontInfo info(w->font());
    EXPECT_EQ(info.family().toStdString(), GetParam().substitute);
    EXPECT_EQ(info.fixedPitch(), GetParam().fixedPitch);
    // Points become pixels at 96 to the inch: 8.25 gives 11 and 13.5 gives 18.
    EXPECT_EQ(info.pixelSize(), qRound(w->font().pointSizeF() * 96 / 72));
}

INSTANTIATE_TEST_SUITE_P(JapaneseAndTerminal, FaceTest,
    ::testing::Values(FaceCase { "Label1(2)", "IPAPMincho", false },
        FaceCase { "PrgName", "IPAPGothic", false },
        FaceCase { "MData", "DejaVu Sans Mono", true }));

TEST_F(LayoutTest, BannerShowsFifteenNoteNamesOnOneLine)
{
    auto* banner = qobject_cast<QLabel*>(control(QStringLiteral("MData")));
    ASSERT_NE(banner, nullptr);
    // Each name takes two characters, with a space in place of a missing sharp. The last one is a
    // D, so its trailing space is trimmed before measuring.
    const QString fifteen = QStringLiteral("C C#D D#E F F#G G#A A#B C C#D ");
    const QFontMetrics metrics(banner->font());
    // contentsRect leaves out the frame, so this is the width that text can really use. The label
    // wraps words, and a wider text would spill onto a second line.
    EXPECT_LE(metrics.horizontalAdvance(fifteen.trimmed()), banner->contentsRect().width());
    EXPECT_LE(metrics.horizontalAdvance(QStringLiteral("C#C#C#C#C#C#C#C#C#C#C#C#C#C#C#")),
        banner->contentsRect().width());
}

} // namespace
