#include "midi_out.h"

#include "midi_mapper.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

namespace beluta
{

namespace
{

struct PortTable {
    std::map<HMIDIOUT, std::unique_ptr<MidiBackend>> open;
    HMIDIOUT next = 1;
};

PortTable& ports()
{
    static PortTable table;
    return table;
}

MidiBackend* find(HMIDIOUT handle)
{
    auto it = ports().open.find(handle);
    return it == ports().open.end() ? nullptr : it->second.get();
}

} // namespace

MMRESULT midiOutOpen(HMIDIOUT* handle, std::uint32_t deviceId, std::uintptr_t callback,
    std::uintptr_t instance, std::uint32_t flags)
{
    (void)instance;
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
    auto backend = MakeMapperBackend();
    std::string diagnostic;
    if (!backend || !backend->open(diagnostic)) {
        if (!diagnostic.empty()) {
            std::fprintf(stderr, "beluta: %s\n", diagnostic.c_str());
        }
        return MIDIOUT_ERROR;
    }
    HMIDIOUT h = ports().next++;
    ports().open.emplace(h, std::move(backend));
    *handle = h;
    return MIDIOUT_OK;
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, std::uint32_t message)
{
    MidiBackend* backend = find(handle);
    if (backend == nullptr) {
        return MIDIOUT_INVALID_HANDLE;
    }
    return backend->send(message) ? MIDIOUT_OK : MIDIOUT_NOT_SENT;
}

MMRESULT midiOutClose(HMIDIOUT handle)
{
    auto it = ports().open.find(handle);
    if (it == ports().open.end()) {
        return MIDIOUT_INVALID_HANDLE;
    }
    it->second->close();
    ports().open.erase(it);
    return MIDIOUT_OK;
}

std::uint32_t PackShortMsg(int status, int data1, int data2)
{
    auto dataByte = [](int value) { return static_cast<std::uint32_t>(std::clamp(value, 0, 127)); };
    return (static_cast<std::uint32_t>(status) & 0xFFu) + dataByte(data1) * 256u
        + dataByte(data2) * 256u * 256u;
}

} // namespace beluta
