#pragma once

#include "audio_output.h"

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
    bool lost() const override { return away_; }

    /// One client with its ports; public for the closing helper only.
    struct Connection;

private:
    bool activate(Connection& connection, std::string& problem);
    void watch();

    std::optional<int> askedMs_;
    AudioLossHandler onLoss_;
    SynthRenderer* renderer_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unique_ptr<Connection> connection_; ///< guarded by mutex_
    bool lost_ = false; ///< guarded by mutex_
    bool closing_ = false; ///< guarded by mutex_
    std::atomic<bool> away_ { false }; ///< from the loss until a server answers again
    std::thread watcher_;
    double rate_ = 0; ///< the rate the synthesizer renders at; the watcher's once started
    bool started_ = false;
};

} // namespace beluta
