#pragma once

#include <QPointer>
#include <QWidget>
#include <array>
#include <cstdint>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace beluta
{

/// The track event window: the time base, the selected track's tag and sixteen of its events,
/// moved one event per click of its two buttons.
class SubWindow2 : public QWidget
{
    Q_OBJECT
public:
    /// Builds every control and runs the load handler; the track is read from combTr's text, and
    /// from its last text once combTr is gone.
    explicit SubWindow2(QComboBox* combTr, QWidget* parent = nullptr);
    ~SubWindow2() override;

private:
    void buildControls();
    void applyStackingOrder();
    void applyFocusOrder();

    void Form_Load();
    void Command1_Click(std::int16_t index);

    std::int16_t selectedTrack();
    void FillEventRows(std::int16_t track);

    QPointer<QComboBox> combTr_;
    QString lastCombTrText_;

    QLineEdit* tmBs_ = nullptr;
    std::array<QPushButton*, 2> command1_ {};
    std::array<QLineEdit*, 16> trEt_ {};
    std::array<QLineEdit*, 16> trKey_ {};
    std::array<QLineEdit*, 16> trLen_ {};
    std::array<QLineEdit*, 16> trVel_ {};
    QLabel* label1_ = nullptr;
    QLabel* trName_ = nullptr;
};

} // namespace beluta
