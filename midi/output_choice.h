#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace beluta
{

/// Which backend the MIDI Mapper opens, as the user names it ("synth", "jack:NAME", ...).
struct OutputChoice {
    enum class Kind { Synth, Alsa, Jack, Dump };
    Kind kind = Kind::Synth;
    std::string portMatch; ///< for Alsa and Jack: empty means a virtual port
};

/// Parses "synth", "dump", "alsa", "alsa:NAME", "jack" or "jack:NAME"; on failure says why.
std::optional<OutputChoice> ParseOutputChoice(std::string_view text, std::string& error);

} // namespace beluta
