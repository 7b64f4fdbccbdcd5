#pragma once

#include "midi/input_choice.h"
#include "midi/midi_input.h"

#include <memory>
#include <string>
#include <vector>

namespace beluta
{

// What the input's thread shares with the object that started it.
struct InputPort;

/// A MIDI input port through RtMidi: "BELUTA:MIDI in" that other programs connect to, or that
/// port connected to the first source whose name contains a given text. The port lives on a
/// thread of its own, which also wakes the GUI and, on JACK, notices when a sender disconnects;
/// the open and the close wait for the server at most ServerTimeout.
class RtMidiInput : public MidiInput
{
public:
    explicit RtMidiInput(InputChoice choice);
    ~RtMidiInput() override;
    RtMidiInput(const RtMidiInput&) = delete;
    RtMidiInput& operator=(const RtMidiInput&) = delete;

    bool open(std::string& diagnostic) override;
    void close() override;
    MidiInputFeed& feed() override;

    /// The source ports of kind, or a one-line reason why none can be listed.
    static std::vector<std::string> listSources(InputChoice::Kind kind, std::string& error);

private:
    InputChoice choice_;
    std::shared_ptr<InputPort> port_;
    bool started_ = false;
    bool open_ = false;
};

} // namespace beluta
