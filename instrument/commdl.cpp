#include "commdl.h"

namespace beluta
{

CommonStore commdl;

} // namespace beluta
