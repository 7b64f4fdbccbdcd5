#pragma once

#include "message_queue.h"
#include "sounding_ledger.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <semaphore>
#include <string>

namespace beluta
{

/// The bounded buffer between a MIDI input's reading thread and the GUI thread. Neither side
/// waits on the other: the reader packs each channel message and queues it or drops it, and the
/// GUI takes what is queued when woken. Room is kept for the release of every note and pedal
/// that got in, so a flood drops new notes but never leaves one held.
class MidiInputFeed
{
public:
    static constexpr std::size_t Capacity = 4096;

    /// Tells the senders of an input apart where its API names them; 0 where it does not.
    using Sender = std::uint8_t;

    /// Reader side, one thread: the bytes of one event as it arrived from sender, one channel
    /// message or several in running status. Messages other than channel messages (system
    /// exclusive, clock, active sensing) are ignored; a message cut short or with no status is
    /// dropped and counted.
    void deliver(const unsigned char* bytes, std::size_t size, Sender sender = 0);
    /// Reader side, the thread that delivers: sender has left; what it held is to be released
    /// after its messages queued so far, the other senders' notes sounding on.
    void senderGone(Sender sender);
    /// Any thread: the input has gone (its sender left, its server stopped); what it held is to
    /// be released after the messages queued so far and before any that come later.
    void inputGone();

    /// Waker side: waits at most timeout for something new, then wakes the GUI if it asked to be.
    void relay(std::chrono::milliseconds timeout);
    /// Ends a wait in relay() at once.
    void interruptRelay();

    /// GUI side: from now on wake is called, on the relay's thread, when there is something to
    /// take; it must only post to the GUI thread. Set once, before or after the input opens.
    void setWake(std::function<void()> wake);
    /// GUI side: call before taking messages, so that what arrives meanwhile wakes it again.
    void woken() { wakePosted_.store(false); }
    /// GUI side: the oldest queued message, packed status lowest and its sender in the highest
    /// byte, or a sender's departure (isDeparture); false when none is queued or when the input
    /// went away after the messages taken so far (see takeGone).
    bool next(std::uint32_t& message);
    /// Whether a message that next() gave is the departure of its sender.
    static bool isDeparture(std::uint32_t message) { return (message & 0xFFu) == Departure; }
    /// The sender of a message that next() gave.
    static Sender senderOf(std::uint32_t message) { return static_cast<Sender>(message >> 24); }
    /// The channel message of a message that next() gave, packed status lowest.
    static std::uint32_t channelMessage(std::uint32_t message) { return message & 0xFFFFFFu; }
    /// GUI side: whether the input went away after the messages taken so far and before the
    /// next; true once for each time it went, several times in a row counting as one.
    bool takeGone();
    /// GUI side: how many messages were dropped since the last call.
    std::size_t takeDropped() { return dropped_.exchange(0); }
    /// GUI side: how many malformed messages were dropped since the last call.
    std::size_t takeMalformed() { return malformed_.exchange(0); }

private:
    // Stands for a sender's departure in the queue: an undefined status, never a channel one.
    static constexpr std::uint32_t Departure = 0xF9;

    MessageQueue<Capacity> queue_;
    // The reader's own record of what the queued messages leave held.
    SoundingLedger held_;
    std::atomic<bool> forgetHeld_ = false;

    static constexpr std::size_t NotGone = static_cast<std::size_t>(-1);
    /// How many messages had been queued when the input last went away, or NotGone.
    std::atomic<std::size_t> goneAt_ = NotGone;
    std::atomic<std::size_t> dropped_ = 0;
    std::atomic<std::size_t> malformed_ = 0;

    std::binary_semaphore work_ { 0 };
    std::atomic<bool> workSignalled_ = false;
    std::function<void()> wake_;
    std::atomic<bool> wakeSet_ = false;
    std::atomic<bool> wakePosted_ = false;

    void signalWork();
    // Queues one whole channel message, or drops it when the room for releases needs its slot.
    void admit(int statusByte, int data1, int data2, Sender sender);
};

/// A MIDI input port: open it once, and what arrives comes out of its feed.
class MidiInput
{
public:
    virtual ~MidiInput() = default;

    /// Opens the port; on failure returns false and says why in diagnostic.
    virtual bool open(std::string& diagnostic) = 0;
    /// Closes the port; the GUI is not woken after it returns. Safe on a port never opened.
    virtual void close() = 0;
    /// Where the messages arrive; valid for the object's whole life.
    virtual MidiInputFeed& feed() = 0;
};

} // namespace beluta
