/*
 * Opens a JACK client under a time limit and reads the server's sample rate through it.
 */
#include "jack_probe.h"

#include "midi/bounded_call.h"

#include <jack/jack.h>

namespace beluta
{

void JackProbe::ClientCloser::operator()(jack_client_t* client) const
{
    jack_client_close(client);
}

JackProbe::JackProbe()
{
    using Client = std::unique_ptr<jack_client_t, ClientCloser>;
    // libjack waits on the server's socket with no time limit; a stopped server never answers.
    auto opened = CallWithin<Client>(ServerTimeout,
        [] { return Client(jack_client_open("beluta-probe", JackNoStartServer, nullptr)); });
    // An open that ends in time without a server gives a null client here, so timedOut_ stays
    // false; just the empty result sets it.
    if (opened) {
        client_ = std::move(*opened);
    } else {
        timedOut_ = true;
    }
}

JackProbe::~JackProbe() = default;

std::optional<double> JackProbe::rate() const
{
    // With no client the 0.0 becomes nothing below.
    const double rate = client_ != nullptr ? jack_get_sample_rate(client_.get()) : 0.0;
    return rate > 0 ? std::optional(rate) : std::nullopt;
}

std::optional<double> JackServerRate()
{
    return JackProbe().rate();
}

} // namespace beluta
