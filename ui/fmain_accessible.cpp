#include "colour_button.h"
#include "fmain.h"
#include "instrument/commdl.h"
#include "opaque_label.h"

#include <QScrollBar>

namespace beluta
{

namespace
{
// Names for screen readers where a control shows no text of its own that says what it is.
struct AccessibleName {
    const char* control;
    const char* name;
};

constexpr AccessibleName ControlNames[] = {
    { "HScroll1", "Volume" },
    { "Prgchg", "楽器の種類" },
    { "Octs", "音の高さ" },
    { "Octv", "音の高さ" },
    { "PrgName", "楽器の種類" },
    { "MData", "MML表示" },
    { "Image1", "BELUTA" },
    { "Label2(0)", "作曲状況 1" },
    { "Label2(1)", "作曲状況 2" },
    { "Label2(2)", "作曲状況 3" },
    { "Label2(3)", "作曲状況 4" },
    { "Label2(4)", "作曲状況 5" },
    { "Label2(5)", "作曲状況 6" },
    { "Label2(6)", "作曲状況 7" },
    { "Label2(7)", "作曲状況 8" },
};
} // namespace

void FMain::nameControls()
{
    for (const AccessibleName& n : ControlNames) {
        if (auto* w = findChild<QWidget*>(QString::fromLatin1(n.control))) {
            w->setAccessibleName(QString::fromUtf8(n.name));
        }
    }
    // The value labels say what they show in their description, which follows their text.
    for (OpaqueLabel* label : { octv_, prgName_, mData_ }) {
        label->setAccessibleDescription(label->text());
    }
    nameKeys();
}

void FMain::nameKeys()
{
    for (int i = 0; i < KeyCount; ++i) {
        const QString pitch = commdl.NoteNames[i % 12].trimmed();
        command1_[i]->setAccessibleName(pitch + QString::number(commdl.Octave + i / 12));
    }
}

} // namespace beluta
