#pragma once

#include <QImage>

namespace beluta
{

/// The main window's two pictures, decoded.
struct WindowPictures {
    QImage background; ///< 400 x 300, opaque, drawn behind the controls
    QImage icon; ///< 32 x 32, the window icon, which Image1 shows too
};

/// Decodes the pictures with Qt's own PNG reader into the formats the window paints them in.
WindowPictures DecodeWindowPictures();

} // namespace beluta
