#include "rtmidi_backend.h"

#include "logs/jack_clients.h"
#include "logs/probe_guard.h"
#include "midi/bounded_call.h"
#include "midi/message_queue.h"
#include "midi/program_names.h"
#include "midi/standard_error.h"
#include "port_handshake.h"
#include "rtmidi_api.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

namespace beluta
{

namespace
{

constexpr const char* clientName = ProgramName;
constexpr const char* virtualPortName = "MIDI out";
// A client without ports that joins a server for a moment while the port closes.
constexpr const char* closingClientName = "BELUTA closing";

// Far more than a player's burst; a full queue means the port has stopped taking messages.
constexpr std::size_t QueueCapacity = 1024;

RtMidi::Api toRtMidi(ExternalMidiApi api)
{
    return api == ExternalMidiApi::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

// With an error callback RtMidi neither throws nor prints; it leaves the text for us.
void recordError(RtMidiError::Type, const std::string& text, void* sink)
{
    *static_cast<std::string*>(sink) = text;
}

// What a failure of the server itself is: for ALSA, its sequencer missing.
OpenFailureCause serverFailure(ExternalMidiApi api)
{
    return api == ExternalMidiApi::Alsa ? OpenFailureCause::NoAlsaSequencer
                                        : OpenFailureCause::Unknown;
}

OpenFailure describeOpenFailure(
    ExternalMidiApi api, OpenFailureCause cause, std::string what, const std::string& hint)
{
    while (!what.empty() && (what.back() == '.' || what.back() == '?' || what.back() == ' ')) {
        what.pop_back();
    }
    return { cause,
        std::string("RtMidiBackend::open: cannot open ")
            + (api == ExternalMidiApi::Alsa ? "an ALSA" : "a JACK") + " MIDI port: " + what + ". "
            + hint + (hint.empty() ? "" : " ")
            + "Or play through the built-in synthesizer with --output synth." };
}

} // namespace

struct ExternalPort : PortHandshake<ExternalPort> {
    ExternalPort(ExternalMidiApi api, std::string portMatch)
        : api(api)
        , portMatch(std::move(portMatch))
    {
    }

    const ExternalMidiApi api;
    const std::string portMatch;
    /// With the handshake's diagnostic, once the open has failed.
    OpenFailureCause cause = OpenFailureCause::Unknown;

    // Touched by the port thread only.
    ReservedJackClient outClient; ///< out's JACK client, counted
    std::unique_ptr<RtMidiOut> out;
    std::string lastError;
    bool failureSaid = false;
    /// When each channel's note was last released, by channel * 128 + note; a Note-On clears it.
    std::array<std::chrono::steady_clock::time_point, std::size_t { 16 } * 128> released {};

    // From the owner to the port thread: messages in order, then the request to close.
    MessageQueue<QueueCapacity> queue;
    std::counting_semaphore<> wake { 0 };
    std::atomic<bool> closing = false;

