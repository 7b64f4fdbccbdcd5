#include "track_store.h"

namespace beluta
{

TrackStore trackStore;

} // namespace beluta
