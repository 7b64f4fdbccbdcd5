#include "jack_audio_output.h"

#include "logs/jack_clients.h"
#include "logs/probe_guard.h"
#include "midi/bounded_call.h"
#include "midi/program_names.h"
#include "synth_renderer.h"

#include <jack/jack.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <future>

namespace beluta
{

namespace
{

struct ClientCloser {
    void operator()(jack_client_t* client) const { CloseJackClient(client); }
};
using ClientPtr = std::unique_ptr<jack_client_t, ClientCloser>;

// Waits until the future is ready or timeout passes, and sooner once cancel (when given) is set.
template <typename Future>
bool readyUnless(Future& future, std::chrono::milliseconds timeout, const std::atomic<bool>* cancel)
{
    constexpr auto Slice = std::chrono::milliseconds(20);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (future.wait_for(Slice) != std::future_status::ready) {
        if ((cancel != nullptr && *cancel) || std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
    return true;
}

// Opens a client without ever starting a server. A stopped server never answers, so the open
// runs on a thread of its own; one that answers too late, or after cancel was set, closes its
// client itself. libjack's complaints on the way are collected into log.
ClientPtr openClient(std::string& log, const std::atomic<bool>* cancel = nullptr)
{
    struct Pending {
        std::mutex mutex;
        bool abandoned = false;
    };
    auto pending = std::make_shared<Pending>();
    std::promise<std::pair<jack_client_t*, std::string>> opened;
    auto result = opened.get_future();
    std::thread([pending, opened = std::move(opened)]() mutable {
        ProbeGuard guard;
        jack_client_t* client = OpenJackClient(ProgramName);
        std::string said = guard.take();
        std::lock_guard lock(pending->mutex);
        if (pending->abandoned) {
            CloseJackClient(client);
            return;
        }
        opened.set_value({ client, std::move(said) });
    }).detach();
    auto take = [&] {
        auto [client, said] = result.get();
        log = std::move(said);
        return ClientPtr(client);
    };
    if (readyUnless(result, ServerTimeout, cancel)) {
        return take();
    }
    std::lock_guard lock(pending->mutex);
    if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        return take();
    }
    pending->abandoned = true;
    log = "the JACK server did not answer within " + ServerTimeoutText();
    return nullptr;
}

} // namespace

struct JackAudioOutput::Connection {
    ClientPtr client;
    jack_port_t* left = nullptr;
    jack_port_t* right = nullptr;
    SynthRenderer* renderer = nullptr;
    std::shared_ptr<StreamLife> life; ///< outlives the output, as the connection may
    std::atomic<bool> muted { false }; ///< set before the close: the callback renders nothing
    /// The output to tell of a loss, null once the connection is retired: a close that times out
    /// leaves the connection to libjack after the output has gone.
    std::mutex ownerMutex;
    JackAudioOutput* owner = nullptr; ///< guarded by ownerMutex
};

namespace
{

// Closes a connection without waiting on a stopped server for more than a few seconds. The
// callbacks are muted and cut off from the output first; a close that does not return in time
// goes on by itself and frees the connection once libjack lets go of it, so that a server that
// wakes up or dies later never calls into freed memory. The wait ends early once cancel (when
// given) is set.
void retire(std::unique_ptr<JackAudioOutput::Connection> connection,
    const std::atomic<bool>* cancel = nullptr)
{
    if (!connection) {
        return;
    }
    connection->muted = true;
    {
        std::lock_guard lock(connection->ownerMutex);
        connection->owner = nullptr;
    }
    if (!connection->client) {
        return;
    }
    std::shared_ptr<JackAudioOutput::Connection> shared(std::move(connection));
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    std::thread([shared, closed]() mutable {
        CloseJackClient(shared->client.release());
        shared.reset();
        closed->set_value();
    }).detach();
    readyUnless(done, ServerTimeout, cancel);
}

} // namespace

JackAudioOutput::JackAudioOutput(std::optional<int> askedMs, AudioLossHandler onLoss)
    : askedMs_(askedMs)
    , onLoss_(std::move(onLoss))
    , life_(std::make_shared<StreamLife>("the JACK server", onLoss_))
{
}

JackAudioOutput::~JackAudioOutput()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (watcher_.joinable()) {
        watcher_.join();
    }
    std::unique_ptr<Connection> last;
    {
        std::lock_guard lock(mutex_);
        last = std::move(connection_);
    }
    retire(std::move(last));
    if (started_) {
        HoldJackMessages(false);
    }
}

std::optional<double> JackAudioOutput::connect(std::string& problem)
{
    auto connection = std::make_unique<Connection>();
    std::string log;
    connection->client = openClient(log);
    if (!connection->client) {
        problem
            = log.find("did not answer") != std::string::npos ? log : "no JACK server is running";
        return std::nullopt;
    }
    const double rate = jack_get_sample_rate(connection->client.get());
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
    return rate;
}

bool JackAudioOutput::activate(Connection& connection, std::string& problem)
{
    jack_client_t* client = connection.client.get();
    connection.renderer = renderer_;
    connection.life = life_;
    connection.owner = this;
    connection.left = jack_port_register(
        client, "left", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsTerminal, 0);
    connection.right = jack_port_register(
        client, "right", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput | JackPortIsTerminal, 0);
    if (connection.left == nullptr || connection.right == nullptr) {
        problem = std::string("JACK refused the ports ") + ProgramName + ":left and " + ProgramName
            + ":right";
        return false;
    }
    jack_set_process_callback(
        client,
        [](jack_nframes_t frames, void* data) {
            auto* c = static_cast<Connection*>(data);
            auto* left = static_cast<float*>(jack_port_get_buffer(c->left, frames));
            auto* right = static_cast<float*>(jack_port_get_buffer(c->right, frames));
            if (c->muted) {
                std::fill(left, left + frames, 0.0f);
                std::fill(right, right + frames, 0.0f);
                return 0;
            }
            c->renderer->render(left, right, static_cast<int>(frames));
            c->life->pulled();
            return 0;
        },
        &connection);
    jack_on_info_shutdown(
        client,
        [](jack_status_t, const char*, void* data) {
            // Called on a thread of libjack's: notes are dropped from now on, and the watcher
            // reconnects, if the connection still has an output.
            JackServerLost();
            auto* c = static_cast<Connection*>(data);
            std::lock_guard ownerLock(c->ownerMutex);
            JackAudioOutput* owner = c->owner;
            if (owner == nullptr) {
                return;
            }
            c->life->lost();
            {
                std::lock_guard lock(owner->mutex_);
                owner->lost_ = true;
            }
            owner->changed_.notify_all();
        },
        &connection);
    if (jack_activate(client) != 0) {
        problem = "the JACK server did not activate the client";
        return false;
    }
    connectToPlayback(connection);
    return true;
}

void JackAudioOutput::connectToPlayback(Connection& connection)
{
    // Without a connection the synthesizer plays on unheard: the user may connect it by hand.
    jack_client_t* client = connection.client.get();
    const std::string left = jack_port_name(connection.left);
    const std::string right = jack_port_name(connection.right);
    const std::string byHand = "; connect " + left + " and " + right + " by hand to hear it";
    const char** playback = jack_get_ports(
        client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    if (playback == nullptr || playback[0] == nullptr) {
        life_->sayOnce(unconnectedSaid_, "the JACK server has no playback ports" + byHand);
    } else {
        const char* second = playback[1] != nullptr ? playback[1] : playback[0];
        for (const auto& [port, target] : { std::pair { left, playback[0] }, { right, second } }) {
            const int result = jack_connect(client, port.c_str(), target);
            if (result != 0 && result != EEXIST) {
                std::string text = "JACK refused to connect " + port;
                text += " to ";
                text += target;
                text += " (error " + std::to_string(result) + ")";
                life_->sayOnce(unconnectedSaid_, text + byHand);
            }
        }
    }
    if (playback != nullptr) {
        jack_free(static_cast<void*>(playback));
    }
}

bool JackAudioOutput::start(SynthRenderer& renderer, std::string& problem)
{
    std::unique_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        renderer_ = &renderer;
        connection = std::move(connection_);
    }
    if (connection) {
        life_->attach(renderer, jack_get_sample_rate(connection->client.get()));
        life_->starting();
    }
    if (!connection || !activate(*connection, problem)) {
        retire(std::move(connection));
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        connection_ = std::move(connection);
    }
    // While the synthesizer plays on JACK, the loss is said once, by us: libjack's own lines
    // about the broken socket would say it again, several times.
    HoldJackMessages(true);
    started_ = true;
    // One watcher for the output's life: a second start must not replace a running thread.
    if (!watcher_.joinable()) {
        watcher_ = std::thread([this] { watch(); });
    }
    return true;
}

void JackAudioOutput::watch()
{
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return closing_ || lost_; });
        if (closing_) {
            return;
        }
        // Server round trips are made without the lock: the shutdown callback takes it.
        std::unique_ptr<Connection> dead = std::move(connection_);
        lock.unlock();
        retire(std::move(dead), &closing_);
        lock.lock();
        while (!closing_) {
            if (!life_->retryDue()) {
                changed_.wait_for(lock, life_->untilRetry(), [this] { return closing_.load(); });
                continue;
            }
            lock.unlock();
            auto connection = std::make_unique<Connection>();
            std::string log;
            connection->client = openClient(log, &closing_);
            std::string problem;
            bool ready = false;
            if (connection->client && !closing_) {
                // A server answered: what is played from now on goes in, to sound from its first
                // cycle; one started again at another rate is followed before anything renders.
                life_->followRate(jack_get_sample_rate(connection->client.get()));
                life_->starting();
                ready = activate(*connection, problem);
            }
            if (ready) {
                life_->streamUp();
            } else {
                life_->lost();
            }
            lock.lock();
            if (ready && !closing_) {
                connection_ = std::move(connection);
                lost_ = false;
                break;
            }
            lock.unlock();
            retire(std::move(connection), &closing_);
            lock.lock();
        }
    }
}

std::optional<double> JackAudioOutput::latencyMs() const
{
    std::lock_guard lock(mutex_);
    if (!connection_ || connection_->left == nullptr) {
        return std::nullopt;
    }
    jack_client_t* client = connection_->client.get();
    jack_latency_range_t range {};
    jack_port_get_latency_range(connection_->left, JackPlaybackLatency, &range);
    const double frames = jack_get_buffer_size(client) + static_cast<double>(range.max);
    return 1000.0 * frames / jack_get_sample_rate(client);
}

std::string JackAudioOutput::latencyNote() const
{
    const auto actual = latencyMs();
    if (!askedMs_ || !actual) {
        return {};
    }
    return "JACK's period sets the latency: " + std::to_string(std::lround(*actual))
        + " ms, not the " + std::to_string(*askedMs_) + " ms asked";
}

} // namespace beluta
