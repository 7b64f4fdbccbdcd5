/*
 * Shows sixteen events of one track in four columns of text boxes. Construction creates the
 * controls, settles their overlap and tab order, adds a title bar where needed and then loads. The
 * track number comes from the text of a combo box outside this window, the events from the shared
 * trackStore, and commdl.EventOffset, also shared, decides which events the rows show. Data flows
 * only from the store to the boxes; typed text is never read back.
 */
#include "sub_window2.h"

#include "instrument/commdl.h"
#include "instrument/number_text.h"
#include "title_bar.h"
#include "track/event_rows.h"
#include "track/track_store.h"
#include "twips.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <vector>

namespace beluta
{

namespace
{

// In twips. A box is 30 twips taller than the pitch, so neighbours overlap: row 0 spans 600 to 870
// and row 1 starts at 840.
constexpr int RowTop = 600;
constexpr int RowPitch = 240;
constexpr int RowHeight = 270;

QString GroupName(const char* group, int index)
{
    return QStringLiteral("%1(%2)").arg(QLatin1String(group)).arg(index);
}

// An opaque, left-aligned label without a border, in the default colours.
void MakeOpaque(QLabel* label)
{
    label->setAutoFillBackground(true);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setMargin(0);
    label->setIndent(0);
}

// Keeps its text exactly as set but draws no NUL characters, which fonts would show as boxes.
class TagLabel : public QLabel
{
public:
    using QLabel::QLabel;

protected:
    // The background is already filled by autoFillBackground, so only the text is drawn here. The
    // NULs leave a copy, and text() still returns them. QLabel's own word wrap doesn't reach
    // drawText(), hence the explicit flag.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        QString visible = text();
        visible.remove(QChar(u'\0'));
        painter.drawText(contentsRect(), int(alignment()) | Qt::TextWordWrap, visible);
    }
};

QLineEdit* MakeTextBox(QWidget* parent, const QString& name, QRect geometry, const QString& text)
{
    auto* box = new QLineEdit(text, parent);
    box->setObjectName(name);
    box->setGeometry(geometry);
    return box;
}

} // namespace

