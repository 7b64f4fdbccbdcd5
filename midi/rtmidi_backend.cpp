/*
 * Sends packed MIDI messages to an ALSA or JACK port through RtMidi, either a virtual one it
 * creates or an existing one it finds by name. Opening builds the RtMidiOut in a local variable
 * and hands it to the object only once the port is open, so a failed open leaves the backend
 * closed. Until then errors arrive as exceptions; afterwards a callback writes them into a string
 * that send() clears and then reads. For JACK, a second client watches for the server's shutdown,
 * and send() asks it before touching RtMidi. Listing ports needs no backend object and uses a
 * client of its own.
 */
#include "rtmidi_backend.h"

#include "probe_guard.h"

#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <atomic>

namespace beluta
{

namespace
{

constexpr const char* clientName = "BELUTA";
constexpr const char* virtualPortName = "MIDI out";

RtMidi::Api toRtMidi(ExternalMidiApi api)
{
    return api == ExternalMidiApi::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

const char* apiName(ExternalMidiApi api)
{
    return api == ExternalMidiApi::Alsa ? "ALSA" : "JACK";
}

// With an error callback RtMidi neither throws nor prints; it leaves the text for us.
void recordError(RtMidiError::Type, const std::string& text, void* sink)
{
    *static_cast<std::string*>(sink) = text;
}

std::string serverHint(ExternalMidiApi api)
{
    return api == ExternalMidiApi::Alsa
        ? "Is the ALSA sequencer available (/dev/snd/seq, kernel module snd-seq)?"
        : "Is a JACK server running (jackd, or PipeWire's JACK support)?";
}

std::string describeOpenFailure(ExternalMidiApi api, std::string what, const std::string& hint)
{
    // The message adds its own full stop after this text, so trailing dots, question marks and
    // spaces come off first: "no server. " is cut to "no server".
    while (!what.empty() && (what.back() == '.' || what.back() == '?' || what.back() == ' ')) {
        what.pop_back();
    }
    return std::string("RtMidiBackend::open: cannot open ")
        + (api == ExternalMidiApi::Alsa ? "an ALSA" : "a JACK") + " MIDI port: " + what + ". "
        + hint + (hint.empty() ? "" : " ")
        + "Or play through the built-in synthesizer with --output synth.";
}

} // namespace

// RtMidi's JACK output waits, spinning, for room in a buffer that only the server's process cycle
// empties: once the server has gone, the buffer fills and the next send never returns. A client
// of our own hears of the server's shutdown, and sends stop reaching RtMidi from then on.
class JackServerWatch
{
public:
    // JackNoStartServer keeps this client from launching a server itself. If it cannot connect or
    // activate, client_ is null and lost() stays false.
    JackServerWatch()
        : client_(jack_client_open("BELUTA-watch", JackNoStartServer, nullptr))
    {
        if (client_ != nullptr) {
            // The callback has to be registered before jack_activate(). JACK may run it on another
            // thread, which is why lost_ is atomic.
            jack_on_shutdown(client_, &JackServerWatch::serverGone, this);
            if (jack_activate(client_) != 0) {
                jack_client_close(client_);
                client_ = nullptr;
            }
        }
    }
    ~JackServerWatch()
    {
        if (client_ != nullptr) {
            jack_client_close(client_);
        }
    }
    // JACK holds this object's address as the callback's argument, so the watch must stay where it
    // was built.
    JackServerWatch(const JackServerWatch&) = delete;
    JackServerWatch& operator=(const JackServerWatch&) = delete;

    /// True once the server has shut down.
    bool lost() const { return lost_; }

private:
    static void serverGone(void* watch) { static_cast<JackServerWatch*>(watch)->lost_ = true; }

