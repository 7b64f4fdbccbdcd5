#include "fmain.h"

namespace beluta
{

void FMain::buildKeyboard() { }

void FMain::buildSoundControls() { }

} // namespace beluta
