/*
 * Translates ALSA sequencer events into raw MIDI bytes and hands them to a MidiInputFeed under a
 * number that stands for the address they came from. Channel events are encoded and delivered,
 * while news of a lost subscription, port or client makes the feed hear which numbers are gone.
 * Both paths rest on one list of addresses that only grows, where a sender's number is its index
 * plus one. Nothing is locked here, so calls to take() must not overlap.
 */
#include "alsa_sequencer_events.h"

#include <array>
#include <limits>

namespace beluta
{

namespace
{

// A data byte, or a status byte where it does not fit, which the feed drops as malformed.
unsigned char dataByte(int value)
{
    // Both 128 and -1 become 0x80, whose top bit no data byte may have; a plain cast would turn
    // 256 into a believable 0.
    return value >= 0 && value <= 127 ? static_cast<unsigned char>(value) : 0x80;
}

bool sameAddress(const snd_seq_addr_t& a, const snd_seq_addr_t& b)
{
    return a.client == b.client && a.port == b.port;
}

} // namespace

AlsaSequencerEvents::AlsaSequencerEvents(MidiInputFeed& feed, snd_seq_addr_t port)
    : feed_(feed)
    , port_(port)
{
    senders_.reserve(16);
}

MidiInputFeed::Sender AlsaSequencerEvents::senderOf(const snd_seq_addr_t& address)
{
    // Entries are never removed, so a sender that leaves and returns at the same address gets its
    // old number back.
    for (std::size_t i = 0; i < senders_.size(); ++i) {
        if (sameAddress(senders_[i], address)) {
            return static_cast<MidiInputFeed::Sender>(i + 1);
        }
    }
    constexpr std::size_t Most = std::numeric_limits<MidiInputFeed::Sender>::max();
    if (senders_.size() == Most) {
        // Beyond that many the last number is shared: its senders go together.
        return static_cast<MidiInputFeed::Sender>(Most);
    }
    senders_.push_back(address);
    return static_cast<MidiInputFeed::Sender>(senders_.size());
}

template <typename Gone> void AlsaSequencerEvents::release(Gone gone)
{
    for (std::size_t i = 0; i < senders_.size(); ++i) {
        if (gone(senders_[i])) {
            feed_.senderGone(static_cast<MidiInputFeed::Sender>(i + 1));
        }
    }
}

void AlsaSequencerEvents::take(const snd_seq_event_t& event)
{
    const snd_seq_ev_note_t& note = event.data.note;
    const snd_seq_ev_ctrl_t& control = event.data.control;
    std::array<unsigned char, 3> bytes {};
    std::size_t size = 3;
    switch (event.type) {
    case SND_SEQ_EVENT_NOTEON:
    case SND_SEQ_EVENT_NOTEOFF:
    case SND_SEQ_EVENT_KEYPRESS: {
        const int status = event.type == SND_SEQ_EVENT_NOTEON ? 0x90
            : event.type == SND_SEQ_EVENT_NOTEOFF             ? 0x80
                                                              : 0xA0;
        // A Note-On for note 60 at velocity 100 on channel 2, counted from 0, becomes 0x92 0x3C
        // 0x64.
        bytes = { static_cast<unsigned char>(status | (note.channel & 0x0F)), dataByte(note.note),
            dataByte(note.velocity) };
        break;
    }
    case SND_SEQ_EVENT_CONTROLLER:
        bytes = { static_cast<unsigned char>(0xB0 | (control.channel & 0x0F)),
            dataByte(static_cast<int>(control.param)), dataByte(control.value) };
        break;
    case SND_SEQ_EVENT_PGMCHANGE:
    case SND_SEQ_EVENT_CHANPRESS:
        bytes = { static_cast<unsigned char>((event.type == SND_SEQ_EVENT_PGMCHANGE ? 0xC0 : 0xD0)
                      | (control.channel & 0x0F)),
            dataByte(control.value), 0 };
        size = 2;
        break;
    case SND_SEQ_EVENT_PITCHBEND: {
        // ALSA gives the bend from -8192 to 8191; MIDI sends it from 0, low 7 bits first.
        const int bend = control.value + 8192;
        const bool inRange = bend >= 0 && bend < 16384;
        // A centred bend, 0 from ALSA, is 8192 by now and goes out as 0x00 0x40; the highest,
        // 8191, is 16383 and goes out as 0x7F 0x7F.
        bytes = { static_cast<unsigned char>(0xE0 | (control.channel & 0x0F)),
            inRange ? static_cast<unsigned char>(bend & 0x7F) : dataByte(-1),
            inRange ? static_cast<unsigned char>(bend >> 7) : dataByte(-1) };
        break;
    }
    case SND_SEQ_EVENT_PORT_UNSUBSCRIBED: {
        const snd_seq_connect_t& connect = event.data.connect;
        // Announcements cover the whole sequencer: a subscription that ends between other ports
        // must not release notes held here.
        if (sameAddress(connect.dest, port_)) {
            release([&](const snd_seq_addr_t& s) { return sameAddress(s, connect.sender); });
        }
        return;
    }
    case SND_SEQ_EVENT_PORT_EXIT: {
        const snd_seq_addr_t& port = event.data.addr;
        release([&](const snd_seq_addr_t& s) { return sameAddress(s, port); });
        return;
    }
    case SND_SEQ_EVENT_CLIENT_EXIT: {
        const int client = event.data.addr.client;
        // Only the client is compared, so senders 130:0 and 130:1 are both released when client
        // 130 exits.
        release([&](const snd_seq_addr_t& s) { return s.client == client; });
        return;
    }
    default:
        // Leaving before senderOf() keeps addresses that send no channel events from using up
        // numbers.
        return;
    }
    feed_.deliver(bytes.data(), size, senderOf(event.source));
}

} // namespace beluta
