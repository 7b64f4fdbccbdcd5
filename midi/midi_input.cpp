/*
 * Carries MIDI messages from an input's reader to the GUI through a bounded queue. deliver checks
 * and packs each message, tracks the held notes and pedals, and drops whatever would use up the
 * room their releases need. Each arrival raises a signal that relay waits for and turns into a
 * call of the wake function. inputGone uses the same signal to announce that the input has ended.
 */
#include "midi_input.h"

namespace beluta
{

void MidiInputFeed::setHeld(int channel, int slot, bool on)
{
    const std::size_t bit
        = static_cast<std::size_t>(channel) * HeldSlots + static_cast<std::size_t>(slot);
    // Only a real change moves the count, so a repeated note on is not counted twice and
    // heldCount_ stays equal to the number of set bits.
    if (held_.test(bit) != on) {
        held_.set(bit, on);
        heldCount_ = on ? heldCount_ + 1 : heldCount_ - 1;
    }
}

void MidiInputFeed::deliver(const unsigned char* bytes, std::size_t size)
{
    // Skips system messages and anything that does not start with a status byte.
    if (size == 0 || bytes[0] < 0x80 || bytes[0] >= 0xF0) {
        return;
    }
    const int status = bytes[0] & 0xF0;
    const int channel = bytes[0] & 0x0F;
    // Program change and channel pressure carry one data byte, the other channel messages two.
    const std::size_t length = status == 0xC0 || status == 0xD0 ? 2 : 3;
    if (size < length) {
        return;
    }
    const int data1 = bytes[1] & 0x7F;
    const int data2 = length == 3 ? bytes[2] & 0x7F : 0;
    // inputGone only raises the flag; the record itself is cleared here, before the next message
    // is judged against it.
    if (forgetHeld_.exchange(false)) {
        held_.reset();
        heldCount_ = 0;
    }

    // What stays held once this message is played: a message that would leave less room than
    // the releases of the held notes need is dropped.
    auto isHeld = [&](int slot) {
        return held_.test(
            static_cast<std::size_t>(channel) * HeldSlots + static_cast<std::size_t>(slot));
    };
    std::size_t released = 0;
    std::size_t added = 0;
    const bool noteOn = status == 0x90 && data2 != 0;
    const bool noteOff = status == 0x80 || (status == 0x90 && data2 == 0);
    const bool controller = status == 0xB0;
    const bool pedalDown = controller && data1 == 64 && data2 >= 64;
    const bool pedalUp = controller && ((data1 == 64 && data2 < 64) || data1 == 121);
    const bool allOff = controller && (data1 == 120 || data1 == 123);
    if ((noteOn && !isHeld(data1)) || (pedalDown && !isHeld(Pedal))) {
        added = 1;
    } else if ((noteOff && isHeld(data1)) || (pedalUp && isHeld(Pedal))) {
        released = 1;
    } else if (allOff) {
        for (int note = 0; note < 128; ++note) {
            released += isHeld(note) ? 1 : 0;
        }
    }
    // One slot is for this message, the rest for later releases. With 3 notes held, a new note
    // needs 3 + 1 + 1 = 5 free slots, while releasing one needs 3 - 1 + 1 = 3. Each accepted
    // message thus leaves a slot for every held note or pedal, and the record is updated only
    // after this test so that a dropped message leaves no trace in it.
    if (queue_.freeSlots() < heldCount_ - released + added + 1) {
        dropped_.fetch_add(1);
        signalWork();
        return;
    }
    if (noteOn) {
        setHeld(channel, data1, true);
    } else if (noteOff) {
        setHeld(channel, data1, false);
    } else if (pedalDown || pedalUp) {
        setHeld(channel, Pedal, pedalDown);
    } else if (allOff) {
        for (int note = 0; note < 128; ++note) {
            setHeld(channel, note, false);
        }
    }
    queue_.push(static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(data1) << 8
        | static_cast<std::uint32_t>(data2) << 16);
    signalWork();
}

void MidiInputFeed::inputGone()
{
    // The GUI releases everything the input held; the reader starts its record afresh.
    forgetHeld_.store(true);
    gone_.store(true);
    signalWork();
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
