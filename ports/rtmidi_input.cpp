#include "rtmidi_input.h"

#include "midi/bounded_call.h"
#include "midi/program_names.h"
#include "outputs/probe_guard.h"
#include "port_handshake.h"
#include "rtmidi_api.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace beluta
{

namespace
{

constexpr const char* clientName = ProgramName;
constexpr const char* inputPortName = "MIDI in";
// Registers no ports: it only watches the connections of the input port.
constexpr const char* watchClientName = "BELUTA input watch";
// How often the input's thread looks for a stopped server when nothing arrives.
constexpr std::chrono::milliseconds WatchPeriod { 100 };
// How long after the open the watch of the senders starts.
constexpr std::chrono::milliseconds WatchDelay { 300 };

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

// The full names of the JACK MIDI ports that take input and are called "MIDI in".
std::vector<std::string> inputPortsNamedLikeOurs(jack_client_t* client)
{
    std::vector<std::string> names;
    const std::string pattern = std::string(":") + inputPortName + "$";
    const char** ports
        = jack_get_ports(client, pattern.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    for (const char** p = ports; p != nullptr && *p != nullptr; ++p) {
        names.emplace_back(*p);
    }
    jack_free(static_cast<void*>(ports));
    return names;
}

} // namespace

struct InputPort : PortHandshake<InputPort> {
    explicit InputPort(InputChoice choice)
        : choice(std::move(choice))
    {
    }

    const InputChoice choice;
    MidiInputFeed feed;

    // Touched by the port thread only.
    std::unique_ptr<RtMidiIn> in;
    jack_client_t* watch = nullptr;
    std::string watchedPort; ///< the full JACK name of our input port; set before the watch runs
    std::atomic<int> senders = 0; ///< connections to the input port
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
    auto& port = *static_cast<InputPort*>(data);
    port.serverGone = true;
    port.feed.interruptRelay();
}

// JACK tells every client of every connection made or broken; the last sender to disconnect
// takes its held notes with it.
void watchConnection(jack_port_id_t a, jack_port_id_t b, int connect, void* data)
{
    auto& port = *static_cast<InputPort*>(data);
    bool ours = false;
    for (jack_port_id_t id : { a, b }) {
        const jack_port_t* end = jack_port_by_id(port.watch, id);
        ours = ours || (end != nullptr && port.watchedPort == jack_port_name(end));
    }
    if (!ours) {
        return;
    }
    if (connect != 0) {
        port.senders.fetch_add(1);
    } else if (port.senders.fetch_sub(1) <= 1) {
        port.senders.store(0);
        port.feed.inputGone();
    }
}

// Opens the client that watches the connections of the input port. Ours is the one port called
// "MIDI in" of a client whose name begins with ours; with another BELUTA's input on the same
// server, senders that leave are not noticed.
void openWatch(InputPort& port)
{
    port.watch = jack_client_open(watchClientName, JackNoStartServer, nullptr);
    if (port.watch == nullptr) {
        return;
    }
    std::vector<std::string> ours;
    for (const std::string& name : inputPortsNamedLikeOurs(port.watch)) {
        if (name.rfind(clientName, 0) == 0) {
            ours.push_back(name);
        }
    }
    if (ours.size() != 1) {
        jack_client_close(port.watch);
        port.watch = nullptr;
        return;
    }
    port.watchedPort = ours.front();
    // Connected to a source already, or waiting for senders.
    port.senders = port.choice.portMatch.empty() ? 0 : 1;
    jack_on_shutdown(port.watch, watchShutDown, &port);
    jack_set_port_connect_callback(port.watch, watchConnection, &port);
    if (jack_activate(port.watch) != 0) {
        jack_client_close(port.watch);
        port.watch = nullptr;
    }
}

bool openOn(InputPort& port, std::string& diagnostic)
{
    const InputChoice::Kind kind = port.choice.kind;
    ProbeGuard guard;
    try {
        auto in = std::make_unique<RtMidiIn>(toRtMidi(kind), clientName, 100);
        const std::string log = guard.take();
        if (RtMidiNoServerAnswered(toRtMidi(kind), log)) {
            diagnostic = describeOpenFailure(kind, NoJackServer, RtMidiServerHint(toRtMidi(kind)));
            return false;
        }
        // Channel messages only: no system exclusive, clock or active sensing.
        in->ignoreTypes(true, true, true);
        in->setCallback(received, &port);
        if (port.choice.portMatch.empty()) {
            in->openVirtualPort(inputPortName);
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
            in->openPort(found, inputPortName);
        }
        in->setErrorCallback(ignoreError, nullptr);
        port.in = std::move(in);
        return true;
    } catch (const RtMidiError& error) {
        diagnostic
            = describeOpenFailure(kind, error.getMessage(), RtMidiServerHint(toRtMidi(kind)));
    } catch (const std::exception& error) {
        diagnostic = describeOpenFailure(kind, error.what(), RtMidiServerHint(toRtMidi(kind)));
    }
    return false;
}

// A server that stops takes the senders' held notes with it.
void watchServer(InputPort& port)
{
    if (port.watch != nullptr && port.serverGone.exchange(false)) {
        port.feed.inputGone();
        std::fprintf(stderr, "beluta: the JACK server of the MIDI input has stopped\n");
        jack_client_close(port.watch);
        port.watch = nullptr;
    }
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
        // The watch joins once the input's own client runs: a second client of this process
        // activated beside it at once could leave the input's client never processing.
        const auto watchFrom = std::chrono::steady_clock::now() + WatchDelay;
        bool watching = port->choice.kind != InputChoice::Kind::Jack;
        while (!port->closing) {
            port->feed.relay(WatchPeriod);
            if (!watching && std::chrono::steady_clock::now() >= watchFrom) {
                watching = true;
                openWatch(*port);
            }
            watchServer(*port);
        }
        try {
            port->in->cancelCallback();
            port->in->closePort();
        } catch (const std::exception&) {
        }
    }
    port->in.reset();
    if (port->watch != nullptr) {
        jack_client_close(port->watch);
        port->watch = nullptr;
    }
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
        std::fprintf(stderr, "beluta: the %s MIDI input did not close: %s; leaving it behind\n",
            RtMidiApiName(toRtMidi(choice_.kind)),
            RtMidiNotAnswering(toRtMidi(choice_.kind)).c_str());
    }
}

std::vector<std::string> RtMidiInput::listSources(InputChoice::Kind kind, std::string& error)
{
    return ListRtMidiPorts<RtMidiIn>(toRtMidi(kind), clientName, error);
}

} // namespace beluta
