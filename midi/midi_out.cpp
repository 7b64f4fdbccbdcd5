#include "midi_out.h"

#include "menu_actions.h"
#include "midi_mapper.h"
#include "open_failure.h"
#include "sounding_ledger.h"
#include "standard_error.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace beluta
{

namespace
{

struct OpenPort {
    std::unique_ptr<MidiBackend> backend;
    /// What the messages sent leave sounding; the port does not know who sent them.
    SoundingLedger sounding;
};

// The GUI thread is the only user while the program runs; the lock lets a thread that ends the
// program without the event loop release the notes (ReleaseSoundingNotesAndClose). A close,
// which can wait on a server, happens outside it.
struct PortTable {
    // Timed, because ReleaseSoundingNotesAndClose has to give up after its timeout instead of
    // waiting on a holder that may be stuck.
    std::timed_mutex mutex;
    std::map<HMIDIOUT, OpenPort> open;
    // Counts up from 1 because 0 names no device; a closed handle's number does not come back
    // until the counter wraps.
    HMIDIOUT next = 1;
};

PortTable& ports()
{
    static PortTable table;
    return table;
}

// The last failed open, if the last open failed.
std::optional<OpenFailure>& lastOpenFailure()
{
    static std::optional<OpenFailure> failure;
    return failure;
}

std::function<void(const MidiOutCall&)>& observer()
{
    static std::function<void(const MidiOutCall&)> watcher;
    return watcher;
}

MMRESULT report(MidiOutCall::Kind kind, HMIDIOUT handle, std::uint32_t message, MMRESULT result)
{
    if (observer()) {
        observer()({ kind, handle, message, result });
    }
    return result;
}

} // namespace

void SetMidiOutObserver(std::function<void(const MidiOutCall&)> watcher)
{
    observer() = std::move(watcher);
}

namespace
{

MMRESULT openMapper(
    HMIDIOUT* handle, std::uint32_t deviceId, std::uintptr_t callback, std::uint32_t flags)
{
    if (handle == nullptr) {
        return MIDIOUT_ERROR;
    }
    *handle = 0;
    if (deviceId != MIDI_MAPPER) {
        return MIDIOUT_BAD_DEVICE;
    }
    if (flags != CALLBACK_NULL || callback != 0) {
        return MIDIOUT_INVALID_FLAG;
    }
    std::unique_ptr<MidiBackend> backend;
    OpenFailure failure;
    bool opened = false;
    // A backend reports failure by its result; this edge keeps anything else from the GUI.
    try {
        backend = MakeMapperBackend();
        opened = backend && backend->open(failure);
    } catch (const std::exception& error) {
        failure = { OpenFailureCause::Unknown,
            std::string("the MIDI output failed to open: ") + error.what() };
    }
    lastOpenFailure().reset();
    if (!opened) {
        SayOpenFailure(failure, LaunchedWithOptions());
        // The failure box comes next: what it sums up is on standard error before it shows,
        // unless standard error's reader stands still.
        FlushStandardError(std::chrono::milliseconds(250));
        lastOpenFailure() = std::move(failure);
        return MIDIOUT_ERROR;
    }
    std::lock_guard lock(ports().mutex);
    HMIDIOUT h = ports().next++;
    ports().open.emplace(h, OpenPort { std::move(backend), {} });
    *handle = h;
    return MIDIOUT_OK;
}

} // namespace

MMRESULT midiOutOpen(HMIDIOUT* handle, std::uint32_t deviceId, std::uintptr_t callback,
    std::uintptr_t instance, std::uint32_t flags)
{
    (void)instance;
    const MMRESULT result = openMapper(handle, deviceId, callback, flags);
    return report(MidiOutCall::Kind::Open, handle != nullptr ? *handle : 0, 0, result);
}

std::string MidiOutOpenFailureAdvice()
{
    return lastOpenFailure() ? OpenFailureAdvice(lastOpenFailure()->cause, LaunchedWithOptions())
                             : std::string();
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, std::uint32_t message)
{
    MMRESULT result = MIDIOUT_INVALID_HANDLE;
    {
        std::lock_guard lock(ports().mutex);
        auto it = ports().open.find(handle);
        if (it != ports().open.end()) {
            it->second.sounding.record(0, message);
            result = it->second.backend->send(message) ? MIDIOUT_OK : MIDIOUT_NOT_SENT;
        }
    }
    return report(MidiOutCall::Kind::ShortMsg, handle, message, result);
}

MMRESULT midiOutClose(HMIDIOUT handle)
{
    std::unique_ptr<MidiBackend> backend;
    {
        std::lock_guard lock(ports().mutex);
        auto it = ports().open.find(handle);
        if (it == ports().open.end()) {
            return report(MidiOutCall::Kind::Close, handle, 0, MIDIOUT_INVALID_HANDLE);
        }
        // With the entry gone, a call on this handle made while the close still runs gets
        // MIDIOUT_INVALID_HANDLE.
        backend = std::move(it->second.backend);
        ports().open.erase(it);
    }
    backend->close();
    return report(MidiOutCall::Kind::Close, handle, 0, MIDIOUT_OK);
}

bool ReleaseSoundingNotesAndClose(std::chrono::milliseconds timeout)
{
    if (!ports().mutex.try_lock_for(timeout)) {
        return false;
    }
    for (auto& entry : ports().open) {
        OpenPort& port = entry.second;
        port.sounding.releaseAll([&port](std::uint32_t message) { port.backend->send(message); });
        port.backend->close();
    }
    return true;
}

std::uint32_t PackShortMsg(int status, int data1, int data2)
{
    // Clamping keeps a large value from carrying into the next byte: PackShortMsg(0x90, 60, 200)
    // gives 0x90 + 60 * 256 + 127 * 65536 = 0x7F3C90.
    auto dataByte = [](int value) { return static_cast<std::uint32_t>(std::clamp(value, 0, 127)); };
    return (static_cast<std::uint32_t>(status) & 0xFFu) + dataByte(data1) * 256u
        + dataByte(data2) * 256u * 256u;
}

} // namespace beluta
