#include "recognize.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace recognize {

namespace {

constexpr char esc = '\x1b';
// Stands for a NUL of the job so that it does not end the text early.
constexpr char nul_stand_in = '\xed';

// Job language codes; 4 is not used.
constexpr int code_unrecognised = 0;
constexpr int code_pcl = 1;
constexpr int code_postscript = 2;
constexpr int code_ascii = 3;
constexpr int code_embedded = 5;

// Bounds of the marker searches: the marker must lie within bound-1 bytes.
constexpr int embedded_bound = 10;
constexpr int adobe_bound = 50;
constexpr int uel_bound = text_size;

constexpr const char *embedded_marker = "!R!SEM";
constexpr const char *adobe_marker = "%!PS-ADOBE";
constexpr const char *uel_marker = "\x1b%-12345X";

constexpr std::array<const char *, 10> pcl_keyword = {
    "\x1b&L", "\x1b*B", "\x1b*C", "\x1b*R", "\x1b&F",
    "\x1b&K", "\x1b(S", "\x1b&A", "\x1b*P", "\x1b*T",
};
constexpr int pcl_keyword_length = 3;

struct post_row {
    const char *keyword;
    std::uint8_t weight;
};

constexpr std::array<post_row, 31> post_keyword = {{
    {"%!PS-ADOBE", 10},    {"%%CREATOR", 10},      {"%%TITLE", 10},
    {"CURRENTFILE", 10},   {"DICT", 1},            {"DEF", 1},
    {"MOVETO", 1},         {"FINDFONT", 1},        {"SETFONT", 1},
    {"SHOWPAGE", 1},       {"PIXELSNAP", 10},      {"LINETO", 1},
    {"NEWPATH", 1},        {"SETGRAY", 1},         {"CLOSEPATH", 1},
    {"STRINGWIDTH", 1},    {"DSTACK", 1},          {"ESTACK", 1},
    {"OSTACK", 1},         {"DEFINEFONT", 10},     {"STATUSDICT", 10},
    {"STROKEPATH", 10},    {"FONTDIRECTORY", 10},  {"COURIER-BOLD", 1},
    {"COURIER-OBLIQUE", 1}, {"HELVETICA-BOLD", 1}, {"SETLINEWIDTH", 10},
    {"SERVERDICT", 10},    {"TIMES-ITALIC", 1},    {"TIMES-ROMAN", 1},
    {"USERDICT", 10},
}};

// Three different keywords of weight 1 are as good as one of weight 10.
constexpr int keyword_count_needed = 3;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char to_upper(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 'a' && u <= 'z') {
        return static_cast<char>(u - 'a' + 'A');
    }
    return c;
}

// 1 when some occurrence of the keyword is followed by a digit, or by a
// sign and then a digit.
bool keyword_with_digit(const char *text, const char *keyword) {
    for (const char *at = std::strstr(text, keyword); at != nullptr;
         at = std::strstr(at + 1, keyword)) {
        const char *next = at + pcl_keyword_length;
        if (*next == '+' || *next == '-') {
            ++next;
        }
        if (is_digit(*next)) {
            return true;
        }
    }
    return false;
}

}  // namespace

int make_uppercase(const char *source, int length, char *destination) {
    const int n = length > text_size ? text_size : length;
    if (n <= 0) {
        destination[0] = '\0';
        return 0;
    }
    std::memcpy(destination, source, static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (destination[i] == '\0') {
            destination[i] = nul_stand_in;
        }
    }
    destination[n - 1] = '\0';
    for (int i = 0; i < n - 1; ++i) {
        destination[i] = to_upper(destination[i]);
    }
    return 0;
}

int recognize(char *text) {
    if (iq_contains_embedded(text) == 1) {
        return code_embedded;
    }
    if (iq_is_it_postscript(text) == 1) {
        return code_postscript;
    }
    if (iq_is_it_pcl(text) == 1) {
        return code_pcl;
    }
    if (iq_is_it_ascii(text) == 1) {
        return code_ascii;
    }
    return code_unrecognised;
}

int iq_contains_embedded(char *text) {
    return iq_contains_string(text, embedded_marker, embedded_bound);
}

int iq_is_it_postscript(char *text) {
    if (iq_contains_adobe(text) == 1) {
        return 1;
    }
    int count = 0;
    for (const post_row &row : post_keyword) {
        if (std::strstr(text, row.keyword) == nullptr) {
            continue;
        }
        ++count;
        if (count >= keyword_count_needed || row.weight > 1) {
            return 1;
        }
    }
    return 0;
}

int iq_is_it_pcl(char *text) {
    if (iq_contains_uel(text) == 1) {
        return 1;
    }
    for (const char *keyword : pcl_keyword) {
        if (keyword_with_digit(text, keyword)) {
            return 1;
        }
    }
    return 0;
}

int iq_is_it_ascii(char *text) { return std::strchr(text, esc) == nullptr ? 1 : 0; }

int iq_contains_uel(char *text) { return iq_contains_string(text, uel_marker, uel_bound); }

int iq_contains_adobe(char *text) { return iq_contains_string(text, adobe_marker, adobe_bound); }

int iq_contains_string(char *text, const char *pattern, int bound) {
    const int end = bound - 1;
    const char saved = text[end];
    text[end] = '\0';
    const bool found = std::strstr(text, pattern) != nullptr;
    text[end] = saved;
    return found ? 1 : 0;
}

}  // namespace recognize
