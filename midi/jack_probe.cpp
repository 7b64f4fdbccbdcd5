#include "jack_probe.h"

#include <jack/jack.h>

namespace beluta
{

std::optional<double> JackServerRate()
{
    jack_status_t status {};
    jack_client_t* client = jack_client_open("beluta-probe", JackNoStartServer, &status);
    if (client == nullptr) {
        return std::nullopt;
    }
    const double rate = jack_get_sample_rate(client);
    jack_client_close(client);
    return rate > 0 ? std::optional(rate) : std::nullopt;
}

} // namespace beluta
