#pragma once

// Shared pieces of the benchmarks: figures, the machine they ran on, and a private JACK server.

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace beluta::bench
{

/// Median, 99th percentile and maximum of a set of samples.
struct Summary {
    double median = 0;
    double p99 = 0;
    double max = 0;
    std::size_t count = 0;
};

/// Sorts a copy of the samples and reads off the summary; all zero for no samples.
Summary Summarise(std::vector<double> samples);

/// "nproc 15, Intel(R) Xeon(R) Processor, 2024-05-01 12:00 UTC": the line each benchmark prints.
std::string MachineLine();

/// Microseconds on the steady clock, for timestamps taken on different threads.
inline double NowMicros()
{
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

/// A private jackd with the dummy driver, started on construction and stopped on destruction.
class JackServer
{
public:
    JackServer(std::string name, int sampleRate, int periodFrames);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    /// True once a client could connect.
    bool ready() const { return ready_; }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

/// A process's resident memory in kB, as /proc/PID/status gives it; -1 where unreadable.
struct ResidentMemory {
    long rssKb = -1; ///< VmRSS, the sum of the three below
    long anonKb = -1;
    long fileKb = -1;
    long shmemKb = -1;
};

/// Reads the resident memory of a running process.
ResidentMemory ReadResidentMemory(pid_t pid);

} // namespace beluta::bench
