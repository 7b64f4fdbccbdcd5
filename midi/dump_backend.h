#pragma once

#include "midi_backend.h"

#include <cstdio>

namespace beluta
{

/// Writes each message as one line of four hex bytes, lowest first ("C0 01 00 00"). The first write
/// that fails is said on standard error; later lines are still tried.
class DumpBackend : public MidiBackend
{
public:
    explicit DumpBackend(std::FILE* out = stdout);

    bool open(std::string& diagnostic) override;
    bool send(std::uint32_t message) override;
    void close() override;

private:
    std::FILE* out_;
    bool failureSaid_ = false;
};

} // namespace beluta
