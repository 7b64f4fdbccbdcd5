#include "dump_backend.h"

#include "message_queue.h"
#include "standard_error.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace beluta
{

namespace
{

// Far more than a player's burst; a full queue means the reader has stopped reading.
constexpr std::size_t QueueCapacity = 1024;

// How long the close waits for the reader to take what is still queued.
constexpr std::chrono::milliseconds CloseTimeout { 2000 };

constexpr std::size_t LineLength = 12;

void formatLine(std::uint32_t message, char* line)
{
    constexpr const char* digits = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 4; ++i) {
        const unsigned byte = (message >> (8 * i)) & 0xFFu;
        line[3 * i] = digits[byte >> 4];
        line[3 * i + 1] = digits[byte & 0xFu];
        line[3 * i + 2] = i < 3 ? ' ' : '\n';
    }
}

} // namespace

struct DumpWriter {
    explicit DumpWriter(int fd)
        : fd(fd)
    {
    }

    const int fd;

    // Touched by the writing thread only.
    bool failureSaid = false;

    // From the owner to the writing thread: messages in order, then the request to close.
    MessageQueue<QueueCapacity> queue;
    std::counting_semaphore<> wake { 0 };
    std::atomic<bool> closing = false;

    // From the writing thread to the owner.
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;

    // Writes all of text, whole lines, in pieces that a pipe takes at once, so that a line of
    // another writer to the same pipe (standard error, 2>&1) never lands inside one of ours. A
    // failure is said once, and the rest of this text is dropped.
    void write(const std::string& text)
    {
        constexpr std::size_t Piece = PIPE_BUF / LineLength * LineLength;
        for (std::size_t at = 0; at < text.size(); at += Piece) {
            if (!writePiece(std::string_view(text).substr(at, Piece))) {
                return;
            }
        }
    }

    bool writePiece(std::string_view piece)
    {
        std::size_t done = 0;
        while (done < piece.size()) {
            const ssize_t written = ::write(fd, piece.data() + done, piece.size() - done);
            if (written > 0) {
                done += static_cast<std::size_t>(written);
                continue;
            }
            if (written < 0 && errno == EINTR) {
                continue;
            }
            // A reader that has gone or a full disk: the program plays on, and later lines are
            // tried again in case the output recovers.
            const int error = written < 0 ? errno : EIO;
            takeBack(done % LineLength);
            if (!failureSaid) {
                failureSaid = true;
                Say("the dump output cannot be written (" + std::generic_category().message(error)
                    + "); playing on without it");
            }
            return false;
        }
        return true;
    }

    // A full disk takes what fits of a line: in a file, the part written is taken back, so that
    // the dump ends on a whole line.
    void takeBack(std::size_t bytes) const
    {
        struct stat status {
        };
        if (bytes == 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            return;
        }
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        const auto part = static_cast<off_t>(bytes);
        if (end >= part && ::ftruncate(fd, end - part) == 0) {
            ::lseek(fd, end - part, SEEK_SET);
        }
    }

    void run()
    {
        std::string text;
        bool last = false;
        while (!last) {
            wake.acquire();
            // Read before the queue: everything queued before the close request is written.
            last = closing;
            text.clear();
            for (std::uint32_t message = 0; queue.pop(message);) {
                char line[LineLength];
                formatLine(message, line);
                text.append(line, LineLength);
            }
            write(text);
        }
        ::close(fd);
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
};

DumpBackend::DumpBackend(std::FILE* out)
    : out_(out)
{
}

DumpBackend::~DumpBackend()
{
    close();
}

bool DumpBackend::open(OpenFailure& failure)
{
    close();
    failure.cause = OpenFailureCause::StandardOutput;
    std::string& diagnostic = failure.diagnostic;
    if (out_ == nullptr) {
        diagnostic = "DumpBackend::open: no output stream";
        return false;
    }
    // From here on the lines go to the stream's descriptor, after whatever the stream still
    // holds, through a copy of its own that the writing thread closes when it ends.
    std::fflush(out_);
    const int fd = ::fcntl(::fileno(out_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        diagnostic = std::string("DumpBackend::open: cannot write to the output stream (")
            + std::generic_category().message(errno) + ")";
        return false;
    }
    auto writer = std::make_shared<DumpWriter>(fd);
    std::thread([writer] { writer->run(); }).detach();
    writer_ = std::move(writer);
    dropSaid_ = false;
    return true;
}

bool DumpBackend::send(std::uint32_t message)
{
    if (!writer_) {
        return false;
    }
    if (writer_->queue.push(message)) {
        writer_->wake.release();
        return true;
    }
    if (!dropSaid_) {
        dropSaid_ = true;
        Say("the dump output's reader is not keeping up (it stopped reading?); dropping messages");
    }
    return false;
}

void DumpBackend::close()
{
    if (!writer_) {
        return;
    }
    const auto writer = std::move(writer_);
    writer->closing = true;
    writer->wake.release();
    std::unique_lock lock(writer->mutex);
    if (!writer->changed.wait_for(lock, CloseTimeout, [&] { return writer->closed; })) {
        Say("the dump output's reader did not take the last messages within "
            + std::to_string(CloseTimeout.count() / 1000) + " s; leaving them");
    }
}

} // namespace beluta
