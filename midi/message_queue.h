#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace beluta
{

/// A bounded queue of packed short messages from one producer thread to one consumer thread;
/// neither side ever waits or takes a lock.
template <std::size_t Capacity> class MessageQueue
{
public:
    /// Appends message; false when the queue is full.
    bool push(std::uint32_t message)
    {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) == Capacity) {
            return false;
        }
        slots_[tail % Capacity] = message;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    /// For the producer: how many pushes will succeed at least, whatever the consumer does.
    std::size_t freeSlots() const
    {
        return Capacity
            - (tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire));
    }

    /// How many messages have been pushed so far; any thread.
    std::size_t pushed() const { return tail_.load(std::memory_order_acquire); }
    /// For the consumer: how many messages it has taken so far.
    std::size_t popped() const { return head_.load(std::memory_order_relaxed); }

    /// Takes the oldest message; false when the queue is empty.
    bool pop(std::uint32_t& message)
    {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) {
            return false;
        }
        message = slots_[head % Capacity];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    std::array<std::uint32_t, Capacity> slots_ {};
    std::atomic<std::size_t> head_ = 0;
    std::atomic<std::size_t> tail_ = 0;
};

} // namespace beluta