    void requestClose()
    {
        closing = true;
        wake.release();
    }
};

namespace
{

bool openOn(ExternalPort& port, OpenFailure& failure)
{
    const ExternalMidiApi api = port.api;
    if (api == ExternalMidiApi::Jack && !(port.outClient = ReservedJackClient::Reserve()).held()) {
        failure = describeOpenFailure(
            api, OpenFailureCause::NoJackServer, NoJackServer, RtMidiServerHint(toRtMidi(api)));
        return false;
    }
    ProbeGuard guard;
    try {
        auto out = std::make_unique<RtMidiOut>(toRtMidi(api), clientName);
        const std::string log = guard.take();
        if (RtMidiNoServerAnswered(toRtMidi(api), log)) {
            failure = describeOpenFailure(
                api, OpenFailureCause::NoJackServer, NoJackServer, RtMidiServerHint(toRtMidi(api)));
            return false;
        }
        if (port.portMatch.empty()) {
            out->openVirtualPort(virtualPortName);
        } else {
            const unsigned count = out->getPortCount();
            unsigned found = count;
            std::string names;
            const std::string own = std::string(clientName) + ":";
            for (unsigned i = 0; i < count && found == count; ++i) {
                std::string name = out->getPortName(i);
                // The program's own input is not a destination: playing into it would loop.
                if (name.rfind(own, 0) == 0) {
                    continue;
                }
                names += "\n  " + name;
                if (name.find(port.portMatch) != std::string::npos) {
                    found = i;
                }
            }
            if (found == count) {
                const std::string later = guard.take();
                if (names.empty() && !(log + later).empty()) {
                    failure = describeOpenFailure(
                        api, serverFailure(api), log + later, RtMidiServerHint(toRtMidi(api)));
                } else {
                    failure = describeOpenFailure(api, OpenFailureCause::NoSuchPort,
                        "no port whose name contains \"" + port.portMatch + "\"",
                        names.empty() ? "No MIDI input ports were found."
                                      : "MIDI input ports found:" + names + "\n");
                }
                return false;
            }
            out->openPort(found, virtualPortName);
        }
        // From here on RtMidi reports through the callback instead of throwing.
        out->setErrorCallback(recordError, &port.lastError);
        port.out = std::move(out);
        return true;
    } catch (const RtMidiError& error) {
        failure = describeOpenFailure(
            api, serverFailure(api), error.getMessage(), RtMidiServerHint(toRtMidi(api)));
    } catch (const std::exception& error) {
        failure = describeOpenFailure(
            api, serverFailure(api), error.what(), RtMidiServerHint(toRtMidi(api)));
    }
    return false;
}

void sendOn(ExternalPort& port, std::uint32_t message)
{
    const unsigned char status = message & 0xFFu;
    // Program-Change and Channel-Pressure have one data byte; the rest two.
    const bool oneDataByte = (status & 0xF0u) == 0xC0u || (status & 0xF0u) == 0xD0u;
    const unsigned char bytes[3] = { status, static_cast<unsigned char>((message >> 8) & 0xFFu),
        static_cast<unsigned char>((message >> 16) & 0xFFu) };
    const unsigned kind = status & 0xF0u;
    if (kind == 0x80u || kind == 0x90u) {
        const bool off = kind == 0x80u || bytes[2] == 0;
        port.released[(status & 0x0Fu) * 128u + (bytes[1] & 0x7Fu)]
            = off ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point {};
    }
    port.lastError.clear();
    try {
        // RtMidi's JACK output waits, spinning, while its buffer is full: here, not on the GUI.
        port.out->sendMessage(bytes, oneDataByte ? 2 : 3);
    } catch (const std::exception& e) {
        port.lastError = e.what();
    }
    if (!port.lastError.empty() && !port.failureSaid) {
        port.failureSaid = true;
        Say(std::string("the ") + RtMidiApiName(toRtMidi(port.api))
            + " MIDI port failed to send: " + port.lastError);
    }
}

// Counts the cycles a JACK server runs from the moment a client of our own joins it.
struct CycleCount {
    std::atomic<unsigned> cycles = 0;
};

int countCycle(jack_nframes_t /*frames*/, void* data)
{
    static_cast<CycleCount*>(data)->cycles.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Returns once the server has run a few whole cycles, at most after bound. The first cycles of
// a server that stood still come back to back, and what they move between clients is not always
// delivered.
void waitForSteadyCycles(std::chrono::milliseconds bound)
{
    constexpr unsigned Steady = 3;
    jack_client_t* client = OpenJackClient(closingClientName);
    if (client == nullptr) {
        return;
    }
    CycleCount count;
    jack_set_process_callback(client, countCycle, &count);
    if (jack_activate(client) == 0) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (count.cycles.load(std::memory_order_relaxed) < Steady
            && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    CloseJackClient(client);
}

// A JACK server that stood still (stopped, overloaded) loses what its first cycles back move out
// of RtMidi's buffer: Note-Offs sent while it stood were lost in about one close of two. Renaming
// the port to its own name is a request the server answers only once it runs again; when that
// took long, the port waits until the server's cycles are steady again, then the Note-Offs of
// the last seconds go out once more (a second Note-Off for a note that is off changes nothing),
// and RtMidi's close waits for the cycle that moves them.
void sendReleasesAgainAfterStall(ExternalPort& port)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto Stalled = std::chrono::milliseconds(100);
    constexpr auto SettleBound = std::chrono::milliseconds(500);
    const auto asked = Clock::now();
    port.out->setPortName(virtualPortName);
    if (Clock::now() - asked < Stalled) {
        return;
    }
    waitForSteadyCycles(SettleBound);
    const auto since = asked - ServerTimeout;
    for (std::size_t key = 0; key < port.released.size(); ++key) {
        if (port.released[key] != Clock::time_point {} && port.released[key] >= since) {
            const unsigned char noteOff[3] = { static_cast<unsigned char>(0x80u | (key / 128)),
                static_cast<unsigned char>(key % 128), 0 };
            port.out->sendMessage(noteOff, 3);
        }
    }
}

// Owns the RtMidi port from its open to its close; every call into the server happens here.
void runPort(const std::shared_ptr<ExternalPort>& port)
{
    OpenFailure failure;
    const bool opened = openOn(*port, failure);
    port->announce([&](ExternalPort& p) {
        p.settled = true;
        p.opened = opened;
        p.cause = failure.cause;
        p.diagnostic = failure.diagnostic;
    });
    if (opened) {
        bool last = false;
        while (!last) {
            port->wake.acquire();
            // Read before the queue: everything queued before the close request is sent.
            last = port->closing;
            for (std::uint32_t message = 0; port->queue.pop(message);) {
                sendOn(*port, message);
            }
        }
        try {
            if (port->api == ExternalMidiApi::Jack) {
                sendReleasesAgainAfterStall(*port);
            }
            port->out->closePort();
        } catch (const std::exception&) {
        }
    }
    port->out.reset();
    port->outClient.release();
    port->announce([](ExternalPort& p) { p.closed = true; });
}

} // namespace

RtMidiBackend::RtMidiBackend(ExternalMidiApi api, std::string portMatch)
    : api_(api)
    , portMatch_(std::move(portMatch))
{
}

RtMidiBackend::~RtMidiBackend()
{
    close();
}

bool RtMidiBackend::open(OpenFailure& failure)
{
    close();
    auto port = std::make_shared<ExternalPort>(api_, portMatch_);
    std::thread([port] { runPort(port); }).detach();
    if (!port->waitFor([](const ExternalPort& p) { return p.settled; })) {
        // The thread closes the port if the server ever answers.
        port->requestClose();
        failure = describeOpenFailure(api_, OpenFailureCause::ServerNotAnswering,
            RtMidiNotAnswering(toRtMidi(api_)),
            std::string("Is it stopped or overloaded? Restart it or wait until it answers."));
        return false;
    }
    {
        std::lock_guard lock(port->mutex);
        if (!port->opened) {
            failure = { port->cause, port->diagnostic };
            return false;
        }
    }
    port_ = std::move(port);
    dropSaid_ = false;
    return true;
}

bool RtMidiBackend::send(std::uint32_t message)
{
    if (!port_) {
        return false;
    }
    if (port_->queue.push(message)) {
        port_->wake.release();
        return true;
    }
    if (!dropSaid_) {
        dropSaid_ = true;
        Say(std::string("the ") + RtMidiApiName(toRtMidi(api_))
            + " MIDI port is not taking messages (its server does not answer); dropping them");
    }
    return false;
}

void RtMidiBackend::close()
{
    if (!port_) {
        return;
    }
    const auto port = std::move(port_);
    port->requestClose();
    if (!port->waitFor([](const ExternalPort& p) { return p.closed; })) {
        Say(std::string("the ") + RtMidiApiName(toRtMidi(api_)) + " MIDI port did not close: "
            + RtMidiNotAnswering(toRtMidi(api_)) + "; leaving it behind");
    }
}

std::vector<std::string> RtMidiBackend::listPorts(ExternalMidiApi api, std::string& error)
{
    return ListRtMidiPorts<RtMidiOut>(toRtMidi(api), clientName, error);
}

} // namespace beluta
