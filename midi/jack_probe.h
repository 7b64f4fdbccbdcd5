#pragma once

#include <optional>

struct _jack_client;

namespace beluta
{

/// A short-lived JACK client that asks the running server for its sample rate; never starts a
/// server. Kept open while another client connects, libjack maps the server's memory only once.
class JackProbe
{
public:
    JackProbe();
    ~JackProbe();
    JackProbe(const JackProbe&) = delete;
    JackProbe& operator=(const JackProbe&) = delete;

    /// The server's sample rate, or nothing when no server answered.
    std::optional<double> rate() const;

private:
    _jack_client* client_ = nullptr;
};

/// The sample rate of the running JACK server, or nothing when none answers.
std::optional<double> JackServerRate();

} // namespace beluta
