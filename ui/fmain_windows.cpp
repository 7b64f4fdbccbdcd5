#include "fmain.h"

namespace beluta
{

void FMain::buildWindowButtons() { }

} // namespace beluta
