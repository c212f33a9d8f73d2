#include "recognize.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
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
// PostScript.
struct post_row {
    const char *keyword;
    std::uint8_t weight;
};

constexpr post_row post_keyword[] = {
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
};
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
    for (int i = 0; i < n - 1; ++i) {
        const char c = source[i];
        if (c == '\0') {
            destination[i] = nul_stand_in;
        } else if (c >= 'a' && c <= 'z') {
            destination[i] = static_cast<char>(c - 'a' + 'A');
        } else {
            destination[i] = c;
        }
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
