/*
 * Keeps a table of note velocities and pedal flags per source, updated from packed channel
 * messages. record() applies a message while heldAfter() only predicts the total; both rely on
 * change(), which compares the message with the table as it stands. The source's count and the
 * overall held_ move by the same delta, so neither needs a rescan of the tables.
 */
#include "sounding_ledger.h"

#include <algorithm>

namespace beluta
{

namespace
{

struct Fields {
    int status;
    int channel;
    int data1;
    int data2;
};

// For example, 0x643C91 gives status 0x90, channel 1, data1 60 and data2 100. The masks keep
// channel within 0 to 15 and data within 0 to 127, so record() and change() can index the tables
// without checks.
Fields fields(std::uint32_t message)
{
    return { static_cast<int>(message & 0xF0u), static_cast<int>(message & 0x0Fu),
        static_cast<int>((message >> 8) & 0x7Fu), static_cast<int>((message >> 16) & 0x7Fu) };
}

// The index of controller in Pedals, or Pedals.size() when it is none of them.
std::size_t pedalIndex(int controller)
{
    return static_cast<std::size_t>(
        std::find(SoundingLedger::Pedals.begin(), SoundingLedger::Pedals.end(), controller)
        - SoundingLedger::Pedals.begin());
}

} // namespace

SoundingLedger::SoundingLedger()
{
    // Room for the sources a destination has at first, so that recording for them never
    // allocates.
    sources_.reserve(4);
}

SoundingLedger::Held& SoundingLedger::entry(Source source)
{
    for (Held& held : sources_) {
        if (held.source == source) {
            return held;
        }
    }
    // Growing past the reserved capacity moves the entries, so no Held pointer or reference may be
    // kept across this call.
    Held& added = sources_.emplace_back();
    added.source = source;
    return added;
}

const SoundingLedger::Held* SoundingLedger::find(Source source) const
{
    for (const Held& held : sources_) {
        if (held.source == source) {
            return &held;
        }
    }
    return nullptr;
}

SoundingLedger::Held* SoundingLedger::find(Source source)
{
    for (Held& held : sources_) {
        if (held.source == source) {
            return &held;
        }
    }
    return nullptr;
}

// A null held stands for a source without an entry, which holds nothing.
std::ptrdiff_t SoundingLedger::change(const Held* held, std::uint32_t message)
{
    const Fields f = fields(message);
    const int status = f.status;
    const int channel = f.channel;
    const int data1 = f.data1;
    const int data2 = f.data2;
    auto noteHeld = [&](int note) { return held != nullptr && held->velocity[channel][note] != 0; };
    if (status == 0x90 && data2 != 0) {
        // Striking a held note again replaces its velocity but adds nothing to release.
        return noteHeld(data1) ? 0 : 1;
    }
    // A Note-On with velocity 0 counts as a Note-Off.
    if (status == 0x80 || status == 0x90) {
        return noteHeld(data1) ? -1 : 0;
    }
    if (status != 0xB0 || held == nullptr) {
        return status == 0xB0 && pedalIndex(data1) < Pedals.size() && data2 >= 64 ? 1 : 0;
    }
    if (const std::size_t p = pedalIndex(data1); p < Pedals.size()) {
        // New state minus old: value 127 on a raised pedal gives 1, on a pressed one 0; value 0 on
        // a pressed pedal gives -1.
        return static_cast<std::ptrdiff_t>(data2 >= 64)
            - static_cast<std::ptrdiff_t>(held->pedal[channel][p]);
    }
    // All Sound Off and All Notes Off release the channel's notes but leave its pedals held.
    if (data1 == 120 || data1 == 123) {
        return -std::count_if(held->velocity[channel].begin(), held->velocity[channel].end(),
            [](std::uint8_t v) { return v != 0; });
    }
    if (data1 == 121) {
        return -std::count(held->pedal[channel].begin(), held->pedal[channel].end(), true);
    }
    return 0;
}

std::size_t SoundingLedger::heldAfter(Source source, std::uint32_t message) const
{
    return static_cast<std::size_t>(
        static_cast<std::ptrdiff_t>(held_) + change(find(source), message));
}

void SoundingLedger::record(Source source, std::uint32_t message)
{
    const auto [status, channel, data1, data2] = fields(message);
    const bool noteOn = status == 0x90 && data2 != 0;
    const bool noteOff = status == 0x80 || (status == 0x90 && data2 == 0);
    const bool controller = status == 0xB0;
    if (!noteOn && !noteOff && !controller) {
        return;
    }
    Held* held = nullptr;
    // Only a message that starts holding something may create an entry; a release from an unknown
    // source has nothing to undo.
    if (noteOn || (controller && pedalIndex(data1) < Pedals.size() && data2 >= 64)) {
        held = &entry(source);
    } else {
        held = find(source);
        if (held == nullptr) {
            return;
        }
    }
    // Must be computed before the table changes below, since it depends on the old state.
    const std::ptrdiff_t delta = change(held, message);
    if (noteOn || noteOff) {
        held->velocity[channel][data1] = noteOn ? static_cast<std::uint8_t>(data2) : 0;
    } else if (const std::size_t p = pedalIndex(data1); p < Pedals.size()) {
        held->pedal[channel][p] = data2 >= 64;
    } else if (data1 == 120 || data1 == 123) {
        held->velocity[channel] = {};
    } else if (data1 == 121) {
        held->pedal[channel] = {};
    }
    held->count = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(held->count) + delta);
    held_ = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(held_) + delta);
}

std::size_t SoundingLedger::heldBy(Source source) const
{
    const Held* held = find(source);
    return held != nullptr ? held->count : 0;
}

bool SoundingLedger::noteHeld(int note) const
{
    if (note < 0 || note > 127) {
        return false;
    }
    for (const Held& held : sources_) {
        for (const auto& channel : held.velocity) {
            if (channel[note] != 0) {
                return true;
            }
        }
    }
    return false;
}

// channel must be 0 to 15 and note 0 to 127, as both index the table directly.
int SoundingLedger::velocity(Source source, int channel, int note) const
{
    const Held* held = find(source);
    return held != nullptr ? held->velocity[channel][note] : 0;
}

void SoundingLedger::clear()
{
    // Entries stay in place, emptied, so sources already seen need no new one afterwards.
    for (Held& held : sources_) {
        held.velocity = {};
        held.pedal = {};
        held.count = 0;
    }
    held_ = 0;
}

} // namespace beluta
