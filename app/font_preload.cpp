#include "font_preload.h"

#include <fontconfig/fontconfig.h>
#include <pthread.h>

namespace beluta
{

// FcInit publishes the configuration it read atomically; Qt's own FcInit then keeps it.
FontPreload::FontPreload()
    : thread_([] {
        pthread_setname_np(pthread_self(), "fontconfig");
        FcInit();
    })
{
}

FontPreload::~FontPreload()
{
    thread_.join();
}

} // namespace beluta
