/*
 * Builds the panel's text boxes, captions, grid lines and pictures, mostly from tables, then fixes
 * the stacking and Tab order of the window's controls. The stacking table refers to controls by
 * object name, so a renamed control drops out of it without an error. Both order methods work on
 * finished controls, so they must run after the builders. paintEvent draws the background picture
 * that buildPanel stored.
 */
#include "fmain.h"

#include "colour_button.h"
#include "fonts.h"
#include "line_widget.h"
#include "opaque_label.h"
#include "twips.h"
#include "window_pictures.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QIcon>
#include <QLineEdit>
#include <QPainter>
#include <QScrollBar>
#include <array>
#include <optional>
#include <vector>

namespace beluta
{

namespace
{

constexpr Rgb PanelBack = 0x000000;
constexpr Rgb PanelText = 0x008000;
constexpr Rgb GridRow = ColourDarkGrey;
constexpr Rgb GridLine = 0x0000FF;
constexpr Rgb BoxBack = ColourMaroon;
constexpr Rgb BoxText = ColourOlive;
constexpr qreal CaptionPoints = 8.25;
constexpr qreal BannerPoints = 13.5;

// One row of PanelLabels, with position and size in twips. A row without fore takes the
// application's text colour, a row without mincho keeps the label's default font, and centred
// affects the horizontal direction only.
struct LabelLayout {
    const char* name;
    int left, top, width, height;
    Rgb back;
    std::optional<Rgb> fore;
    const char* text;
    bool mincho;
    bool centred;
};

// The captions of the panel and of the sound controls; none of them changes after creation.
constexpr auto PanelLabels = std::to_array<LabelLayout>({
    { "Label1(0)", 360, 2640, 855, 255, PanelBack, PanelText, "Volume", true, false },
    { "Label1(1)", 4320, 840, 855, 255, PanelBack, PanelText, "楽器の種類", true, false },
    { "Label1(2)", 4320, 1680, 855, 255, PanelBack, PanelText, "音の高さ", true, false },
    { "Label1(3)", 6120, 120, 855, 255, PanelBack, PanelText, "作曲状況", true, false },
    { "Label1(4)", 240, 1080, 3735, 255, PanelBack, PanelText, "MML表示", true, true },
    { "Label1(6)", 6960, 120, 615, 255, PanelBack, PanelText, "0", true, false },
    { "Label1(7)", 6120, 480, 615, 255, PanelBack, PanelText, "テンポ", true, false },
    { "Label2(0)", 6120, 1080, 1935, 255, GridRow, std::nullopt, "", false, false },
    { "Label2(1)", 6120, 1440, 1935, 255, GridRow, std::nullopt, "", false, false },
    { "Label2(2)", 6120, 1800, 1935, 255, GridRow, std::nullopt, "", false, false },
    { "Label2(3)", 6120, 2160, 1935, 255, GridRow, std::nullopt, "", false, false },
    { "Label2(4)", 6120, 2520, 1935, 255, GridRow, std::nullopt, "", false, false },
    { "Label2(5)", 6120, 2880, 1935, 255, GridRow, std::nullopt, "", false, false },
    { "Label2(6)", 6120, 3240, 1935, 255, GridRow, std::nullopt, "", false, false },
    { "Label2(7)", 6120, 3600, 1935, 255, GridRow, std::nullopt, "", false, false },
});

struct LineLayout {
    const char* name;
    int x1, y1, x2, y2;
};

constexpr auto PanelLines = std::to_array<LineLayout>({
    { "Line2(0)", 6120, 960, 6120, 3840 },
    { "Line2(1)", 6360, 1080, 6360, 3840 },
    { "Line2(2)", 6600, 960, 6600, 3840 },
    { "Line2(3)", 6840, 1080, 6840, 3840 },
    { "Line2(4)", 7080, 960, 7080, 3840 },
    { "Line2(5)", 7320, 1080, 7320, 3840 },
    { "Line2(6)", 8040, 960, 8040, 3840 },
    { "Line2(7)", 7560, 960, 7560, 3840 },
    { "Line2(8)", 7800, 1080, 7800, 3840 },
    { "Line1", 6120, 1080, 8040, 1080 },
});

// Key buttons from the top of the stacking order down: every black key lies above the white keys
// it overlaps.
constexpr std::array<int, KeyCount> KeyStacking = {
    34, 32, 30, 27, 25, 22, 20, 18, 15, 13, //
    35, 33, 31, 29, 28, 26, 24, 23, 21, 19, 17, 16, 14, 12, //
    10, 8, 6, 3, 1, //
    11, 9, 7, 5, 4, 2, 0, //
};

// The other controls from the top of the stacking order down; nullptr marks the key buttons' place.
constexpr auto ControlStacking = std::to_array<const char*>({ "Tempoc", "Octs", "Prgchg",
    "HScroll1", "Command5", "CombTr", "Command4", "Command3", nullptr, "FName", "Image1", "MData",
    "Label1(7)", "Line2(6)", "Line2(0)", "Line2(8)", "Line2(7)", "Mdat(0)", "Line2(5)", "Line2(4)",
    "Line2(3)", "Line2(2)", "Line2(1)", "Label2(7)", "Label2(6)", "Label2(5)", "Label2(4)",
    "Label2(3)", "Label2(2)", "Label2(1)", "Line1", "Label1(6)", "Label1(3)", "Octv", "Label1(2)",
    "PrgName", "Label1(1)", "Label1(0)", "Label2(0)", "Label3", "Label1(4)" });

// Must give the same names as buildKeyboard, or the stacking lookup misses the keys.
QString keyName(int index)
{
    return QStringLiteral("Command1(%1)").arg(index);
}

QLineEdit* makeTextBox(const char* name, const QRect& geometry, QWidget* parent)
{
    auto* box = new QLineEdit(QStringLiteral("Text1"), parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(geometry);
    QPalette pal = box->palette();
    pal.setColor(QPalette::Base, QColor::fromRgb(BoxBack));
    pal.setColor(QPalette::Text, QColor::fromRgb(BoxText));
    box->setPalette(pal);
    return box;
}

} // namespace

// Needs mData_, prgName_ and command5_ to exist, as it sets their fonts at the end, and the
// window's fixed size, from which Label3's indent is computed.
void FMain::buildPanel(const WindowPictures& pictures)
{
    picture_ = QPixmap::fromImage(pictures.background);
    const QIcon icon(QPixmap::fromImage(pictures.icon));
    setWindowIcon(icon);

    makeTextBox("Tempoc", TwipsRect(6600, 360, 495, 270), this);
    // Hidden explicitly, so showing the window leaves it out and applyFocusOrder passes it over
    // for the first focus.
    makeTextBox("FName", TwipsRect(2400, 240, 1815, 270), this)->hide();

    auto* image1 = new QLabel(this);
    image1->setObjectName(QStringLiteral("Image1"));
    image1->setGeometry(TwipsRect(240, 120, 480, 480));
    image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // At 15 twips to the pixel the label's 480 are 32 pixels, the size asked for here. QIcon does
    // not enlarge a picture, so a smaller one sits at the top left.
    image1->setPixmap(icon.pixmap(QSize(32, 32)));

    const QFont mincho = NamedFont(MinchoFamily, CaptionPoints);
    // Read from the application's palette, because the constructor gives this window a text colour
    // of its own. The mask drops the alpha byte: 0xFF000000 becomes 0x000000.
    const Rgb defaultText = QGuiApplication::palette().color(QPalette::WindowText).rgb() & 0xFFFFFF;
    for (const LabelLayout& l : PanelLabels) {
        auto* label = new OpaqueLabel(
            QString::fromUtf8(l.text), l.back, l.fore.value_or(defaultText), false, this);
        label->setObjectName(QString::fromLatin1(l.name));
        label->setGeometry(TwipsRect(l.left, l.top, l.width, l.height));
        if (l.mincho) {
            label->setFont(mincho);
        }
        if (l.centred) {
            label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        }
    }

    auto* label3 = new OpaqueLabel(QStringLiteral("♪"), PanelBack, PanelText, false, this);
    label3->setObjectName(QStringLiteral("Label3"));
    label3->setGeometry(TwipsRect(6000, 840, 255, 255));
    // Only a strip along its left edge lies inside the window, and that shows its background
    // alone: the note starts beyond the strip.
    label3->setIndent(width() - label3->x());

    for (const LineLayout& l : PanelLines) {
        auto* line = new LineWidget(l.x1, l.y1, l.x2, l.y2, GridLine, this);
        line->setObjectName(QString::fromLatin1(l.name));
    }

    mData_->setFont(NamedFont(TerminalFamily, BannerPoints));
    prgName_->setFont(NamedFont(GothicFamily, CaptionPoints));
    command5_->setFont(NamedFont(GothicFamily, CaptionPoints));
}

// Gathers the controls from top to bottom and raises them in reverse, so Tempoc is raised last and
// ends on top. A name without a matching direct child is skipped, and a child that is not listed
// stays below the listed ones. The keys go in as one block between Command3 and FName, in the same
// order that buildKeyboard gave them.
void FMain::applyStackingOrder()
{
    std::vector<QWidget*> topToBottom;
    const auto add = [&](const QString& name) {
        if (auto* w = findChild<QWidget*>(name, Qt::FindDirectChildrenOnly)) {
            topToBottom.push_back(w);
        }
    };
    for (const char* name : ControlStacking) {
        if (name == nullptr) {
            for (int key : KeyStacking) {
                add(keyName(key));
            }
        } else {
            add(QString::fromLatin1(name));
        }
    }
    for (auto it = topToBottom.rbegin(); it != topToBottom.rend(); ++it) {
        (*it)->raise();
    }
}

// Collects the controls in Tab order and gives each its focus policy on the way, replacing any set
// when it was built. A null entry is skipped and its neighbours are linked directly.
void FMain::applyFocusOrder()
{
    std::vector<QWidget*> order;
    const auto add = [&](QWidget* w, Qt::FocusPolicy policy) {
        if (w) {
            w->setFocusPolicy(policy);
            order.push_back(w);
        }
    };
    add(findChild<QLineEdit*>(QStringLiteral("FName")), Qt::StrongFocus);
    // The keys are Tab stops so that the keyboard alone reaches the buttons after them; a mouse
    // press on a key plays it without taking the focus from where it was.
    for (ColourButton* key : command1_) {
        add(key, Qt::TabFocus);
    }
    for (QWidget* w : std::initializer_list<QWidget*> { command3_, command4_, combTr_, command5_,
             hScroll1_, prgchg_, octs_, findChild<QLineEdit*>(QStringLiteral("Tempoc")) }) {
        add(w, Qt::StrongFocus);
    }
    // Each call places the second widget right after the first, so the pairs must run front to
    // back: for a, b and c the calls are (a, b), then (b, c). Linking a later pair first could
    // break the chain.
    for (std::size_t i = 1; i < order.size(); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
    for (QWidget* w : order) {
        // The window is not shown yet, so isVisible would be false for every control, while
        // isHidden picks out those hidden on their own account. FName is one of these, so the
        // first key gets the focus.
        if (!w->isHidden()) {
            w->setFocus(Qt::OtherFocusReason);
            break;
        }
    }
}

void FMain::paintEvent(QPaintEvent*)
{
    // Qt has already filled the window with its palette colour, so whatever the picture leaves
    // uncovered keeps that colour.
    QPainter(this).drawPixmap(0, clientTop_, picture_);
}

} // namespace beluta
