#include "dump_backend.h"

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
    int written = std::fprintf(out_, "%02X %02X %02X %02X\n", message & 0xFFu,
        (message >> 8) & 0xFFu, (message >> 16) & 0xFFu, (message >> 24) & 0xFFu);
    return written > 0 && std::fflush(out_) == 0;
}

void DumpBackend::close()
{
    std::fflush(out_);
}

} // namespace beluta
