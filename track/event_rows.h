#pragma once

// Which events the track event window's rows show, kept apart from the widgets.

#include "track_store.h"

#include <QString>
#include <cstdint>
#include <optional>

namespace beluta
{

/// The number of event rows the track event window shows.
inline constexpr int EventRowCount = 16;
/// The number of tracks; TrackStart(t + 1) is the end mark of track t.
inline constexpr int TrackCount = 16;

/// The track named by a track-number text: the number minus 1, rounded half to even; 0 when the
/// text is not a number or names no track 0 to 15.
std::int16_t SelectedTrack(const QString& text);

/// The event index that a row shows at an offset, or nothing when the row is blank; never an index
/// outside 0 to 10000.
std::optional<int> RowEventIndex(
    const TrackStore& store, std::int16_t track, std::int16_t offset, int row);

/// Moves the offset by one event for a scroll button (0 back, any other forward) and says whether
/// the rows must be filled again; the offset never goes below 0 nor wraps past its largest value.
bool StepEventOffset(std::int16_t& offset, std::int16_t button);

} // namespace beluta
