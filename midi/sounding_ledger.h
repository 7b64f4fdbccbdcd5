#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace beluta
{

/// What sounds at one destination: for each source, the notes (with their velocities) and the
/// pedals (sustain, sostenuto, soft) it holds on each channel, read from the channel messages it
/// sent there. Whatever must silence a source or the destination asks it which releases to send.
/// Recording a message of a source already seen neither allocates nor locks.
class SoundingLedger
{
public:
    /// Names a source within one destination: a kind of player, or one sender of an input.
    using Source = std::uint32_t;

    /// The controllers recorded as pedals, in the order they are released.
    static constexpr std::array<int, 3> Pedals { 64, 66, 67 };

    SoundingLedger();

    /// Takes one packed channel message (status lowest) that source sent.
    void record(Source source, std::uint32_t message);
    /// How many notes and pedals would be held, over every source, once message is recorded:
    /// the releases the destination may still need.
    std::size_t heldAfter(Source source, std::uint32_t message) const;
    /// How many notes and pedals are held now, over every source.
    std::size_t held() const { return held_; }
    /// How many notes and pedals source holds now.
    std::size_t heldBy(Source source) const;
    /// Whether any source holds note on any channel.
    bool noteHeld(int note) const;
    /// The velocity source struck note with on channel while it holds it, 0 for none.
    int velocity(Source source, int channel, int note) const;

    /// Calls send with the Note-Off of each note and the release of each pedal that source
    /// holds, channel by channel (notes first), then forgets them.
    template <typename Send> void release(Source source, Send send)
    {
        for (Held& held : sources_) {
            if (held.source == source) {
                releaseHeld(held, send);
            }
        }
    }
    /// As release(), for every source at once: one release for a note or pedal that several
    /// hold.
    template <typename Send> void releaseAll(Send send)
    {
        for (int channel = 0; channel < 16; ++channel) {
            for (int note = 0; note < 128; ++note) {
                if (holds([&](const Held& h) { return h.velocity[channel][note] != 0; })) {
                    send(0x80u + static_cast<std::uint32_t>(channel)
                        + static_cast<std::uint32_t>(note) * 256u);
                }
            }
            for (std::size_t p = 0; p < Pedals.size(); ++p) {
                if (holds([&](const Held& h) { return h.pedal[channel][p]; })) {
                    send(0xB0u + static_cast<std::uint32_t>(channel)
                        + static_cast<std::uint32_t>(Pedals[p]) * 256u);
                }
            }
        }
        clear();
    }
    /// Calls visit(channel, note, velocity) for each note some source holds, once per note and
    /// channel, with the velocity of the source seen first.
    template <typename Visit> void forEachNote(Visit visit) const
    {
        for (int channel = 0; channel < 16; ++channel) {
            for (int note = 0; note < 128; ++note) {
                for (const Held& held : sources_) {
                    if (const int v = held.velocity[channel][note]; v != 0) {
                        visit(channel, note, v);
                        break;
                    }
                }
            }
        }
    }
    /// Forgets everything, sending nothing.
    void clear();

private:
    struct Held {
        Source source = 0;
        std::array<std::array<std::uint8_t, 128>, 16> velocity {};
        std::array<std::array<bool, Pedals.size()>, 16> pedal {};
        std::size_t count = 0;
    };

    std::vector<Held> sources_;
    std::size_t held_ = 0;

    Held& entry(Source source);
    const Held* find(Source source) const;
    Held* find(Source source);
    // How many of held's notes and pedals message adds (positive) or releases (negative).
    static std::ptrdiff_t change(const Held* held, std::uint32_t message);

    template <typename Test> bool holds(Test test) const
    {
        for (const Held& held : sources_) {
            if (test(held)) {
                return true;
            }
        }
        return false;
    }

    template <typename Send> void releaseHeld(Held& held, Send& send)
    {
        for (int channel = 0; channel < 16; ++channel) {
            for (int note = 0; note < 128; ++note) {
                if (held.velocity[channel][note] != 0) {
                    send(0x80u + static_cast<std::uint32_t>(channel)
                        + static_cast<std::uint32_t>(note) * 256u);
                }
            }
            for (std::size_t p = 0; p < Pedals.size(); ++p) {
                if (held.pedal[channel][p]) {
                    send(0xB0u + static_cast<std::uint32_t>(channel)
                        + static_cast<std::uint32_t>(Pedals[p]) * 256u);
                }
            }
        }
        held_ -= held.count;
        held.velocity = {};
        held.pedal = {};
        held.count = 0;
    }
};

} // namespace beluta
