#pragma once

#include <optional>

namespace beluta
{

/// The sample rate of the running JACK server, or nothing when none answers; never starts one.
std::optional<double> JackServerRate();

} // namespace beluta
