#include "expected_page.h"

#include "banner_page.h"

#include <cctype>
#include <cstdio>
#include <string_view>

namespace expected {

namespace {

const std::string stars(49, '*');
const std::string date_label = "\r\n***** Date      : ";

// A text as a PostScript string's octal escapes.
std::string octal(std::string_view text) {
    std::string out;
    for (const char c : text) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned char>(c));
        out += escape;
    }
    return out;
}

// The PostScript page's last line, on which its preamble's loop ends.
const std::string last_line(banner::ps_last_line);

const std::string preamble =
    "{save /Courier findfont dup length dict begin\n"
    "{1 index /FID ne {def} {pop pop} ifelse} forall\n"
    "/ISOLatin1Encoding where {pop ISOLatin1Encoding} {StandardEncoding} ifelse\n"
    "256 array copy dup 39 /quotesingle put dup 96 /grave put dup 45 /hyphen put\n"
    "/Encoding exch def currentdict end /Courier-Latin1 exch definefont\n"
    "11 scalefont setfont 72 730 moveto\n"
    "{currentfile cvlit =string readline not {pop exit} if\n"
    "dup (" +
    octal(last_line) +
    ") eq {pop exit} if\n"
    "show currentpoint exch pop\n"
    "10.5 sub dup 36 le {pop showpage 72 730 moveto}\n"
    "{72 exch moveto} ifelse} loop showpage\n"
    "currentfile read {pop} if restore} bind exec\n";

// The well-formed sequences of UTF-8, as ranges of their bytes.
struct utf8_row {
    std::size_t length;
    unsigned char low[4], high[4];
};
const utf8_row utf8_rows[] = {
    {1, {0x00}, {0x7f}},
    {2, {0xc2, 0x80}, {0xdf, 0xbf}},
    {3, {0xe0, 0xa0, 0x80}, {0xe0, 0xbf, 0xbf}},
    {3, {0xe1, 0x80, 0x80}, {0xec, 0xbf, 0xbf}},
    {3, {0xed, 0x80, 0x80}, {0xed, 0x9f, 0xbf}},
    {3, {0xee, 0x80, 0x80}, {0xef, 0xbf, 0xbf}},
    {4, {0xf0, 0x90, 0x80, 0x80}, {0xf0, 0xbf, 0xbf, 0xbf}},
    {4, {0xf1, 0x80, 0x80, 0x80}, {0xf3, 0xbf, 0xbf, 0xbf}},
    {4, {0xf4, 0x80, 0x80, 0x80}, {0xf4, 0x8f, 0xbf, 0xbf}},
};

// One character of a name: its bytes, its code point, and whether they are
// UTF-8; a byte outside UTF-8 is a character of its own, its code the byte.
struct name_character {
    std::string bytes;
    unsigned long code;
    bool valid;
};

std::vector<name_character> characters(const std::string &name) {
    std::vector<name_character> out;
    for (std::size_t at = 0; at < name.size();) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(name[at + i]); };
        std::size_t length = 0;
        for (const utf8_row &row : utf8_rows) {
            bool fits = at + row.length <= name.size();
            for (std::size_t i = 0; fits && i < row.length; ++i)
                fits = byte(i) >= row.low[i] && byte(i) <= row.high[i];
            if (fits)
                length = row.length;
        }
        if (length == 0) {
            out.push_back({name.substr(at, 1), byte(0), false});
            ++at;
            continue;
        }
        unsigned long code = length == 1 ? byte(0) : byte(0) & (0x7fu >> length);
        for (std::size_t i = 1; i < length; ++i)
            code = code << 6 | (byte(i) & 0x3fu);
        out.push_back({name.substr(at, length), code, true});
        at += length;
    }
    return out;
}

// The controls but TAB, DEL and the C1 controls, encoded or raw.
bool is_control(const name_character &c) {
    return (c.code < 0x20 && c.code != '\t') || (c.code >= 0x7f && c.code <= 0x9f);
}

