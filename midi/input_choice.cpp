/*
 * Splits the user's input choice at its first colon into a kind and an optional port name,
 * returning nothing and an error text when either is unusable.
 */
#include "input_choice.h"

namespace beluta
{

std::optional<InputChoice> ParseInputChoice(std::string_view text, std::string& error)
{
    InputChoice choice;
    const auto colon = text.find(':');
    // Without a colon the count is npos and the whole text is the kind. "jack:a:b" gives kind
    // "jack" and port name "a:b".
    const std::string_view kind = text.substr(0, colon);
    if (kind != "alsa" && kind != "jack") {
        error = "unknown input \"" + std::string(text) + "\"; use alsa[:NAME] or jack[:NAME]";
        return std::nullopt;
    }
    choice.kind = kind == "alsa" ? InputChoice::Kind::Alsa : InputChoice::Kind::Jack;
    if (colon != std::string_view::npos) {
        choice.portMatch = std::string(text.substr(colon + 1));
        // An empty portMatch already means a port of our own, so "alsa:" is refused.
        if (choice.portMatch.empty()) {
            error = "input \"" + std::string(text)
                + "\" names an empty port; leave out the colon for a port others connect to";
            return std::nullopt;
        }
    }
    return choice;
}

} // namespace beluta
