/*
 * Builds the sentence that offers the desktop actions whose kind differs from the failed output's,
 * and keeps one record of the launch for later queries. The record has no lock, so it must be set
 * before other threads read it.
 */
#include "menu_actions.h"

#include <array>
#include <optional>
#include <string_view>

namespace beluta
{

namespace
{

// The desktop entry's actions by the output they choose, as the entry names them.
struct MenuAction {
    OutputChoice::Kind kind;
    std::string_view name;
};

constexpr std::array MenuActions {
    MenuAction { OutputChoice::Kind::Synth, "Built-in synthesizer on …" },
    MenuAction { OutputChoice::Kind::Jack, "JACK MIDI port" },
    MenuAction { OutputChoice::Kind::Alsa, "ALSA MIDI port" },
};

struct Launch {
    OutputChoice output;
    bool startedWithoutOptions = false;
};

// Stays empty until SetLaunch assigns it; both readers below test for that before dereferencing.
std::optional<Launch>& launch()
{
    static std::optional<Launch> remembered;
    return remembered;
}

} // namespace

std::string MenuActionsAdvice(const OutputChoice& failed, bool startedWithoutOptions)
{
    if (!startedWithoutOptions) {
        return {};
    }
    std::string names;
    // Counted ahead, so that the second loop can tell which name is last.
    std::size_t count = 0;
    for (const MenuAction& action : MenuActions) {
        if (action.kind != failed.kind) {
            ++count;
        }
    }
    std::size_t named = 0;
    for (const MenuAction& action : MenuActions) {
        if (action.kind == failed.kind) {
            continue;
        }
        if (named > 0) {
            // With Synth failed, count is 2 and the second name follows " or "; a kind not listed
            // leaves three, joined as A, B or C.
            names += named + 1 == count ? " or " : ", ";
        }
        names += '"';
        names += action.name;
        names += '"';
        ++named;
    }
    return "From the desktop menu, play another way with the menu entry's action " + names + ".";
}

void SetLaunch(const OutputChoice& output, bool startedWithoutOptions)
{
    launch() = Launch { output, startedWithoutOptions };
}

std::string LaunchMenuActionsAdvice()
{
    return launch() ? MenuActionsAdvice(launch()->output, launch()->startedWithoutOptions)
                    : std::string();
}

bool LaunchedWithOptions()
{
    // An unset record counts as started with options, in line with the empty advice above.
    return !launch() || !launch()->startedWithoutOptions;
}

} // namespace beluta
