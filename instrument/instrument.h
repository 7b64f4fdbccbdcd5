#pragma once

#include "instrument_view.h"

#include <cstdint>

namespace beluta
{

/// The main window's handlers: start-up, shutdown and playing, on the shared store.
class Instrument
{
public:
    explicit Instrument(InstrumentView& view);

    /// Puts the store in its start values, opens the MIDI output and sends the first program.
    void Form_Load();
    /// Closes the MIDI output.
    void Form_QueryUnload();
    /// Fills KeyCodes slots 0 to 35 with the computer-key map.
    void SetKeyCodes();

private:
    InstrumentView& view_;
};

} // namespace beluta
