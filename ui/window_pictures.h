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
/// Safe on any thread once the application object exists, so that the window's controls can be
/// built meanwhile.
WindowPictures DecodeWindowPictures();

} // namespace beluta
