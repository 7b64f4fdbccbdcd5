#pragma once

// The MIDI output port: open the MIDI Mapper once, send packed short messages, close it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace beluta
{

/// Handle of an open MIDI output; 0 names no device.
using HMIDIOUT = std::uint32_t;

/// Status of a port operation; 0 is success.
using MMRESULT = std::uint32_t;

/// Device number of the MIDI Mapper: the output the user chose for this program.
inline constexpr std::uint32_t MIDI_MAPPER = 0xFFFFFFFFu;

/// Open flag asking for no notifications from the device.
inline constexpr std::uint32_t CALLBACK_NULL = 0;

inline constexpr MMRESULT MIDIOUT_OK = 0;
inline constexpr MMRESULT MIDIOUT_ERROR = 1;
inline constexpr MMRESULT MIDIOUT_BAD_DEVICE = 2;
inline constexpr MMRESULT MIDIOUT_INVALID_HANDLE = 5;
inline constexpr MMRESULT MIDIOUT_INVALID_FLAG = 10;
inline constexpr MMRESULT MIDIOUT_NOT_SENT = 11;

/// Opens the device and stores its handle in *handle (0 when the open fails).
MMRESULT midiOutOpen(HMIDIOUT* handle, std::uint32_t deviceId, std::uintptr_t callback,
    std::uintptr_t instance, std::uint32_t flags);

/// One short line naming the cause and the fix of the last failed open, as standard error gave
/// it; empty when the last open succeeded or none was made.
std::string MidiOutOpenFailureAdvice();

/// Sends one packed short message (status in the lowest byte) on an open device.
MMRESULT midiOutShortMsg(HMIDIOUT handle, std::uint32_t message);

/// Closes an open device; the handle is invalid afterwards.
MMRESULT midiOutClose(HMIDIOUT handle);

/// One call of the port as an observer sees it, whether or not it reached a device.
struct MidiOutCall {
    enum class Kind { Open, ShortMsg, Close };
    Kind kind;
    HMIDIOUT handle; ///< for Open, the handle returned
    std::uint32_t message; ///< for ShortMsg, the packed message
    MMRESULT result;
};

/// Reports every later call of the port to observer; an empty observer stops the reports.
void SetMidiOutObserver(std::function<void(const MidiOutCall&)> observer);

/// From any thread, when the program must end without its event loop: sends a Note-Off for
/// every note still sounding and lifts every pedal still down on each open device, then closes
/// the devices. Gives up when another
/// thread holds the devices for longer than timeout; true if it did not. The devices stay locked
/// afterwards, so that nothing sends between the Note-Offs and the end of the process.
bool ReleaseSoundingNotesAndClose(std::chrono::milliseconds timeout);

/// Packs a channel message, status lowest; data bytes are clamped to 0..127.
std::uint32_t PackShortMsg(int status, int data1, int data2 = 0);

} // namespace beluta
