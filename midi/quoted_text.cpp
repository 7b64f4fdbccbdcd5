/*
 * Copies text byte by byte into a double-quoted string, escaping quotes, backslashes and control
 * bytes. Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable.
 */
#include "quoted_text.h"

namespace beluta
{

std::string Quoted(std::string_view text)
{
    constexpr const char* digits = "0123456789ABCDEF";
    std::string quoted = "\"";
    for (const char c : text) {
        // A plain char may be signed; a byte from 0x80 up would then be negative and pass the test
        // for control characters below 0x20.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\t':
            quoted += "\\t";
            break;
        case '\r':
            quoted += "\\r";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                quoted += "\\x";
                quoted += digits[byte >> 4];
                quoted += digits[byte & 0xFu];
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}

} // namespace beluta
