/*
 * Opens an input port on the ALSA sequencer and passes what arrives there to a MidiInputFeed until
 * it is closed. The port is set up completely on the caller's thread, with its subscriptions,
 * before two threads start. One polls the sequencer and gives its events to AlsaSequencerEvents,
 * the other runs the feed's relay. Both watch closing_, and the sequencer handle is freed only
 * after both have ended.
 */
#include "alsa_sequencer_input.h"

#include "alsa_sequencer_events.h"
#include "logs/probe_guard.h"

#include <alsa/asoundlib.h>

#include <poll.h>
#include <vector>

namespace beluta
{

namespace
{

constexpr const char* clientName = "BELUTA";
constexpr const char* inputPortName = "MIDI in";
// How long the threads wait before they look whether the input is closing.
constexpr int WaitMs = 100;

std::string describeOpenFailure(const std::string& what)
{
    return "AlsaSequencerInput::open: cannot open an ALSA MIDI input: " + what
        + ". Is the ALSA sequencer there (the kernel module snd-seq)? Or leave out --input.";
}

// Connects the first readable port whose "client:port" name contains match to port; false, with
// the names seen, when none does.
bool connectSource(snd_seq_t* seq, int port, const std::string& match, std::string& names)
{
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* source = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&source);
    constexpr unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
    // -1 stands before the first client, so the first query finds the lowest number; the port
    // search below starts the same way.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0) {
        const int id = snd_seq_client_info_get_client(client);
        if (id == snd_seq_client_id(seq) || id == SND_SEQ_CLIENT_SYSTEM) {
            continue;
        }
        snd_seq_port_info_set_client(source, id);
        snd_seq_port_info_set_port(source, -1);
        while (snd_seq_query_next_port(seq, source) >= 0) {
            // Both bits are needed: one lets the port be read, the other lets it be subscribed to.
            if ((snd_seq_port_info_get_capability(source) & readable) != readable) {
                continue;
            }
            const std::string name = std::string(snd_seq_client_info_get_name(client)) + ":"
                + snd_seq_port_info_get_name(source);
            names += "\n  " + name;
            if (name.find(match) != std::string::npos) {
                // The first match decides: if it cannot be connected the search ends with false,
                // even if a later name would match too. Its name is already in the list the caller
                // shows.
                return snd_seq_connect_from(seq, port, id, snd_seq_port_info_get_port(source)) >= 0;
            }
        }
    }
    return false;
}

} // namespace

// Owns the handle, so that a failed open() closes it on its way out just as close() does.
struct AlsaSequencerInput::Sequencer {
    snd_seq_t* seq = nullptr;
    ~Sequencer()
    {
        if (seq != nullptr) {
            snd_seq_close(seq);
        }
    }
};

AlsaSequencerInput::AlsaSequencerInput(InputChoice choice)
    : choice_(std::move(choice))
{
}

AlsaSequencerInput::~AlsaSequencerInput()
{
    close();
}

MidiInputFeed& AlsaSequencerInput::feed()
{
    return feed_;
}

bool AlsaSequencerInput::open(std::string& diagnostic)
{
    // A second open would assign to threads that are still running, which ends the program.
    if (sequencer_) {
        diagnostic = "AlsaSequencerInput::open: the input was opened before";
        return false;
    }
    // ALSA's own lines about the open go into the diagnostic's place, not onto standard error.
    ProbeGuard guard;
    // Kept local until each step has succeeded: an early return closes the handle and leaves
    // sequencer_ empty, so open() can be tried again.
    auto sequencer = std::make_unique<Sequencer>();
    if (const int error = snd_seq_open(&sequencer->seq, "default", SND_SEQ_OPEN_INPUT, 0);
        error < 0) {
        sequencer->seq = nullptr;
        diagnostic = describeOpenFailure(snd_strerror(error));
        return false;
    }
    snd_seq_t* seq = sequencer->seq;
    snd_seq_set_client_name(seq, clientName);
    const int port = snd_seq_create_simple_port(seq, inputPortName,
        SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) {
        diagnostic = describeOpenFailure(snd_strerror(port));
        return false;
    }
    // The system's announcements tell of subscriptions that end and of ports and clients gone.
    if (const int error
        = snd_seq_connect_from(seq, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
        error < 0) {
        diagnostic = describeOpenFailure(
            std::string("no announcements from the sequencer: ") + snd_strerror(error));
        return false;
    }
    std::string names;
    // Without a text the port just waits for others to connect. The check matters because an empty
    // text is found in every name and would connect the first source.
    if (!choice_.portMatch.empty() && !connectSource(seq, port, choice_.portMatch, names)) {
        diagnostic = describeOpenFailure("no source whose name contains \"" + choice_.portMatch
            + "\" could be connected. "
            + (names.empty() ? "No MIDI sources were found." : "MIDI sources found:" + names));
        return false;
    }
    // This is the address that ended subscriptions are compared with. The reader uses events_ and
    // sequencer_ without a lock, so both must be set before it starts.
    events_ = std::make_unique<AlsaSequencerEvents>(feed_,
        snd_seq_addr_t {
            static_cast<unsigned char>(snd_seq_client_id(seq)), static_cast<unsigned char>(port) });
    sequencer_ = std::move(sequencer);
    reader_ = std::thread([this] { read(); });
    relay_ = std::thread([this] {
        while (!closing_) {
            feed_.relay(std::chrono::milliseconds(WaitMs));
        }
    });
    return true;
}

void AlsaSequencerInput::read()
{
    snd_seq_t* seq = sequencer_->seq;
    std::vector<pollfd> fds(static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq, POLLIN)));
    snd_seq_poll_descriptors(seq, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
    while (!closing_) {
        // A timeout gives 0 and an interrupted wait -1; either way closing_ is looked at again.
        if (::poll(fds.data(), fds.size(), WaitMs) <= 0) {
            continue;
        }
        snd_seq_event_t* event = nullptr;
        // poll() does not see events the library has already buffered, so they are all taken
        // before the next wait. The handle was opened in blocking mode: asking first whether
        // something is pending keeps the read from waiting while closing_ goes unseen.
        while (snd_seq_event_input_pending(seq, 1) > 0 && snd_seq_event_input(seq, &event) >= 0) {
            if (event != nullptr) {
                events_->take(*event);
            }
        }
    }
}

void AlsaSequencerInput::close()
{
    // Makes the destructor's call harmless after an earlier close() or a failed open().
    if (!sequencer_) {
        return;
    }
    // Set before the relay is interrupted, so that its loop finds the flag when relay() returns.
    closing_ = true;
    feed_.interruptRelay();
    reader_.join();
    relay_.join();
    // The reader works on this handle until it is joined. Neither thread may call close() itself,
    // since it would be joining itself.
    sequencer_.reset();
}

} // namespace beluta
