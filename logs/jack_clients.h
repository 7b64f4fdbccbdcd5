#pragma once

#include <jack/jack.h>

#include <utility>

namespace beluta
{

// Every JACK client of the process is opened and closed through these. libjack keeps one "server
// running" flag for the whole process: once any client has lost its server, the next open closes
// and frees every client still allocated, whichever server it belongs to, under the feet of
// its owner. So after a loss every owner closes its clients promptly, and no client is opened
// until the last of them is closed.

/// One client counted for a library that opens it itself, such as RtMidi's JACK ports: reserved
/// by Reserve, released once on destruction or release(). Declared before the object that holds
/// the client, so that the client is closed before the count drops.
class ReservedJackClient
{
public:
    /// Holds nothing.
    ReservedJackClient() = default;
    /// A reservation, or nothing (held() false) while a client lost with its server is still
    /// open: the caller tries again later.
    static ReservedJackClient Reserve();
    ReservedJackClient(ReservedJackClient&& other) noexcept
        : held_(std::exchange(other.held_, false))
    {
    }
    ReservedJackClient& operator=(ReservedJackClient&& other) noexcept
    {
        if (this != &other) {
            release();
            held_ = std::exchange(other.held_, false);
        }
        return *this;
    }
    ReservedJackClient(const ReservedJackClient&) = delete;
    ReservedJackClient& operator=(const ReservedJackClient&) = delete;
    ~ReservedJackClient() { release(); }

    bool held() const { return held_; }
    void release();

private:
    bool held_ = false;
};

/// jack_client_open without starting a server; null when it fails or is refused (see above).
jack_client_t* OpenJackClient(const char* name);

/// jack_client_close of a client that OpenJackClient opened.
void CloseJackClient(jack_client_t* client);

/// Called from a client's shutdown callback: the process's clients are lost from now on.
void JackServerLost();

/// True from a loss until every client is closed: owners close theirs when they see it.
bool JackClientsLost();

} // namespace beluta
