#include "midi_input.h"

#include <array>

namespace beluta
{

void MidiInputFeed::deliver(const unsigned char* bytes, std::size_t size, Sender sender)
{
    // Read as a MIDI byte stream: a status byte starts a message and ends any message it cuts
    // short, data bytes after a complete message repeat its status (running status), real-time
    // bytes may come anywhere and are not part of the message they interrupt, and system
    // messages (exclusive, common) end running status and carry data of their own.
    int status = 0;
    std::array<unsigned char, 2> data {};
    std::size_t have = 0;
    bool pending = false; ///< a status byte not yet followed by a whole message
    bool system = false;
    bool malformed = false;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char byte = bytes[i];
        if (byte >= 0xF8) {
            continue;
        }
        if (byte >= 0x80) {
            malformed = malformed || pending || have != 0;
            pending = byte < 0xF0;
            have = 0;
            // The end of a system exclusive message leaves no status to run on.
            system = byte >= 0xF0 && byte != 0xF7;
            status = byte >= 0xF0 ? 0 : byte;
            continue;
        }
        if (system) {
            continue;
        }
        if (status == 0) {
            malformed = true;
            continue;
        }
        data[have++] = byte;
        const std::size_t length = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
        if (have == length) {
            admit(status, data[0], length == 2 ? data[1] : 0, sender);
            have = 0;
            pending = false;
        }
    }
    if (malformed || pending || have != 0) {
        malformed_.fetch_add(1);
        signalWork();
    }
}

void MidiInputFeed::admit(int statusByte, int data1, int data2, Sender sender)
{
    const std::uint32_t message = static_cast<std::uint32_t>(statusByte)
        | static_cast<std::uint32_t>(data1) << 8 | static_cast<std::uint32_t>(data2) << 16;
    if (forgetHeld_.exchange(false)) {
        held_.clear();
    }
    // A message that would leave less room than the releases of what is held need is dropped.
    if (queue_.freeSlots() < held_.heldAfter(sender, message) + 1) {
        dropped_.fetch_add(1);
        signalWork();
        return;
    }
    held_.record(sender, message);
    queue_.push(message | static_cast<std::uint32_t>(sender) << 24);
    signalWork();
}

void MidiInputFeed::senderGone(Sender sender)
{
    if (forgetHeld_.exchange(false)) {
        held_.clear();
    }
    // A sender that holds nothing needs no release. One that holds something has room kept for
    // at least one release, which its departure takes instead.
    if (held_.heldBy(sender) == 0) {
        return;
    }
    held_.release(sender, [](std::uint32_t) {});
    queue_.push(Departure | static_cast<std::uint32_t>(sender) << 24);
    signalWork();
}

void MidiInputFeed::inputGone()
{
    // The GUI releases everything the input held; the reader starts its record afresh.
    forgetHeld_.store(true);
    goneAt_.store(queue_.pushed());
    signalWork();
}

bool MidiInputFeed::next(std::uint32_t& message)
{
    const std::size_t gone = goneAt_.load();
    if (gone != NotGone && queue_.popped() >= gone) {
        return false;
    }
    return queue_.pop(message);
}

bool MidiInputFeed::takeGone()
{
    std::size_t gone = goneAt_.load();
    while (gone != NotGone && queue_.popped() >= gone) {
        if (goneAt_.compare_exchange_weak(gone, NotGone)) {
            return true;
        }
    }
    return false;
}

void MidiInputFeed::signalWork()
{
    // Many arrivals before the next relay share one release, so the semaphore does not pile up.
    if (!workSignalled_.exchange(true)) {
        work_.release();
    }
}

void MidiInputFeed::interruptRelay()
{
    // Ends a wait in relay before its timeout, although no message has come.
    signalWork();
}

void MidiInputFeed::relay(std::chrono::milliseconds timeout)
{
    if (!work_.try_acquire_for(timeout)) {
        return;
    }
    // Cleared before the GUI is woken: anything that arrives from now on signals again.
    workSignalled_.store(false);
    // The acquire pairs with the release in setWake, so wake_ is complete before it is called.
    // While wakePosted_ is still true, no second wake is posted.
    if (wakeSet_.load(std::memory_order_acquire) && !wakePosted_.exchange(true)) {
        wake_();
    }
}

void MidiInputFeed::setWake(std::function<void()> wake)
{
    wake_ = std::move(wake);
    wakeSet_.store(true, std::memory_order_release);
    // relay may already have used up signals while there was no function to call, so this one
    // covers what arrived earlier.
    signalWork();
}

} // namespace beluta
