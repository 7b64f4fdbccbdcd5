#include "rtmidi_input.h"

#include "logs/jack_clients.h"
#include "logs/probe_guard.h"
#include "midi/bounded_call.h"
#include "midi/program_names.h"
#include "midi/standard_error.h"
#include "port_handshake.h"
#include "rtmidi_api.h"

#include <jack/jack.h>
#include <jack/uuid.h>
#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace beluta
{

namespace
{

constexpr const char* clientName = ProgramName;
constexpr const char* inputPortName = "MIDI in";
// Registers no ports: it only watches the connections of the input port.
constexpr const char* watchClientName = "BELUTA input watch";
// How often the input's thread looks at the senders and for a stopped server.
constexpr std::chrono::milliseconds WatchPeriod { 10 };
// How long after the open the watch client is activated.
constexpr std::chrono::milliseconds WatchDelay { 300 };

// A name for the input port that no other port has, so that the watch can find it among the
// "MIDI in" ports of other copies of the program before it takes its own name.
std::string uniquePortName()
{
    static std::atomic<unsigned> opened = 0;
    // Letters, digits and hyphens only: JACK reads the name as a regular expression.
    return std::string(inputPortName) + "-opening-" + std::to_string(::getpid()) + "-"
        + std::to_string(opened.fetch_add(1));
}

RtMidi::Api toRtMidi(InputChoice::Kind kind)
{
    return kind == InputChoice::Kind::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

std::string describeOpenFailure(InputChoice::Kind kind, std::string what, const std::string& hint)
{
    while (!what.empty() && (what.back() == '.' || what.back() == '?' || what.back() == ' ')) {
        what.pop_back();
    }
    return std::string("RtMidiInput::open: cannot open ")
        + (kind == InputChoice::Kind::Alsa ? "an ALSA" : "a JACK") + " MIDI input: " + what + ". "
        + hint + (hint.empty() ? "" : " ") + "Or leave out --input.";
}

void ignoreError(RtMidiError::Type, const std::string&, void*) { }

} // namespace

struct InputPort : PortHandshake<InputPort> {
    explicit InputPort(InputChoice choice)
        : choice(std::move(choice))
    {
    }

    const InputChoice choice;
    MidiInputFeed feed;

    // Touched by the port thread only.
    ReservedJackClient inClient; ///< in's JACK client, counted
    std::unique_ptr<RtMidiIn> in;
    jack_client_t* watch = nullptr;
    /// The input port as the watch client sees it; set before the watch runs.
    jack_port_t* watchedPort = nullptr;
    /// The full names of the ports connected to it when last looked, sorted.
    std::vector<std::string> senders;
    std::atomic<bool> serverGone = false;

    std::atomic<bool> closing = false;

    void requestClose()
    {
        closing = true;
        feed.interruptRelay();
    }
};

namespace
{

// RtMidi calls this on its reading thread (JACK's process thread for JACK): it only queues.
void received(double, std::vector<unsigned char>* message, void* data)
{
    if (message != nullptr) {
        static_cast<InputPort*>(data)->feed.deliver(message->data(), message->size());
    }
}

void watchShutDown(void* data)
{
    JackServerLost();
    auto& port = *static_cast<InputPort*>(data);
    port.serverGone = true;
    port.feed.interruptRelay();
}

// The full names of the ports connected to the input port now.
std::vector<std::string> connectedPorts(const InputPort& port)
{
    std::vector<std::string> names;
    const char** connections = jack_port_get_all_connections(port.watch, port.watchedPort);
    for (const char** c = connections; c != nullptr && *c != nullptr; ++c) {
        names.emplace_back(*c);
    }
    jack_free(static_cast<void*>(connections));
    std::sort(names.begin(), names.end());
    return names;
}

// JACK merges what every sender sends on the one port, so a sender that leaves takes with it
// every note the input holds: one cut short is better than one of the leaver's sounding on.
// The connections are read, not called back: a client's callbacks run only once it is active,
// and the watch may not be yet.
void watchSenders(InputPort& port)
{
    if (port.watchedPort == nullptr) {
        return;
    }
    std::vector<std::string> now = connectedPorts(port);
    if (!std::includes(now.begin(), now.end(), port.senders.begin(), port.senders.end())) {
        port.feed.inputGone();
    }
    port.senders = std::move(now);
}

// Opens the client that watches the connections of the input port, which still has its unique
// name, and finds the port by it; false when the port is not found.
bool findWatchedPort(InputPort& port, const std::string& uniqueName)
{
    port.watch = OpenJackClient(watchClientName);
    if (port.watch == nullptr) {
        return false;
    }
    const std::string pattern = ":" + uniqueName + "$";
    const char** ports
        = jack_get_ports(port.watch, pattern.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    if (ports != nullptr && ports[0] != nullptr && ports[1] == nullptr) {
        port.watchedPort = jack_port_by_name(port.watch, ports[0]);
    }
    jack_free(static_cast<void*>(ports));
    if (port.watchedPort == nullptr) {
        CloseJackClient(port.watch);
        port.watch = nullptr;
        return false;
    }
    jack_on_shutdown(port.watch, watchShutDown, &port);
    return true;
}

// Activates the watch client, which tells of a server that stops.
void activateWatch(InputPort& port)
{
    if (port.watch != nullptr && jack_activate(port.watch) != 0) {
        CloseJackClient(port.watch);
        port.watch = nullptr;
        port.watchedPort = nullptr;
    }
}

bool openOn(InputPort& port, std::string& diagnostic)
{
    const InputChoice::Kind kind = port.choice.kind;
    const bool jack = kind == InputChoice::Kind::Jack;
    if (jack && !(port.inClient = ReservedJackClient::Reserve()).held()) {
        diagnostic = describeOpenFailure(kind, NoJackServer, RtMidiServerHint(toRtMidi(kind)));
        return false;
    }
    ProbeGuard guard;
    try {
        port.in = std::make_unique<RtMidiIn>(toRtMidi(kind), clientName, 100);
        RtMidiIn* in = port.in.get();
        const std::string log = guard.take();
        if (RtMidiNoServerAnswered(toRtMidi(kind), log)) {
            diagnostic = describeOpenFailure(kind, NoJackServer, RtMidiServerHint(toRtMidi(kind)));
            return false;
        }
        // Channel messages only: no system exclusive, clock or active sensing.
        in->ignoreTypes(true, true, true);
        in->setCallback(received, &port);
        // On JACK the port opens under a name of its own until the watch has found it.
        const std::string openName = jack ? uniquePortName() : std::string(inputPortName);
        if (port.choice.portMatch.empty()) {
            in->openVirtualPort(openName);
        } else {
            const unsigned count = in->getPortCount();
            unsigned found = count;
            std::string names;
            for (unsigned i = 0; i < count && found == count; ++i) {
                const std::string name = in->getPortName(i);
                names += "\n  " + name;
                if (name.find(port.choice.portMatch) != std::string::npos) {
                    found = i;
                }
            }
            if (found == count) {
                diagnostic = describeOpenFailure(kind,
                    "no source whose name contains \"" + port.choice.portMatch + "\"",
                    names.empty() ? "No MIDI sources were found."
                                  : "MIDI sources found:" + names + "\n");
                return false;
            }
            in->openPort(found, openName);
        }
        if (jack) {
            findWatchedPort(port, openName);
            in->setPortName(inputPortName);
        }
        in->setErrorCallback(ignoreError, nullptr);
        return true;
    } catch (const RtMidiError& error) {
        diagnostic
            = describeOpenFailure(kind, error.getMessage(), RtMidiServerHint(toRtMidi(kind)));
    } catch (const std::exception& error) {
        diagnostic = describeOpenFailure(kind, error.what(), RtMidiServerHint(toRtMidi(kind)));
    }
    return false;
}

// Closes the input's clients, and first its port when it opened; they are not touched again.
void closeClients(InputPort& port, bool opened)
{
    if (port.in && opened) {
        try {
            port.in->cancelCallback();
            port.in->closePort();
        } catch (const std::exception&) {
        }
    }
    port.in.reset();
    port.inClient.release();
    CloseJackClient(port.watch);
    port.watch = nullptr;
    port.watchedPort = nullptr;
}

// A server that stops takes the senders' held notes with it. Any client of the process that
// lost its server, the watch or another, means the input's are lost too: they are closed at
// once, before an open elsewhere could make libjack free them.
void watchServer(InputPort& port)
{
    const bool gone = port.serverGone.exchange(false);
    if (!port.inClient.held() || !(gone || JackClientsLost())) {
        return;
    }
    if (port.watch != nullptr) {
        port.feed.inputGone();
        Say("the JACK server of the MIDI input has stopped");
    }
    closeClients(port, true);
}

// Owns the RtMidi port from its open to its close; every call into the server happens here.
void runPort(const std::shared_ptr<InputPort>& port)
{
    std::string diagnostic;
    const bool opened = openOn(*port, diagnostic);
    port->announce([&](InputPort& p) {
        p.settled = true;
        p.opened = opened;
        p.diagnostic = diagnostic;
    });
    if (opened) {
        // The watch client is activated once the input's own client runs: a second client of
        // this process activated beside it at once could leave the input's client never
        // processing. Its connections are read from the start.
        const auto activateAt = std::chrono::steady_clock::now() + WatchDelay;
        bool activated = false;
        auto lookAt = std::chrono::steady_clock::now();
        while (!port->closing) {
            port->feed.relay(WatchPeriod);
            const auto now = std::chrono::steady_clock::now();
            if (!activated && now >= activateAt) {
                activated = true;
                activateWatch(*port);
            }
            watchServer(*port);
            if (now >= lookAt) {
                lookAt = now + WatchPeriod;
                watchSenders(*port);
            }
        }
    }
    closeClients(*port, opened);
    port->announce([](InputPort& p) { p.closed = true; });
}

} // namespace

RtMidiInput::RtMidiInput(InputChoice choice)
    : choice_(std::move(choice))
    , port_(std::make_shared<InputPort>(choice_))
{
}

RtMidiInput::~RtMidiInput()
{
    close();
}

MidiInputFeed& RtMidiInput::feed()
{
    return port_->feed;
}

bool RtMidiInput::open(std::string& diagnostic)
{
    if (started_) {
        diagnostic = "RtMidiInput::open: the input was opened before";
        return false;
    }
    started_ = true;
    const auto port = port_;
    std::thread([port] { runPort(port); }).detach();
    if (!port->waitFor([](const InputPort& p) { return p.settled; })) {
        port->requestClose();
        diagnostic = describeOpenFailure(choice_.kind, RtMidiNotAnswering(toRtMidi(choice_.kind)),
            "Is it stopped or overloaded? Restart it or wait until it answers.");
        return false;
    }
    std::lock_guard lock(port->mutex);
    if (!port->opened) {
        diagnostic = port->diagnostic;
        return false;
    }
    open_ = true;
    return true;
}

void RtMidiInput::close()
{
    if (!open_) {
        return;
    }
    open_ = false;
    port_->requestClose();
    if (!port_->waitFor([](const InputPort& p) { return p.closed; })) {
        Say(std::string("the ") + RtMidiApiName(toRtMidi(choice_.kind))
            + " MIDI input did not close: " + RtMidiNotAnswering(toRtMidi(choice_.kind))
            + "; leaving it behind");
    }
}

std::vector<std::string> RtMidiInput::listSources(InputChoice::Kind kind, std::string& error)
{
    return ListRtMidiPorts<RtMidiIn>(toRtMidi(kind), clientName, error);
}

} // namespace beluta
