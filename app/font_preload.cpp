#include "font_preload.h"

#include <fontconfig/fontconfig.h>

namespace beluta
{

// FcInit publishes the configuration it read atomically; Qt's own FcInit then keeps it.
FontPreload::FontPreload()
    : thread_([] { FcInit(); })
{
}

FontPreload::~FontPreload()
{
    thread_.join();
}

} // namespace beluta
