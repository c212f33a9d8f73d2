// Job language recognition the plain way, one substring search per keyword
// and marker, as the rules state it. The filter's own recognition takes one
// pass over the text instead; the unit tests and the recognition fuzz target
// hold the two against each other on the same texts.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace recognize_reference {

// Size of a text buffer: at most 1023 bytes of text and the terminator. Even a short text needs
// the whole buffer, since iq_contains_uel writes to its last byte.
inline constexpr int text_size = 1024;

// Upper case, to match a text from make_uppercase. Each is exactly three bytes long, which
// iq_is_it_pcl relies on to find the byte after it.
inline constexpr std::array<const char *, 10> pcl_keyword = {
    "\x1b&L", "\x1b*B", "\x1b*C", "\x1b*R", "\x1b&F",
    "\x1b&K", "\x1b(S", "\x1b&A", "\x1b*P", "\x1b*T",
};

// A weight above 1 settles PostScript alone; rows of weight 1 do so only when three different ones
// are found.
struct post_row {
    const char *keyword;
    std::uint8_t weight;
};

inline constexpr std::array<post_row, 31> post_keyword = {{
    {"%!PS-ADOBE", 10},     {"%%CREATOR", 10},     {"%%TITLE", 10},
    {"CURRENTFILE", 10},    {"DICT", 1},           {"DEF", 1},
    {"MOVETO", 1},          {"FINDFONT", 1},       {"SETFONT", 1},
    {"SHOWPAGE", 1},        {"PIXELSNAP", 10},     {"LINETO", 1},
    {"NEWPATH", 1},         {"SETGRAY", 1},        {"CLOSEPATH", 1},
    {"STRINGWIDTH", 1},     {"DSTACK", 1},         {"ESTACK", 1},
    {"OSTACK", 1},          {"DEFINEFONT", 10},    {"STATUSDICT", 10},
    {"STROKEPATH", 10},     {"FONTDIRECTORY", 10}, {"COURIER-BOLD", 1},
    {"COURIER-OBLIQUE", 1}, {"HELVETICA-BOLD", 1}, {"SETLINEWIDTH", 10},
    {"SERVERDICT", 10},     {"TIMES-ITALIC", 1},   {"TIMES-ROMAN", 1},
    {"USERDICT", 10},
}};

// Builds the terminated text: "abc\n" with length 4 becomes "ABC". A length of zero or less gives
// an empty text, and bytes past 1024 are ignored.
inline int make_uppercase(const char *source, int length, char *destination) {
    const int n = length > text_size ? text_size : length;
    if (n <= 0) {
        destination[0] = '\0';
        return 0;
    }
    std::memcpy(destination, source, static_cast<std::size_t>(n));
    // A NUL within the block would end every later search early, so it is replaced before the real
    // terminator is written.
    for (int i = 0; i < n; ++i) {
        if (destination[i] == '\0') {
            destination[i] = '\xed';
        }
    }
    // The terminator takes the place of the last byte copied, so a keyword reaching into that byte
    // is not found.
    destination[n - 1] = '\0';
    for (int i = 0; i < n - 1; ++i) {
        if (destination[i] >= 'a' && destination[i] <= 'z') {
            destination[i] = static_cast<char>(destination[i] - 'a' + 'A');
        }
    }
    return 0;
}

// Puts a terminator at bound - 1 for the search, so a match must end at bound - 2 or earlier. With
// bound 10, the six bytes of "!R!SEM" may start at 0 to 3. The text must be writable and bound at
// least 1.
inline int iq_contains_string(char *text, const char *pattern, int bound) {
    const char saved = text[bound - 1];
    text[bound - 1] = '\0';
    const bool found = std::strstr(text, pattern) != nullptr;
    // Put back before returning, because the tests that follow read the same text.
    text[bound - 1] = saved;
    return found ? 1 : 0;
}

inline int iq_contains_embedded(char *text) {
    return iq_contains_string(text, "!R!SEM", 10);
}
inline int iq_contains_adobe(char *text) {
    return iq_contains_string(text, "%!PS-ADOBE", 50);
}
inline int iq_contains_uel(char *text) {
    return iq_contains_string(text, "\x1b%-12345X", 1024);
}
inline int iq_is_it_ascii(char *text) {
    return std::strchr(text, '\x1b') == nullptr ? 1 : 0;
}

inline int iq_is_it_postscript(char *text) {
    if (iq_contains_adobe(text) == 1) {
        return 1;
    }
    int count = 0;
    // Counts rows, not occurrences: "DEF DEF DEF" counts one.
    for (const post_row &row : post_keyword) {
        if (std::strstr(text, row.keyword) == nullptr) {
            continue;
        }
        ++count;
        if (count >= 3 || row.weight > 1) {
            return 1;
        }
    }
    return 0;
}

inline int iq_is_it_pcl(char *text) {
    if (iq_contains_uel(text) == 1) {
        return 1;
    }
    for (const char *keyword : pcl_keyword) {
        // Goes on past an occurrence without a number: in ESC "&LX" ESC "&L2A" the second one
        // qualifies.
        for (const char *at = std::strstr(text, keyword); at != nullptr;
             at = std::strstr(at + 1, keyword)) {
            // At the end of the text this is the terminator, which is neither sign nor digit, so
            // nothing beyond it is read.
            const char *next = at + 3;
            if (*next == '+' || *next == '-') {
                ++next;
            }
            if (*next >= '0' && *next <= '9') {
                return 1;
            }
        }
    }
    return 0;
}

// The first test that holds decides, so a text with both an early "!R!SEM" and "USERDICT" gives 5,
// not 2.
inline int recognize(char *text) {
    if (iq_contains_embedded(text) == 1) {
        return 5;
    }
    if (iq_is_it_postscript(text) == 1) {
        return 2;
    }
    if (iq_is_it_pcl(text) == 1) {
        return 1;
    }
    if (iq_is_it_ascii(text) == 1) {
        return 3;
    }
    return 0;
}

} // namespace recognize_reference