SubWindow2::SubWindow2(QComboBox* combTr, QWidget* parent)
    : QWidget(parent,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
            | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
    , combTr_(combTr)
{
    setObjectName(QStringLiteral("SubWindow2"));
    setWindowTitle(QStringLiteral("Form1"));
    setFixedSize(TwipsSize(5625, 4605));
    if (combTr) {
        lastCombTrText_ = combTr->currentText();
        connect(combTr, &QComboBox::editTextChanged, this,
            [this](const QString& text) { lastCombTrText_ = text; });
        connect(combTr, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { lastCombTrText_ = text; });
    }

    buildControls();
    applyStackingOrder();
    applyFocusOrder();
    // Must follow buildControls(), because it moves the controls that exist at that moment, and
    // come before the window is shown, because changing window flags hides a visible one.
    AddTitleBarWhereNeeded(*this);
    Form_Load();
}

SubWindow2::~SubWindow2() = default;

void SubWindow2::buildControls()
{
    trName_ = new TagLabel(QStringLiteral("nothing"), this);
    trName_->setObjectName(QStringLiteral("TrName"));
    trName_->setGeometry(TwipsRect(240, 0, 735, 255));
    MakeOpaque(trName_);

    label1_ = new QLabel(QStringLiteral("ﾀｲﾑﾍﾞｰｽ"), this);
    label1_->setObjectName(QStringLiteral("Label1"));
    label1_->setGeometry(TwipsRect(1320, 0, 735, 255));
    MakeOpaque(label1_);

    for (int i = 0; i < EventRowCount; ++i) {
        const int top = RowTop + RowPitch * i;
        trEt_[i]
            = MakeTextBox(this, GroupName("TrEt", i), TwipsRect(240, top, 1695, RowHeight), {});
        trKey_[i]
            = MakeTextBox(this, GroupName("TrKey", i), TwipsRect(1920, top, 855, RowHeight), {});
        trLen_[i]
            = MakeTextBox(this, GroupName("TrLen", i), TwipsRect(2760, top, 855, RowHeight), {});
        trVel_[i]
            = MakeTextBox(this, GroupName("TrVel", i), TwipsRect(3600, top, 855, RowHeight), {});
    }

    // Level with the first and last rows: 600 + 240 * 15 = 4200.
    const std::array<int, 2> buttonTops = { 600, 4200 };
    for (int k = 0; k < 2; ++k) {
        command1_[k] = new QPushButton(this);
        command1_[k]->setObjectName(GroupName("Command1", k));
        command1_[k]->setGeometry(TwipsRect(4440, buttonTops[k], 255, 255));
        connect(command1_[k], &QPushButton::clicked, this,
            [this, k] { Command1_Click(static_cast<std::int16_t>(k)); });
    }

    tmBs_ = MakeTextBox(
        this, QStringLiteral("TmBs"), TwipsRect(2040, 0, 975, 270), QStringLiteral("Text1"));
}

// Decides whose edge shows where controls overlap. The columns share 15 twips, for example TrEt
// ends at 240 + 1695 = 1935 while TrKey starts at 1920, and there TrKey wins. Within a column the
// lower row lies on top.
void SubWindow2::applyStackingOrder()
{
    // From the top down; raising from the bottom up leaves the first on top.
    std::vector<QWidget*> fromTop { tmBs_, command1_[1], command1_[0] };
    for (const auto* column : { &trLen_, &trVel_, &trKey_, &trEt_ }) {
        for (int i = EventRowCount - 1; i >= 0; --i) {
            fromTop.push_back((*column)[i]);
        }
    }
    fromTop.push_back(label1_);
    fromTop.push_back(trName_);
    for (auto it = fromTop.rbegin(); it != fromTop.rend(); ++it) {
        (*it)->raise();
    }
}

// Tab runs through TrEt, then TrKey starting from its last row (15, 0, 1 … 14), then TrVel before
// TrLen although TrLen stands to its left, and ends with the buttons and TmBs.
void SubWindow2::applyFocusOrder()
{
    std::vector<QWidget*> order;
    for (QLineEdit* box : trEt_) {
        order.push_back(box);
    }
    order.push_back(trKey_[EventRowCount - 1]);
    for (int i = 0; i < EventRowCount - 1; ++i) {
        order.push_back(trKey_[i]);
    }
    for (QLineEdit* box : trVel_) {
        order.push_back(box);
    }
    for (QLineEdit* box : trLen_) {
        order.push_back(box);
    }
    order.push_back(command1_[0]);
    order.push_back(command1_[1]);
    order.push_back(tmBs_);
    for (std::size_t i = 1; i < order.size(); ++i) {
        setTabOrder(order[i - 1], order[i]);
    }
    order.front()->setFocus();
}

// While the combo box lives, its present text counts. Once it is destroyed the QPointer reads null
// and the text saved last is used, so this window can outlast the main one.
std::int16_t SubWindow2::selectedTrack()
{
    if (combTr_) {
        lastCombTrText_ = combTr_->currentText();
    }
    return SelectedTrack(lastCombTrText_);
}

// Rows without an event are blanked, or they would keep the text of the previous offset or track.
// Anything typed into the boxes is overwritten.
void SubWindow2::FillEventRows(std::int16_t track)
{
    for (int i = 0; i < EventRowCount; ++i) {
        if (const auto n = RowEventIndex(trackStore, track, commdl.EventOffset, i)) {
            const TrackEvent& event = trackStore.TrackEvents[*n];
            trEt_[i]->setText(event.EventText);
            trKey_[i]->setText(PlainNumberText(event.Key));
            trLen_[i]->setText(PlainNumberText(event.Length));
            trVel_[i]->setText(PlainNumberText(event.Vel));
        } else {
            trEt_[i]->setText({});
            trKey_[i]->setText({});
            trLen_[i]->setText({});
            trVel_[i]->setText({});
        }
    }
}

// The offset goes back to 0 before the rows are filled, since FillEventRows() reads it. The texts
// "Text1" and "nothing" given at creation are replaced here.
void SubWindow2::Form_Load()
{
    tmBs_->setText(PlainNumberText(trackStore.TimeBase));
    const std::int16_t track = selectedTrack();
    trName_->setText(trackStore.TrackHeaders[track].Tag);
    commdl.EventOffset = 0;
    FillEventRows(track);
}

// When the step is refused the rows stay untouched. Otherwise the track is read afresh, so a new
// combo box text takes effect here, while the tag and time base keep their values from loading.
void SubWindow2::Command1_Click(std::int16_t index)
{
    if (!StepEventOffset(commdl.EventOffset, index)) {
        return;
    }
    FillEventRows(selectedTrack());
}

} // namespace beluta
