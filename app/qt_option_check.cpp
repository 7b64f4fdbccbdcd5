/*
 * Checks values of Qt's options that name a file or an X visual. The file and the form of the id
 * can be checked before Qt starts, but asking the display needs a running QApplication.
 */
#include "qt_option_check.h"

#include <QFileInfo>
#include <QGuiApplication>

#ifdef BELUTA_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace beluta
{

QString QtOptionFileProblem(const QString& file)
{
    const QFileInfo info(file);
    if (!info.exists()) {
        return QStringLiteral("does not exist");
    }
    // Comes before the size check, because a device or a FIFO can report a size of 0.
    if (!info.isFile()) {
        return QStringLiteral("is not a regular file");
    }
    if (info.size() > MaxQtOptionFileBytes) {
        return QStringLiteral("is larger than %1 MiB").arg(MaxQtOptionFileBytes >> 20);
    }
    if (!info.isReadable()) {
        return QStringLiteral("cannot be read");
    }
    return {};
}

std::optional<unsigned> ParseVisualId(const QString& value)
{
    bool number = false;
    // Base 0 lets the prefix choose: "33", "0x21" and "041" all give 33.
    const unsigned id = value.toUInt(&number, 0);
    return number ? std::optional(id) : std::nullopt;
}

bool DisplayOffersVisual(unsigned id)
{
#ifdef BELUTA_HAVE_X11
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 != nullptr ? x11->display() : nullptr;
    // Without an X11 connection there is nothing to ask, and the option is let through.
    if (display == nullptr) {
        return true;
    }
    XVisualInfo wanted {};
    wanted.visualid = id;
    wanted.screen = DefaultScreen(display);
    int found = 0;
    XVisualInfo* visuals
        = XGetVisualInfo(display, VisualIDMask | VisualScreenMask, &wanted, &found);
    // The list belongs to the caller and is freed with XFree(); the count alone gives the answer.
    if (visuals != nullptr) {
        XFree(visuals);
    }
    return found > 0;
#else
    static_cast<void>(id);
    return true;
#endif
}

} // namespace beluta
