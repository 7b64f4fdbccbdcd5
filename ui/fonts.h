#pragma once

#include <QFont>
#include <QString>

namespace beluta
{

/// The proportional Mincho face the panel captions ask for.
extern const QString MinchoFamily;
/// The proportional Gothic face of the instrument label and the play toggle.
extern const QString GothicFamily;
/// The fixed-pitch face of the note-history banner and the channel window.
extern const QString TerminalFamily;

/// Maps the three requested families onto fonts Debian ships (IPA fonts, a monospaced face);
/// safe to call more than once, and must run before the first window is built.
void InstallFontSubstitutions();

/// A regular-weight font of the given family and point size, as the window layouts request it.
QFont NamedFont(const QString& family, qreal pointSize);

} // namespace beluta