    jack_client_t* client_;
    std::atomic<bool> lost_ = false;
};

RtMidiBackend::RtMidiBackend(ExternalMidiApi api, std::string portMatch)
    : api_(api)
    , portMatch_(std::move(portMatch))
{
}

// Defined here because the unique_ptr members need RtMidiOut and JackServerWatch as complete types
// to delete them; the header only declares them.
RtMidiBackend::~RtMidiBackend()
{
    close();
}

bool RtMidiBackend::open(std::string& diagnostic)
{
    close();
    ProbeGuard guard;
    try {
        auto out = std::make_unique<RtMidiOut>(toRtMidi(api_), clientName);
        if (portMatch_.empty()) {
            out->openVirtualPort(virtualPortName);
        } else {
            const unsigned count = out->getPortCount();
            unsigned found = count;
            std::string names;
            // found == count means "no match yet", since valid indexes end at count - 1. With
            // three ports and a match at index 1 the loop stops with found at 1; without a match
            // found stays 3 and names holds all three for the message.
            for (unsigned i = 0; i < count && found == count; ++i) {
                std::string name = out->getPortName(i);
                names += "\n  " + name;
                if (name.find(portMatch_) != std::string::npos) {
                    found = i;
                }
            }
            if (found == count) {
                const std::string log = guard.take();
                // No port names together with captured text suggests the MIDI system itself could
                // not be reached, so that text is given as the reason rather than the missing
                // name.
                if (names.empty() && !log.empty()) {
                    diagnostic = describeOpenFailure(api_, log, serverHint(api_));
                } else {
                    diagnostic = describeOpenFailure(api_,
                        "no port whose name contains \"" + portMatch_ + "\"",
                        names.empty() ? "No MIDI input ports were found."
                                      : "MIDI input ports found:" + names + "\n");
                }
                return false;
            }
            out->openPort(found, virtualPortName);
        }
        // From here on RtMidi reports through the callback instead of throwing.
        out->setErrorCallback(recordError, &lastError_);
        if (api_ == ExternalMidiApi::Jack) {
            jackWatch_ = std::make_unique<JackServerWatch>();
        }
        out_ = std::move(out);
        return true;
    } catch (const RtMidiError& error) {
        diagnostic = describeOpenFailure(api_, error.getMessage(), serverHint(api_));
    } catch (const std::exception& error) {
        diagnostic = describeOpenFailure(api_, error.what(), serverHint(api_));
    }
    return false;
}

bool RtMidiBackend::send(std::uint32_t message)
{
    if (!out_ || (jackWatch_ && jackWatch_->lost())) {
        return false;
    }
    // The status is the lowest byte: 0x00643C90 goes out as 90 3C 64, and 0x000005C0 as the two
    // bytes C0 05.
    const unsigned char status = message & 0xFFu;
    // Program-Change and Channel-Pressure have one data byte; the rest two.
    const bool oneDataByte = (status & 0xF0u) == 0xC0u || (status & 0xF0u) == 0xD0u;
    const unsigned char bytes[3] = { status, static_cast<unsigned char>((message >> 8) & 0xFFu),
        static_cast<unsigned char>((message >> 16) & 0xFFu) };
    // sendMessage() returns nothing, so success is read from this string: it is filled again only
    // if the callback or the catch below writes to it.
    lastError_.clear();
    try {
        out_->sendMessage(bytes, oneDataByte ? 2 : 3);
    } catch (const std::exception& e) {
        lastError_ = e.what();
    }
    return lastError_.empty();
}

void RtMidiBackend::close()
{
    if (out_) {
        // The destructor runs this too, and an exception leaving a destructor would end the
        // program.
        try {
            out_->closePort();
        } catch (const std::exception&) {
        }
        out_.reset();
    }
    // lost_ is never set back to false, so the next JACK open needs a new watch.
    jackWatch_.reset();
}

std::vector<std::string> RtMidiBackend::listPorts(ExternalMidiApi api, std::string& error)
{
    std::vector<std::string> names;
    ProbeGuard guard;
    try {
        RtMidiOut out(toRtMidi(api), clientName);
        std::string ignored;
        out.setErrorCallback(recordError, &ignored);
        for (unsigned i = 0, n = out.getPortCount(); i < n; ++i) {
            names.push_back(out.getPortName(i));
        }
        // The JACK API does not throw without a server; it only warns.
        if (const std::string log = guard.take(); names.empty() && !log.empty()) {
            // Captured text counts as a failure only when no port was listed; beside a list with
            // ports it is dropped.
            error = std::string(apiName(api)) + " unavailable: " + log;
        }
    } catch (const std::exception& e) {
        error = std::string(apiName(api)) + " unavailable: " + e.what();
    }
    return names;
}

} // namespace beluta
