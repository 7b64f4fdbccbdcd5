#pragma once

#include <jack/types.h>

#include <memory>
#include <optional>

namespace beluta
{

/// A short-lived JACK client that asks the running server for its sample rate; never starts a
/// server, and gives up when the server does not answer within ServerTimeout. Kept open while
/// another client connects, libjack maps the server's memory only once.
class JackProbe
{
public:
    JackProbe();
    ~JackProbe();
    JackProbe(const JackProbe&) = delete;
    JackProbe& operator=(const JackProbe&) = delete;

    /// The server's sample rate, or nothing when no server answered.
    std::optional<double> rate() const;

    /// True when a server was found but did not answer in time (stopped, or overloaded).
    bool timedOut() const { return timedOut_; }

private:
    struct ClientCloser {
        void operator()(jack_client_t* client) const;
    };
    std::unique_ptr<jack_client_t, ClientCloser> client_;
    bool timedOut_ = false;
};

/// The sample rate of the running JACK server, or nothing when none answers.
std::optional<double> JackServerRate();

} // namespace beluta
