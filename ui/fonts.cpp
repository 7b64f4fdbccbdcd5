#include "fonts.h"

#include <QStringList>

namespace beluta
{

const QString MinchoFamily = QStringLiteral("ＭＳ Ｐ明朝");
const QString GothicFamily = QStringLiteral("ＭＳ Ｐゴシック");
const QString TerminalFamily = QStringLiteral("Terminal");

void InstallFontSubstitutions()
{
    // Without these, fontconfig answers the unknown names with DejaVu Sans, which has no Japanese
    // glyphs of its own and is not fixed-pitch. Later entries stand in when earlier ones are
    // missing.
    QFont::insertSubstitutions(
        MinchoFamily, { QStringLiteral("IPAPMincho"), QStringLiteral("IPAMincho") });
    QFont::insertSubstitutions(
        GothicFamily, { QStringLiteral("IPAPGothic"), QStringLiteral("IPAGothic") });
    QFont::insertSubstitutions(TerminalFamily,
        { QStringLiteral("DejaVu Sans Mono"), QStringLiteral("IPAGothic"),
            QStringLiteral("Monospace") });
}

QFont NamedFont(const QString& family, qreal pointSize)
{
    QFont font(family);
    font.setPointSizeF(pointSize);
    font.setWeight(QFont::Normal);
    if (family == TerminalFamily) {
        font.setStyleHint(QFont::TypeWriter);
        // The raster face this name stands for is narrower than any scalable monospaced font;
        // condensed, fifteen two-letter note names fit the banner on one line.
        font.setStretch(QFont::Condensed);
    }
    return font;
}

} // namespace beluta
