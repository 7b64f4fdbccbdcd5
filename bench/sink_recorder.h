#pragma once

// What a sound server's null sink plays, heard through its monitor with libpulse.

#include "bench_support.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <pulse/simple.h>
#include <thread>
#include <vector>

namespace beluta::bench
{

constexpr int RecordRate = 44100;
constexpr float AudibleLevel = 0.001f; // -60 dBFS
constexpr int ReadFrames = 64; // 1.45 ms: the resolution of an onset's time

// The sink's monitor recorded through the server with libpulse, every block stamped with the
// steady clock minus the recording stream's own latency at that moment (source latency plus what
// waits in the client's buffer), so that a sample's time is when the sink played it.
class SinkRecorder
{
public:
    explicit SinkRecorder(const QString& socket)
    {
        const pa_sample_spec format { PA_SAMPLE_FLOAT32LE, RecordRate, 1 };
        pa_buffer_attr attr {};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = ReadFrames * sizeof(float);
        const QByteArray server = socket.toLocal8Bit();
        int error = 0;
        stream_ = pa_simple_new(server.constData(), "bench-recorder", PA_STREAM_RECORD,
            "null.monitor", "sink monitor", &format, nullptr, &attr, &error);
        if (stream_ == nullptr) {
            return;
        }
        thread_ = std::thread([this] { record(); });
    }
    ~SinkRecorder()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (stream_ != nullptr) {
            pa_simple_free(stream_);
        }
    }
    SinkRecorder(const SinkRecorder&) = delete;
    SinkRecorder& operator=(const SinkRecorder&) = delete;

    bool started() const { return stream_ != nullptr; }

    /// The time of the first audible sample played at or after since, waiting up to timeout.
    std::optional<double> onsetAfter(double since, std::chrono::milliseconds timeout)
    {
        const double end = NowMicros() + 1000.0 * static_cast<double>(timeout.count());
        while (NowMicros() < end) {
            {
                std::lock_guard lock(mutex_);
                for (std::size_t i = searched_; i < samples_.size(); ++i) {
                    const double t = timeOf(i);
                    if (t >= since && std::fabs(samples_[i]) >= AudibleLevel) {
                        searched_ = i + 1;
                        return t;
                    }
                }
                searched_ = samples_.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

    /// Waits until the sink has been silent for the given time.
    bool waitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout)
    {
        const double end = NowMicros() + 1000.0 * static_cast<double>(timeout.count());
        const auto frames = static_cast<std::size_t>(RecordRate * quiet.count() / 1000);
        while (NowMicros() < end) {
            {
                std::lock_guard lock(mutex_);
                if (samples_.size() > frames
                    && std::all_of(samples_.end() - static_cast<long>(frames), samples_.end(),
                        [](float s) { return std::fabs(s) < AudibleLevel; })) {
                    searched_ = samples_.size();
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    /// The samples played between two times.
    std::vector<float> between(double from, double to)
    {
        std::lock_guard lock(mutex_);
        std::vector<float> out;
        for (std::size_t i = 0; i < samples_.size(); ++i) {
            const double t = timeOf(i);
            if (t >= from && t < to) {
                out.push_back(samples_[i]);
            }
        }
        return out;
    }

    /// The recording chain's delay as the stream reported it, in ms.
    Summary chainDelay()
    {
        std::lock_guard lock(mutex_);
        return Summarise(delaysMs_);
    }

private:
    struct Block {
        std::size_t end; ///< one past its last sample
        double lastPlayed; ///< when its last sample was played at the sink
    };

    void record()
    {
        std::vector<float> block(ReadFrames);
        while (!stop_) {
            int error = 0;
            if (pa_simple_read(stream_, block.data(), block.size() * sizeof(float), &error) < 0) {
                return;
            }
            const double now = NowMicros();
            const pa_usec_t latency = pa_simple_get_latency(stream_, &error);
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), block.begin(), block.end());
            blocks_.push_back({ samples_.size(), now - static_cast<double>(latency) });
            delaysMs_.push_back(static_cast<double>(latency) / 1000.0);
        }
    }

    // Called with the lock held.
    double timeOf(std::size_t sample) const
    {
        const auto block = std::upper_bound(blocks_.begin(), blocks_.end(), sample,
            [](std::size_t s, const Block& b) { return s < b.end; });
        if (block == blocks_.end()) {
            return 0;
        }
        return block->lastPlayed - 1e6 * static_cast<double>(block->end - 1 - sample) / RecordRate;
    }

    pa_simple* stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_ { false };
    std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<Block> blocks_;
    std::vector<double> delaysMs_;
    std::size_t searched_ = 0;
};

} // namespace beluta::bench
