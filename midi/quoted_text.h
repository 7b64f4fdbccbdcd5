#pragma once

#include <string>
#include <string_view>

namespace beluta
{

/// text in double quotes, for messages: a double quote, a backslash and every control character
/// inside are written as C escapes (\", \\, \n, \t, \x1B...), so that a file name of any bytes
/// stays on the message's one line and shows where it starts and ends.
std::string Quoted(std::string_view text);

} // namespace beluta
