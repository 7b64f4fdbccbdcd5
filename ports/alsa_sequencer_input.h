#pragma once

#include "midi/input_choice.h"
#include "midi/midi_input.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace beluta
{

class AlsaSequencerEvents;

/// A MIDI input port on the ALSA sequencer: "BELUTA:MIDI in" that other programs connect to, or
/// that port connected to the first source whose name contains a given text. The sequencer
/// names the sender of every event and announces every subscription that ends, so each sender's
/// notes are released alone when it leaves (AlsaSequencerEvents). One thread reads the port,
/// another wakes the GUI.
class AlsaSequencerInput : public MidiInput
{
public:
    explicit AlsaSequencerInput(InputChoice choice);
    ~AlsaSequencerInput() override;
    AlsaSequencerInput(const AlsaSequencerInput&) = delete;
    AlsaSequencerInput& operator=(const AlsaSequencerInput&) = delete;

    bool open(std::string& diagnostic) override;
    void close() override;
    MidiInputFeed& feed() override;

private:
    // The sequencer handle; snd_seq_t is not named here.
    struct Sequencer;

    InputChoice choice_;
    MidiInputFeed feed_;
    std::unique_ptr<Sequencer> sequencer_;
    std::unique_ptr<AlsaSequencerEvents> events_;
    std::atomic<bool> closing_ = false;
    std::thread reader_;
    std::thread relay_;

    void read();
};

} // namespace beluta
