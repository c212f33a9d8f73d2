// The banner page as the print server must receive it, written out piece by
// piece for every test that compares with it, and the date line's masking.
#pragma once

#include <string>
#include <vector>

namespace expected {

// A name (user, request id, job name) read as UTF-8, as the text page and
// the lines on standard error show it: each control character but TAB
// (0x00-0x08, 0x0A-0x1F, 0x7F, and the C1 controls U+0080-U+009F, encoded
// or as raw bytes outside UTF-8) made one '?', every other byte kept.
std::string as_shown(const std::string &name);

// A name as the PostScript page shows it, in ISO 8859-1: its letters as
// their byte, every other character (and each byte outside UTF-8) one '?'.
std::string on_postscript_page(const std::string &name);

// The user name as the banner command's argument: printable ASCII and TAB as
// they are, every other character (and each byte outside UTF-8) one '?'.
std::string as_argument(const std::string &name);

// ctime's 24 characters masked: what page() puts for the date by default.
inline const std::string masked_date(24, '#');

// The page for user, request and job names, each shown as the page's form
// shows it (as_shown, on_postscript_page); big_letters is what the banner
// command printed, already with CR LF line ends; date is ctime's text
// without its newline. A PostScript page has its lines split to fit the
// page, 79 characters, and ends with its last line (the form feed and the
// marker, which it shows as '?' in the big letters), a line end and the
// end-of-job byte.
std::string page(const std::string &user, const std::string &request,
                 const std::vector<std::string> &jobs, bool postscript,
                 const std::string &big_letters, const std::string &date = masked_date);

// The text of a PostScript banner page with every line (ended by CR or LF)
// longer than 79 bytes split into lines of 79 ended by CR LF.
std::string split_lines(const std::string &text);

// The bytes with the 24 date characters after the date label replaced by
// '#', and whether they have the shape of a ctime date ("Thu Jan  1 00:00:00 1970").
struct masked {
    std::string bytes;
    bool date_found = false;
};
masked mask_date(const std::string &bytes);

} // namespace expected
