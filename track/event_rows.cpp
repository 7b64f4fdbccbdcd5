#include "event_rows.h"

#include <cmath>
#include <limits>

namespace beluta
{

namespace
{
// Exactly halfway goes to the even neighbour, independent of the floating-point rounding mode.
double RoundHalfToEven(double value)
{
    const double below = std::floor(value);
    const double fraction = value - below;
    if (fraction < 0.5) {
        return below;
    }
    if (fraction > 0.5) {
        return below + 1;
    }
    return std::fmod(below, 2.0) == 0.0 ? below : below + 1;
}
} // namespace

std::int16_t SelectedTrack(const QString& text)
{
    bool ok = false;
    const double number = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(number)) {
        return 0;
    }
    const double track = RoundHalfToEven(number - 1);
    if (track < 0 || track >= TrackCount) {
        return 0;
    }
    return static_cast<std::int16_t>(track);
}

std::optional<int> RowEventIndex(
    const TrackStore& store, std::int16_t track, std::int16_t offset, int row)
{
    if (track < 0 || track >= TrackCount) {
        return std::nullopt;
    }
    const int start = store.TrackStart[track];
    const int endMark = store.TrackStart[track + 1];
    // Summed in int: a sum past the 16-bit range names no record and leaves the row blank.
    const int index = start + offset + row;
    if (!(index < endMark || endMark <= 0)) {
        return std::nullopt;
    }
    if (index < 0 || index >= EventRecords) {
        return std::nullopt;
    }
    return index;
}

bool StepEventOffset(std::int16_t& offset, std::int16_t button)
{
    if (button != 0) {
        if (offset < std::numeric_limits<std::int16_t>::max()) {
            ++offset;
        }
        return true;
    }
    if (offset > 0) {
        --offset;
        return true;
    }
    offset = 0;
    return false;
}

} // namespace beluta
