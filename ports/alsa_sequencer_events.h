#pragma once

#include "midi/midi_input.h"

#include <alsa/asoundlib.h>

#include <vector>

namespace beluta
{

/// What an ALSA sequencer input port makes of the events the kernel gives it: the channel
/// events of each sender, told apart by its address, go into the feed under a number of their
/// own, and a sender that unsubscribes from the port, or whose port or client goes, has what it
/// held released alone. Takes the events on the thread that reads them.
class AlsaSequencerEvents
{
public:
    /// port: the address of the input port itself.
    AlsaSequencerEvents(MidiInputFeed& feed, snd_seq_addr_t port);

    /// One event as snd_seq_event_input() gave it: a channel event from a sender, or an
    /// announcement of the system (a subscription ended, a port or client gone).
    void take(const snd_seq_event_t& event);

private:
    MidiInputFeed& feed_;
    snd_seq_addr_t port_;
    /// The address of each sender seen, by its number less one.
    std::vector<snd_seq_addr_t> senders_;

    MidiInputFeed::Sender senderOf(const snd_seq_addr_t& address);
    template <typename Gone> void release(Gone gone);
};

} // namespace beluta
