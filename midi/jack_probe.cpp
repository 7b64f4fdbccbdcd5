/*
 * Holds a JACK client open for the probe's lifetime and reads the server's sample rate through it.
 */
#include "jack_probe.h"

#include <jack/jack.h>

namespace beluta
{

JackProbe::JackProbe()
    : client_(jack_client_open("beluta-probe", JackNoStartServer, nullptr))
{
}

JackProbe::~JackProbe()
{
    if (client_ != nullptr) {
        jack_client_close(client_);
    }
}

std::optional<double> JackProbe::rate() const
{
    const double rate = client_ != nullptr ? jack_get_sample_rate(client_) : 0.0;
    return rate > 0 ? std::optional(rate) : std::nullopt;
}

std::optional<double> JackServerRate()
{
    // The temporary probe lasts until the rate is read, then closes its client.
    return JackProbe().rate();
}

} // namespace beluta
