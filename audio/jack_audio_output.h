#pragma once

#include "audio_output.h"
#include "stream_life.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace beluta
{

/// The synthesizer's sound on a JACK server: one client "BELUTA" with the ports left and right,
/// rendered in JACK's process callback and connected to the server's playback ports. When the
/// server goes away the output says so once and reconnects when a server answers again.
class JackAudioOutput : public AudioOutput
{
public:
    /// askedMs: the latency the user asked for, if any; JACK's period decides it.
    JackAudioOutput(std::optional<int> askedMs, AudioLossHandler onLoss);
    ~JackAudioOutput() override;
    JackAudioOutput(const JackAudioOutput&) = delete;
    JackAudioOutput& operator=(const JackAudioOutput&) = delete;

    std::optional<double> connect(std::string& problem) override;
    bool start(SynthRenderer& renderer, std::string& problem) override;
    std::optional<double> latencyMs() const override;
    std::string latencyNote() const override;
    /// True from the server's loss until one answers again, and while the server does not ask
    /// for sound (stopped); the latter is said once each time.
    bool lost() const override { return life_->away(); }
    bool playing() const override { return life_->watched(); }

    /// One client with its ports; public for the closing helper only.
    struct Connection;

private:
    bool activate(Connection& connection, std::string& problem);
    void connectToPlayback(Connection& connection);
    void watch();

    std::optional<int> askedMs_;
    AudioLossHandler onLoss_;
    SynthRenderer* renderer_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<Connection> connection_; ///< guarded by mutex_
    bool lost_ = false; ///< guarded by mutex_
    /// Set under mutex_; read without it by the watcher's waits on the server, which give up.
    std::atomic<bool> closing_ { false };
    /// Outlives the output, as a retired connection's callback may.
    std::shared_ptr<StreamLife> life_;
    std::atomic<bool> unconnectedSaid_ { false };
    std::thread watcher_;
    bool started_ = false;
};

} // namespace beluta
