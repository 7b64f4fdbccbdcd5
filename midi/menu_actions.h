#pragma once

#include "output_choice.h"

#include <string>

namespace beluta
{

/// The sentence that names the desktop menu entry's actions playing another way than the failed
/// output, for a program started without options, as its menu entry starts it; empty for one
/// started with options, whose user chooses on the command line.
std::string MenuActionsAdvice(const OutputChoice& failed, bool startedWithoutOptions);

/// Remembers how the program was started, for LaunchMenuActionsAdvice. Called by main() before
/// any thread starts.
void SetLaunch(const OutputChoice& output, bool startedWithoutOptions);

/// MenuActionsAdvice for the output and start remembered by SetLaunch; empty before it.
std::string LaunchMenuActionsAdvice();

/// Whether the program was started with options, as SetLaunch remembered it; true before it.
bool LaunchedWithOptions();

} // namespace beluta
