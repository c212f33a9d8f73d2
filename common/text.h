// Outside text (user names, request ids, job names, host names, the
// system's reasons) shown on a printed page or in a line on standard
// error: a byte that could act as a command there is shown as '?'.
#pragma once

#include <cstddef>

namespace text {

// The byte shown in place of one that must not reach a printer or a log as
// itself.
inline constexpr char shown_instead = '?';

// True for the bytes shown as '?': the control bytes 0x00 to 0x1F but TAB,
// which the page has always shown as it is, and DEL.
constexpr bool shown_as_question(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7f;
}

// Replaces each byte of the first length bytes of text that shown_as_question names with '?'.
inline void show_safely(char *text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (shown_as_question(static_cast<unsigned char>(text[i]))) {
            text[i] = shown_instead;
        }
    }
}

} // namespace text
