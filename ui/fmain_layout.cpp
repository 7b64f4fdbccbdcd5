#include "fmain.h"

namespace beluta
{

void FMain::buildPanel() { }

void FMain::applyStackingOrder() { }

void FMain::applyFocusOrder() { }

} // namespace beluta
