#include "dump_backend.h"

#include <cerrno>
#include <system_error>

namespace beluta
{

DumpBackend::DumpBackend(std::FILE* out)
    : out_(out)
{
}

bool DumpBackend::open(std::string& diagnostic)
{
    if (out_ == nullptr) {
        diagnostic = "DumpBackend::open: no output stream";
        return false;
    }
    return true;
}

bool DumpBackend::send(std::uint32_t message)
{
    const int written = std::fprintf(out_, "%02X %02X %02X %02X\n", message & 0xFFu,
        (message >> 8) & 0xFFu, (message >> 16) & 0xFFu, (message >> 24) & 0xFFu);
    if (written > 0 && std::fflush(out_) == 0) {
        return true;
    }
    // A reader that has gone or a full disk: the program plays on, and later lines are tried
    // again in case the output recovers.
    const int error = errno;
    std::clearerr(out_);
    if (!failureSaid_) {
        failureSaid_ = true;
        std::fprintf(stderr,
            "beluta: the dump output cannot be written (%s); playing on without it\n",
            std::generic_category().message(error).c_str());
    }
    return false;
}

void DumpBackend::close()
{
    std::fflush(out_);
}

} // namespace beluta
