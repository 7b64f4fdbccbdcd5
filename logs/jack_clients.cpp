#include "jack_clients.h"

#include <mutex>
#include <utility>

namespace beluta
{

namespace
{

struct Clients {
    std::mutex mutex;
    int open = 0; ///< guarded by mutex
    bool lost = false; ///< guarded by mutex
};

Clients& clients()
{
    static Clients state;
    return state;
}

// Counts one client more, or refuses (false) while a client lost with its server is still open.
bool reserveClient()
{
    Clients& state = clients();
    std::lock_guard lock(state.mutex);
    if (state.lost) {
        return false;
    }
    ++state.open;
    return true;
}

// Counts one client less, once it is closed.
void releaseClient()
{
    Clients& state = clients();
    std::lock_guard lock(state.mutex);
    if (state.open > 0 && --state.open == 0) {
        state.lost = false;
    }
}

} // namespace

ReservedJackClient ReservedJackClient::Reserve()
{
    ReservedJackClient reservation;
    reservation.held_ = reserveClient();
    return reservation;
}

void ReservedJackClient::release()
{
    if (std::exchange(held_, false)) {
        releaseClient();
    }
}

jack_client_t* OpenJackClient(const char* name)
{
    if (!reserveClient()) {
        return nullptr;
    }
    jack_client_t* client = jack_client_open(name, JackNoStartServer, nullptr);
    if (client == nullptr) {
        releaseClient();
    }
    return client;
}

void CloseJackClient(jack_client_t* client)
{
    if (client != nullptr) {
        jack_client_close(client);
        releaseClient();
    }
}

void JackServerLost()
{
    Clients& state = clients();
    std::lock_guard lock(state.mutex);
    if (state.open > 0) {
        state.lost = true;
    }
}

bool JackClientsLost()
{
    Clients& state = clients();
    std::lock_guard lock(state.mutex);
    return state.lost;
}

} // namespace beluta
