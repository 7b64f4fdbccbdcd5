#pragma once

#include <string>
#include <string_view>

namespace beluta
{

/// One short line in English that names the cause of a failed open and its fix, read from the
/// backend's diagnostic; a general line when the diagnostic names no known cause.
std::string OpenFailureAdvice(std::string_view diagnostic);

} // namespace beluta
