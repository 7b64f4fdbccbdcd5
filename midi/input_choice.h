#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace beluta
{

/// Where MIDI input comes from, as the user names it ("alsa", "jack:NAME").
struct InputChoice {
    enum class Kind { Alsa, Jack };
    Kind kind = Kind::Jack;
    std::string portMatch; ///< empty: a port of our own that others connect to
};

/// Parses "alsa", "alsa:NAME", "jack" or "jack:NAME"; on failure says why.
std::optional<InputChoice> ParseInputChoice(std::string_view text, std::string& error);

} // namespace beluta
