#include "jack_clients.h"

#include <mutex>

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

} // namespace

bool ReserveJackClient()
{
    Clients& state = clients();
    std::lock_guard lock(state.mutex);
    if (state.lost) {
        return false;
    }
    ++state.open;
    return true;
}

void ReleaseJackClient()
{
    Clients& state = clients();
    std::lock_guard lock(state.mutex);
    if (state.open > 0 && --state.open == 0) {
        state.lost = false;
    }
}

jack_client_t* OpenJackClient(const char* name)
{
    if (!ReserveJackClient()) {
        return nullptr;
    }
    jack_client_t* client = jack_client_open(name, JackNoStartServer, nullptr);
    if (client == nullptr) {
        ReleaseJackClient();
    }
    return client;
}

void CloseJackClient(jack_client_t* client)
{
    if (client != nullptr) {
        jack_client_close(client);
        ReleaseJackClient();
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
