/*
 * Builds the exact bytes a test expects for a banner page and blanks out the part that varies, the
 * date. page() joins the pieces in order and, for PostScript, sends them through split_lines() and
 * puts preamble before and 0x04 after them. mask_date() finds the date in other bytes by the same
 * label that page() writes, so both sides can be compared with masked_date in its place.
 */
#include "expected_page.h"

#include <cctype>

namespace expected {

namespace {

const std::string stars(49, '*');
const std::string date_label = "\r\n***** Date      : ";

// The PostScript loop prints the text that follows it, line by line, moving down 10.5 points each
// time. From 730 the 67th line stands at 37; the next would be at 26.5, not above 36, so a new
// page begins.
const std::string preamble = "/printloop{{currentfile cvlit =string readline not {exit} if\n"
                             "show currentpoint exch pop\n"
                             "10.5 sub dup 36 le {pop showpage 72 730 moveto}\n"
                             "{72 exch moveto} ifelse} loop showpage}\n"
                             "bind def /Courier findfont 11 scalefont setfont\n"
                             "72 730 moveto printloop\n";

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

std::string as_shown(std::string name) {
    for (char &c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f)
            c = '?';
    }
    return name;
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
    std::string p;
    p += "\r\n\r\n" + stars + "\r\n";                      // piece 2
    p += stars + "\r\n";                                   // piece 3
    p += stars + "\r\n\r\n\r\n\r\n";                       // piece 4
    p += big_letters;                                      // piece 5
    p += "\r\n\r\n\r\n***** User name : " + user + "\r\n"; // piece 6
    p += "\r\n***** Request   : " + request + "\r\n";      // piece 7
    // At least one job is required: at() throws std::out_of_range on an empty list.
    p += "\r\n***** Jobs      : " + jobs.at(0);            // piece 8
    // Each further name has a blank on both sides, so a, b, c give "a b  c ".
    for (size_t i = 1; i < jobs.size(); ++i)
        p += " " + jobs[i] + " ";        // piece 9
    p += "\r\n";                         // piece 10
    p += date_label + date + "\n\r\n\f"; // piece 11, ctime's own LF kept
    if (!postscript)
        return p;
    return preamble + split_lines(p) + "\x04";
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
