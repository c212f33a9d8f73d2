// Bytes written out as a C string's escapes, for the emulator's report and the tests' messages.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace text_escape {

// text with '\n', '\r', '\t', '\\' and '"' as C writes them in a string and every other byte
// outside printable ASCII as \xNN; with lines, each \n also ends a line, so that a long text
// reads line by line.
inline std::string escaped(std::string_view text, bool lines = false) {
    std::string out;
    for (const unsigned char c : text) {
        switch (c) {
        case '\n':
            out += lines ? "\\n\n" : "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || c > 0x7e) {
                char code[8];
                std::snprintf(code, sizeof code, "\\x%02x", c);
                out += code;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

} // namespace text_escape
