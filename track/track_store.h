#pragma once

// The track tables: a time base, sixteen tracks' starts and headers, and one event table.

#include <QString>
#include <array>
#include <cstdint>

namespace beluta
{

/// The header of one track.
struct TrackHeader {
    QString Tag = QString(4, QChar(u'\0'));
    std::uint32_t Spare = 0;
};

/// One event of a track.
struct TrackEvent {
    std::int32_t Length = 0;
    QString EventText;
    std::uint16_t Spare = 0;
    std::int16_t Key = 0;
    std::int16_t Vel = 0;
};

inline constexpr int TrackSlots = 17;
inline constexpr int EventRecords = 10001;

/// The track tables, fixed in size for the life of the process.
struct TrackStore {
    std::int16_t TimeBase = 0;
    std::array<std::int16_t, TrackSlots> TrackStart {};
    std::array<TrackHeader, TrackSlots> TrackHeaders;
    std::array<TrackEvent, EventRecords> TrackEvents;
};

/// The one set of track tables of the process.
extern TrackStore trackStore;

} // namespace beluta
