#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

namespace beluta
{

/// The largest file a Qt option may name (-stylesheet, -qwindowicon): Qt reads such a file whole,
/// so a device or a growing file would fill the memory.
inline constexpr qint64 MaxQtOptionFileBytes = qint64(1) << 20;

/// Why the file a Qt option names is not passed to Qt (it is missing, no regular file, larger than
/// MaxQtOptionFileBytes or unreadable), or empty when it is fit.
QString QtOptionFileProblem(const QString& file);

/// The id a value of Qt's -visual option names, read as Qt reads it (decimal, 0x hexadecimal or
/// 0 octal), or nothing when it is no number.
std::optional<unsigned> ParseVisualId(const QString& value);

/// Whether the X display the application is connected to offers the visual on its default
/// screen. True on Qt's other platforms, which do not read -visual.
bool DisplayOffersVisual(unsigned id);

} // namespace beluta
