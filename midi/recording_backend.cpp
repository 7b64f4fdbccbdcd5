/*
 * Passes messages to no device: open, send and close note each call's outcome in the log shared
 * through log_, and open_ decides whether a message is kept or counted as late.
 */
#include "recording_backend.h"

namespace beluta
{

RecordingBackend::RecordingBackend(std::shared_ptr<RecordingLog> log)
    : log_(std::move(log))
{
}

bool RecordingBackend::open(OpenFailure& failure)
{
    // Counted before the failure check, so a refused open still shows.
    ++log_->opens;
    if (log_->failOpen) {
        failure.diagnostic = "RecordingBackend::open: told to fail";
        return false;
    }
    open_ = true;
    return true;
}

bool RecordingBackend::send(std::uint32_t message)
{
    if (!open_) {
        ++log_->sendsAfterClose;
        return false;
    }
    log_->messages.push_back(message);
    return true;
}

void RecordingBackend::close()
{
    if (open_) {
        ++log_->closes;
    }
    open_ = false;
}

} // namespace beluta