// The shape of ctime's 24 characters: "Www Mmm dd hh:mm:ss yyyy", where
// 'a' stands for a letter, '9' for a digit and '_' for a digit or blank.
bool looks_like_ctime(const std::string &date) {
    const std::string shape = "aaa aaa _9 99:99:99 9999";
    if (date.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The classification functions need an unsigned value; a negative char would be undefined
        // behaviour.
        const unsigned char c = static_cast<unsigned char>(date[i]);
        const bool fits = shape[i] == 'a'   ? std::isalpha(c) != 0
                          : shape[i] == '9' ? std::isdigit(c) != 0
                          : shape[i] == '_' ? (std::isdigit(c) != 0 || c == ' ')
                                            : c == static_cast<unsigned char>(shape[i]);
        if (!fits)
            return false;
    }
    return true;
}

} // namespace

std::string as_shown(const std::string &name) {
    std::string out;
    for (const name_character &c : characters(name))
        out += is_control(c) ? std::string("?") : c.bytes;
    return out;
}

std::string on_postscript_page(const std::string &name) {
    std::string out;
    for (const name_character &c : characters(name))
        out += c.valid && !is_control(c) && c.code <= 0xff ? static_cast<char>(c.code) : '?';
    return out;
}

std::string as_argument(const std::string &name) {
    std::string out;
    for (const name_character &c : characters(name))
        out += c.valid && !is_control(c) && c.code < 0x80 ? static_cast<char>(c.code) : '?';
    return out;
}

// A Courier character is 0.6 of the size wide, so 79 take 521.4 points and end at 593.4; an 80th
// would end at 600. The break is put in only when an 80th byte arrives, so a line of exactly 79
// stays as it is.
std::string split_lines(const std::string &text) {
    // 11-point Courier from x = 72 on an A4 page, 595 points wide.
    constexpr std::size_t longest = 79;
    std::string out;
    std::size_t column = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            column = 0;
        } else if (column == longest) {
            out += "\r\n";
            column = 1;
        } else {
            ++column;
        }
        out += c;
    }
    return out;
}

std::string page(const std::string &user, const std::string &request,
                 const std::vector<std::string> &jobs, bool postscript,
                 const std::string &big_letters, const std::string &date) {
    // Each form shows the names its own way; the PostScript page shows the
    // marker of its last line nowhere else.
    const auto shown = postscript ? on_postscript_page : as_shown;
    std::string big = big_letters;
    for (char &c : big)
        if (postscript && c == banner::ps_marker)
            c = '?';
    std::string p;
    p += "\r\n\r\n" + stars + "\r\n"; // piece 2
    p += stars + "\r\n";              // piece 3
    p += stars + "\r\n\r\n\r\n\r\n";  // piece 4
    p += big;                         // piece 5
    // Appended piece by piece: GCC 12 at -O3 takes `"text" + std::string`
    // for an overlapping copy (-Wrestrict).
    p += "\r\n\r\n\r\n***** User name : "; // piece 6
    p += shown(user);
    p += "\r\n";
    p += "\r\n***** Request   : "; // piece 7
    p += shown(request);
    p += "\r\n";
    p += "\r\n***** Jobs      : "; // piece 8
    p += shown(jobs.at(0));
    for (size_t i = 1; i < jobs.size(); ++i) {
        p += ' '; // piece 9
        p += shown(jobs[i]);
        p += ' ';
    }
    p += "\r\n";                       // piece 10
    p += date_label + date + "\n\r\n"; // piece 11, ctime's own LF kept
    if (!postscript)
        return p + "\f";
    // The last line, a line end and the end-of-job byte.
    return preamble + split_lines(p) + last_line + "\n\x04";
}

masked mask_date(const std::string &bytes) {
    masked m;
    m.bytes = bytes;
    const auto at = bytes.find(date_label);
    if (at == std::string::npos || at + date_label.size() + 24 > bytes.size())
        return m;
    const auto start = at + date_label.size();
    // The shape is tested before the mask overwrites it. The mask goes in even when the shape is
    // wrong, so the rest of the page can still be compared.
    m.date_found = looks_like_ctime(bytes.substr(start, 24));
    m.bytes.replace(start, 24, masked_date);
    return m;
}

} // namespace expected
