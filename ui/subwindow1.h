#pragma once

#include <QWidget>
#include <array>

class QFrame;
class QPushButton;

namespace beluta
{

/// The channel window: an empty picture area across the top and sixteen numbered buttons that do
/// nothing yet.
class Subwindow1 : public QWidget
{
    Q_OBJECT
public:
    /// Builds every control at the window's creation size; the window handles no events.
    explicit Subwindow1(QWidget* parent = nullptr);
    ~Subwindow1() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QFrame* picture1_ = nullptr;
    std::array<QPushButton*, 16> command1_ {};
};

} // namespace beluta
