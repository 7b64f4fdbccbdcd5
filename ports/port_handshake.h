#pragma once

#include "midi/bounded_call.h"

#include <condition_variable>
#include <mutex>
#include <string>

namespace beluta
{

/// What a port's own thread tells its owner, under one mutex: that the open has ended (and how),
/// and that the thread has let the port go. The owner waits at most ServerTimeout for either.
/// Port is the derived type, which the conditions and changes are given.
template <typename Port> struct PortHandshake {
    std::mutex mutex;
    std::condition_variable changed;
    bool settled = false; ///< the open has ended, well or not
    bool opened = false;
    bool closed = false; ///< the thread has released the port and is ending
    std::string diagnostic;

    template <typename Condition> bool waitFor(Condition condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, ServerTimeout, [&] { return condition(static_cast<const Port&>(*this)); });
    }
    template <typename Change> void announce(Change change)
    {
        std::lock_guard lock(mutex);
        change(static_cast<Port&>(*this));
        changed.notify_all();
    }
};

} // namespace beluta
