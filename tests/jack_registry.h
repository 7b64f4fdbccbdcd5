#pragma once

// JACK keeps a registry of its servers, eight at most, in /dev/shm/jack-shm-registry. A server
// that dies without unregistering (killed, or its test killed) keeps its entry, and libjack only
// reuses an entry of the same name: the tests' servers have names of their own, so after eight
// such deaths no server can start ("Too many servers already active"). Test fixtures forget the
// entries of servers whose process is gone before they start one.

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace beluta::test
{

inline void ForgetDeadJackServers()
{
    // jackd2 1.9's layout: a 24-byte header, then 8 entries of a pid and a 257-byte name.
    constexpr std::size_t Header = 24;
    constexpr std::size_t Entry = 264;
    constexpr int MaxServers = 8;
    constexpr std::uint32_t Magic = 0x4a41434b; // "JACK"
    const int fd = ::open("/dev/shm/jack-shm-registry", O_RDWR);
    if (fd < 0) {
        return;
    }
    struct stat info {
    };
    if (fstat(fd, &info) != 0
        || static_cast<std::size_t>(info.st_size) < Header + MaxServers * Entry) {
        ::close(fd);
        return;
    }
    void* mapped = mmap(
        nullptr, static_cast<std::size_t>(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) {
        return;
    }
    auto* bytes = static_cast<unsigned char*>(mapped);
    std::uint32_t magic = 0;
    std::memcpy(&magic, bytes, sizeof magic);
    if (magic == Magic) {
        for (int i = 0; i < MaxServers; ++i) {
            unsigned char* entry = bytes + Header + static_cast<std::size_t>(i) * Entry;
            pid_t pid = 0;
            std::memcpy(&pid, entry, sizeof pid);
            if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
                std::memset(entry, 0, Entry);
            }
        }
    }
    munmap(mapped, static_cast<std::size_t>(info.st_size));
}

} // namespace beluta::test
