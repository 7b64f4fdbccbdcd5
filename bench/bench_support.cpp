/*
 * Turns samples into summary figures, describes the machine, runs a private jackd and reads a
 * process's memory from /proc. The JACK server object owns its child process: the constructor
 * blocks until a probe client connects or the attempts run out, and the destructor ends and reaps
 * the child. Callers therefore check ready() before relying on the server. Failures show in the
 * returned values or in ready(), such as zeros for no samples and -1 for unreadable memory.
 */
#include "bench_support.h"

#include "jack_registry.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <jack/jack.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace beluta::bench
{

Summary Summarise(std::vector<double> samples)
{
    Summary s;
    s.count = samples.size();
    if (samples.empty()) {
        return s;
    }
    std::sort(samples.begin(), samples.end());
    // Nearest rank without interpolation: with 10 samples the median is index ceil(5) - 1 = 4, the
    // fifth smallest, and p99 is index 9, the same as the maximum.
    auto at = [&](double fraction) {
        const auto index = static_cast<std::size_t>(
            std::ceil(fraction * static_cast<double>(samples.size())) - 1);
        return samples[std::min(index, samples.size() - 1)];
    };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.max = samples.back();
    return s;
}

std::string MachineLine()
{
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    char date[64] = {};
    const std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    return "machine: nproc " + std::to_string(std::thread::hardware_concurrency()) + ", " + cpu
        + ", " + date;
}

JackServer::JackServer(std::string name, int sampleRate, int periodFrames)
    : name_(std::move(name))
{
    test::ForgetDeadJackServers();
    const std::string rate = std::to_string(sampleRate);
    const std::string period = std::to_string(periodFrames);
    const char* argv[] = { "jackd", "-n", name_.c_str(), "-d", "dummy", "-r", rate.c_str(), "-p",
        period.c_str(), nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int status
        = posix_spawnp(&pid_, "jackd", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        // Tells the destructor that there is no child to signal.
        pid_ = -1;
        return;
    }
    // Probing before the server listens makes libjack complain on every attempt.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    // Allows about 3 s in pauses. JackNoStartServer keeps libjack from launching a server of its
    // own, which would make the probe succeed against the wrong one. If no attempt connects, pid_
    // is kept so the destructor still stops the child.
    for (int attempt = 0; attempt < 300 && !ready_; ++attempt) {
        jack_status_t jackStatus {};
        jack_client_t* probe = jack_client_open("bench-probe",
            static_cast<jack_options_t>(JackNoStartServer | JackServerName), &jackStatus,
            name_.c_str());
        if (probe != nullptr) {
            jack_client_close(probe);
            ready_ = true;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Gives jackd about 3 s to end after SIGTERM, then kills it; the last waitpid blocks so that no
// zombie remains.
JackServer::~JackServer()
{
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

ResidentMemory ReadResidentMemory(pid_t pid)
{
    ResidentMemory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, colon);
        // Lines with other keys map to null and are skipped. If the process is gone the file does
        // not open and every field keeps its -1.
        long* field = key == "VmRSS" ? &memory.rssKb
            : key == "RssAnon"       ? &memory.anonKb
            : key == "RssFile"       ? &memory.fileKb
            : key == "RssShmem"      ? &memory.shmemKb
                                     : nullptr;
        if (field != nullptr) {
            *field = std::stol(line.substr(colon + 1));
        }
    }
    return memory;
}

} // namespace beluta::bench
