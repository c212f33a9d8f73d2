#include "recognize.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

namespace recognize {

namespace {

constexpr char esc = '\x1b';
// Stands for a NUL of the job so that it does not end the text early.
constexpr char nul_stand_in = '\xed';

// The marker searches: the marker must lie within bound-1 bytes.
constexpr const char *embedded_marker = "!R!SEM";
constexpr int embedded_bound = 10;
constexpr const char *adobe_marker = "%!PS-ADOBE";
constexpr int adobe_bound = 50;
// A file that begins with this is PostScript, whatever follows; so is one
// whose first line that is not blank begins with it, after a leading
// end-of-job byte (as some drivers begin their jobs) and a UTF-8 byte-order
// mark, in that order when there are both.
constexpr std::string_view postscript_start = "%!";
// A file that begins with this, past the same leading bytes, is PDF: a language of its own,
// which takes no banner page ahead of it.
constexpr std::string_view pdf_start = "%PDF-";
constexpr char end_of_job = '\x04';
constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";
constexpr const char *uel_marker = "\x1b%-12345X";
constexpr int uel_bound = text_size;

// The PCL keywords: ESC and two characters, then a digit, or a sign and a
// digit.
constexpr int pcl_keyword_length = 3;
constexpr const char *pcl_keyword[] = {
    "\x1b&L", "\x1b*B", "\x1b*C", "\x1b*R", "\x1b&F",
    "\x1b&K", "\x1b(S", "\x1b&A", "\x1b*P", "\x1b*T",
};

// The PostScript keywords: one of weight 10, or three different ones, make
// PostScript. Each row names a part of its keyword that the rows beside it
// share (or none: the keyword alone); a text without the part holds none of
// their keywords, so one search answers for them all.
struct post_row {
    const char *keyword;
    std::uint8_t weight;
    const char *part;
};

constexpr const char *dict_part = "DICT";
constexpr const char *def_part = "DEF";
constexpr const char *stack_part = "STACK";
constexpr const char *font_part = "FONT";
constexpr const char *path_part = "PATH";
constexpr const char *times_part = "TIMES-";
constexpr const char *courier_part = "COURIER-";
constexpr const char *width_part = "WIDTH";
constexpr const char *comment_part = "%%";
constexpr const char *to_part = "ETO";

constexpr post_row post_keyword[] = {
    {"%!PS-ADOBE", 10, nullptr},
    {"CURRENTFILE", 10, nullptr},
    {"PIXELSNAP", 10, nullptr},
    {"SHOWPAGE", 1, nullptr},
    {"SETGRAY", 1, nullptr},
    {"HELVETICA-BOLD", 1, nullptr},
    {"%%CREATOR", 10, comment_part},
    {"%%TITLE", 10, comment_part},
    {dict_part, 1, dict_part},
    {"STATUSDICT", 10, dict_part},
    {"SERVERDICT", 10, dict_part},
    {"USERDICT", 10, dict_part},
    {def_part, 1, def_part},
    {"DEFINEFONT", 10, def_part},
    {"FINDFONT", 1, font_part},
    {"SETFONT", 1, font_part},
    {"FONTDIRECTORY", 10, font_part},
    {"MOVETO", 1, to_part},
    {"LINETO", 1, to_part},
    {"NEWPATH", 1, path_part},
    {"CLOSEPATH", 1, path_part},
    {"STROKEPATH", 10, path_part},
    {"STRINGWIDTH", 1, width_part},
    {"SETLINEWIDTH", 10, width_part},
    {"DSTACK", 1, stack_part},
    {"ESTACK", 1, stack_part},
    {"OSTACK", 1, stack_part},
    {"COURIER-BOLD", 1, courier_part},
    {"COURIER-OBLIQUE", 1, courier_part},
    {"TIMES-ITALIC", 1, times_part},
    {"TIMES-ROMAN", 1, times_part},
};

// Whether two rows name the same part, by its text (the search goes by the
// pointer: the rows of a part share its constant).
constexpr bool same_part(const char *a, const char *b) {
    return a != nullptr && b != nullptr && std::string_view(a) == std::string_view(b);
}

// Every row's part lies in its keyword, and the rows of a part are side by
// side, so that a part is searched for once.
constexpr bool parts_hold() {
    for (std::size_t i = 0; i < std::size(post_keyword); ++i) {
        const post_row &row = post_keyword[i];
        if (row.part != nullptr &&
            std::string_view(row.keyword).find(row.part) == std::string_view::npos) {
            return false;
        }
        for (std::size_t j = i + 2; j < std::size(post_keyword); ++j) {
            if (same_part(post_keyword[j].part, row.part) &&
                !same_part(post_keyword[j - 1].part, row.part)) {
                return false;
            }
        }
    }
    return true;
}
static_assert(parts_hold(), "post_keyword: each part within its keywords, its rows side by side");
constexpr int keyword_count_needed = 3;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The first ESC from from up to end, or nullptr.
const char *next_escape(const char *from, const char *end) {
    return static_cast<const char *>(std::memchr(from, esc, static_cast<std::size_t>(end - from)));
}

// Whether the ESC at at begins a PCL keyword followed by a digit, or by a
// sign and then a digit. Nothing past the text's terminator is read.
bool pcl_keyword_with_digit(const char *at) {
    for (const char *keyword : pcl_keyword) {
        if (std::strncmp(at, keyword, pcl_keyword_length) != 0) {
            continue;
        }
        const char *next = at + pcl_keyword_length;
        if (*next == '+' || *next == '-') {
            ++next;
        }
        return is_digit(*next);
    }
    return false;
}

// Where "%!" stands for a PostScript start, and "%PDF-" for a PDF one: past a leading end-of-job
// byte, a byte-order mark and blank lines (spaces and TABs ended by CR or LF).
const char *past_leading_blank_lines(const char *text) {
    const char *at = text;
    if (*at == end_of_job) {
        ++at;
    }
    if (std::strncmp(at, byte_order_mark.data(), byte_order_mark.size()) == 0) {
        at += byte_order_mark.size();
    }
    for (const char *line = at;; at = line) {
        while (*line == ' ' || *line == '\t') {
            ++line;
        }
        if (*line != '\r' && *line != '\n') {
            return at;
        }
        ++line;
    }
}

} // namespace

int make_uppercase(const char *source, int length, char *destination) {
    const int n = length > text_size ? text_size : length;
    if (n <= 0) {
        destination[0] = '\0';
        return 0;
    }
    // Without branches, so that the compiler can take many bytes at a time.
    for (int i = 0; i < n - 1; ++i) {
        const char c = source[i];
        const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        destination[i] = c == '\0' ? nul_stand_in : upper;
    }
    destination[n - 1] = '\0';
    return 0;
}

language recognize(char *text) {
    if (iq_contains_embedded(text) == 1) {
        return language::embedded;
    }
    if (iq_is_it_pdf(text) == 1) {
        return language::pdf;
    }
    if (iq_is_it_postscript(text) == 1) {
        return language::postscript;
    }
    if (iq_is_it_pcl(text) == 1) {
        return language::pcl;
    }
    if (iq_is_it_ascii(text) == 1) {
        return language::text;
    }
    return language::unrecognised;
}

int iq_contains_embedded(char *text) {
    return iq_contains_string(text, embedded_marker, embedded_bound);
}

int iq_is_it_pdf(char *text) {
    return std::strncmp(past_leading_blank_lines(text), pdf_start.data(), pdf_start.size()) == 0
               ? 1
               : 0;
}

int iq_is_it_postscript(char *text) {
    if (iq_contains_adobe(text) == 1 ||
        std::strncmp(past_leading_blank_lines(text), postscript_start.data(),
                     postscript_start.size()) == 0) {
        return 1;
    }
    int count = 0;
    const char *part_searched = nullptr;
    bool part_found = false;
    for (const post_row &row : post_keyword) {
        if (row.part != nullptr && row.part != part_searched) {
            part_searched = row.part;
            part_found = std::strstr(text, row.part) != nullptr;
        }
        if ((row.part != nullptr && !part_found) ||
            (row.part != row.keyword && std::strstr(text, row.keyword) == nullptr)) {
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
    // Every ESC of the text, in one walk.
    const char *end = text + std::strlen(text);
    for (const char *at = next_escape(text, end); at != nullptr; at = next_escape(at + 1, end)) {
        if (pcl_keyword_with_digit(at)) {
            return 1;
        }
    }
    return 0;
}

int iq_is_it_ascii(char *text) {
    return std::strchr(text, esc) == nullptr ? 1 : 0;
}

int iq_contains_uel(char *text) {
    return iq_contains_string(text, uel_marker, uel_bound);
}

int iq_contains_adobe(char *text) {
    return iq_contains_string(text, adobe_marker, adobe_bound);
}

int iq_contains_string(char *text, const char *pattern, int bound) {
    const int end = bound - 1;
    const char saved = text[end];
    text[end] = '\0';
    const bool found = std::strstr(text, pattern) != nullptr;
    text[end] = saved;
    return found ? 1 : 0;
}

} // namespace recognize
