#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace beluta
{

/// How long a probe or an open of a MIDI or audio server waits for an answer before giving up.
inline constexpr std::chrono::milliseconds ServerTimeout { 3000 };
/// ServerTimeout as messages quote it ("3 s").
inline std::string ServerTimeoutText()
{
    return std::to_string(ServerTimeout.count() / 1000) + " s";
}

/// Runs work on a thread of its own and waits for its result at most timeout. A call into a
/// server that does not answer cannot be cancelled, so late work is left to finish alone and its
/// result is destroyed on that thread when it ends (an RAII result then releases what it holds).
template <typename Result>
std::optional<Result> CallWithin(std::chrono::milliseconds timeout, std::function<Result()> work)
{
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)] {
        Result result = work();
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, timeout, [&] { return shared->result.has_value(); })) {
        return std::nullopt;
    }
    return std::move(shared->result);
}

} // namespace beluta
