// Outside text (user names, request ids, job names, host names, the
// system's reasons) shown on a printed page or in a line on standard
// error: a character that could act as a command there is shown as '?'.
// The text is read as UTF-8, one character at a time.
#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// The byte shown in place of a character that must not reach a printer or a
// log as itself.
inline constexpr char shown_instead = '?';

// One character of a text in UTF-8: its code point and the bytes it takes.
// A byte that begins no valid sequence (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate, a code beyond
// U+10FFFF, the bytes 0xF5 to 0xFF) is a character of its own, not valid,
// whose code is the byte's value.
struct character {
    char32_t code;
    std::size_t length;
    bool valid;
};

// The character at the start of text, which is not empty.
constexpr character first_character(std::string_view text) {
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    const character stray = {lead, 1, false};
    std::size_t length = 1;
    char32_t code = lead;
    char32_t least = 0;
    if (lead < 0x80) {
        return {lead, 1, true};
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
        least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
        least = 0x10000;
    } else {
        return stray;
    }
    if (text.size() < length) {
        return stray;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0u) != 0x80) {
            return stray;
        }
        code = (code << 6) | (byte(i) & 0x3fu);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
        return stray;
    }
    return {code, length, true};
}

// True for the characters shown as '?': the controls U+0000 to U+001F but
// TAB, which the page has always shown as it is, DEL, and the C1 controls
// U+0080 to U+009F, encoded in UTF-8 or as raw bytes outside a valid
// sequence.
constexpr bool shown_as_question(character c) {
    return (c.code < 0x20 && c.code != '\t') || (c.code >= 0x7f && c.code <= 0x9f);
}

// Shows the first length bytes of text safely, in place: each character that
// shown_as_question names becomes one '?', every other byte stays as it is.
// Returns the length of the text shown, never more than length.
inline std::size_t show_safely(char *text, std::size_t length) {
    std::size_t shown = 0;
    for (std::size_t at = 0; at < length;) {
        const character c = first_character(std::string_view(text + at, length - at));
        if (shown_as_question(c)) {
            text[shown++] = shown_instead;
        } else {
            for (std::size_t i = 0; i < c.length; ++i) {
                text[shown++] = text[at + i];
            }
        }
        at += c.length;
    }
    return shown;
}

} // namespace text
