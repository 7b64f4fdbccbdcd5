/*
 * Splits the user's text at its first colon into a kind and a port name, then checks that the kind
 * may have one. The error text is written only on failure.
 */
#include "output_choice.h"

namespace beluta
{

std::optional<OutputChoice> ParseOutputChoice(std::string_view text, std::string& error)
{
    OutputChoice choice;
    const auto colon = text.find(':');
    // Without a colon the count is npos and the whole text is the kind; "jack:a:b" gives kind
    // "jack" and port "a:b".
    const std::string_view kind = text.substr(0, colon);
    const bool hasPort = colon != std::string_view::npos;
    if (hasPort) {
        choice.portMatch = std::string(text.substr(colon + 1));
    }
    if (kind == "synth" || kind == "dump") {
        if (hasPort) {
            error = "output \"" + std::string(kind) + "\" takes no port name";
            return std::nullopt;
        }
        choice.kind = kind == "synth" ? OutputChoice::Kind::Synth : OutputChoice::Kind::Dump;
        return choice;
    }
    if (kind == "alsa" || kind == "jack") {
        // An empty portMatch means a virtual port, so "alsa:" is refused rather than taken for
        // "alsa".
        if (hasPort && choice.portMatch.empty()) {
            error = "output \"" + std::string(text)
                + "\" names an empty port; leave out the colon for a virtual port";
            return std::nullopt;
        }
        choice.kind = kind == "alsa" ? OutputChoice::Kind::Alsa : OutputChoice::Kind::Jack;
        return choice;
    }
    error = "unknown output \"" + std::string(text)
        + "\"; use synth, alsa[:NAME], jack[:NAME] or dump";
    return std::nullopt;
}

} // namespace beluta
