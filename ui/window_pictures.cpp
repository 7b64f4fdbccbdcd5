#include "window_pictures.h"

#include <QImageReader>
#include <QString>

// Q_INIT_RESOURCE must be used outside any namespace; it also keeps the linker from dropping the
// pictures out of the static library.
static void initPictures()
{
    Q_INIT_RESOURCE(beluta);
}

namespace beluta
{

namespace
{

// A reader left to find the format itself first loads every image plugin installed, to ask each
// whether it reads the file; with the format named it uses Qt's own PNG reader alone.
QImage readPng(const QString& path, QImage::Format format)
{
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read().convertToFormat(format);
}

} // namespace

WindowPictures DecodeWindowPictures()
{
    initPictures();
    return {
        readPng(QStringLiteral(":/beluta/background.png"), QImage::Format_RGB32),
        readPng(QStringLiteral(":/beluta/window-icon.png"), QImage::Format_ARGB32_Premultiplied),
    };
}

} // namespace beluta
