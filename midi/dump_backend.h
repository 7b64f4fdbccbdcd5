#pragma once

#include "midi_backend.h"

#include <cstdio>
#include <memory>

namespace beluta
{

struct DumpWriter;

/// Writes each message as one line of four hex bytes, lowest first ("C0 01 00 00"), in order. A
/// thread of its own writes the lines, so that a reader that stops reading never holds up the
/// sender: while its bounded queue is full, messages are dropped and that is said once on
/// standard error. The first write that fails is said too; later lines are still tried.
class DumpBackend : public MidiBackend
{
public:
    explicit DumpBackend(std::FILE* out = stdout);
    ~DumpBackend() override;
    DumpBackend(const DumpBackend&) = delete;
    DumpBackend& operator=(const DumpBackend&) = delete;

    using MidiBackend::open;
    bool open(OpenFailure& failure) override;
    bool send(std::uint32_t message) override;
    /// Writes what is queued, waiting a short while at most for a reader that does not read.
    void close() override;

private:
    std::FILE* out_;
    std::shared_ptr<DumpWriter> writer_;
    bool dropSaid_ = false;
};

} // namespace beluta
