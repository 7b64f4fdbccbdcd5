#pragma once

#include "midi_backend.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace beluta
{

/// What a recording backend saw; shared with the test that reads it.
struct RecordingLog {
    std::vector<std::uint32_t> messages;
    int opens = 0;
    int closes = 0;
    int sendsAfterClose = 0;
    bool failOpen = false;
};

/// A backend that keeps every message it is sent, for tests and diagnostics.
class RecordingBackend : public MidiBackend
{
public:
    explicit RecordingBackend(std::shared_ptr<RecordingLog> log);

    using MidiBackend::open;
    bool open(OpenFailure& failure) override;
    bool send(std::uint32_t message) override;
    void close() override;

private:
    std::shared_ptr<RecordingLog> log_;
    bool open_ = false;
};

} // namespace beluta
