// The banner page ahead of a request's data.
#pragma once

#include "recognize.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace banner {

// The PostScript page's font and where its lines start: 11-point Courier, each character 0.6 of
// the point size wide, from x = 72 points; and the narrower of the usual sheets, A4, 595 points
// wide (letter is 612).
inline constexpr int font_points = 11;
inline constexpr int courier_width_per_mille = 600;
inline constexpr int left_margin_points = 72;
inline constexpr int page_width_points = 595;
// The characters a line holds on the page: (595 - 72) / 6.6 = 79, the width of the banner
// command's own lines.
inline constexpr int page_columns =
    (page_width_points - left_margin_points) * 1000 / (font_points * courier_width_per_mille);
static_assert(page_columns == 79,
              "the page is as wide as the banner command's lines, 79 characters");

// The byte that ends the page, and after a PostScript page the end-of-job byte.
inline constexpr char form_feed = '\f';
inline constexpr char end_of_job = '\x04';
// The byte that marks the last line of a PostScript page: a control byte, which no name yields
// (their control characters are shown as '?') and which the page shows as '?' wherever else it
// would stand (in the banner command's output), so that no other line of the page is that line.
// None of the bytes that a printer's channel acts on (^A, ^C, ^D, ^Q, ^S, ^T, ESC, ^Z).
inline constexpr char ps_marker = '\x1e';
// The PostScript page's last line, on which the preamble's loop ends: the form feed and the
// marker.
inline constexpr char ps_last_line_bytes[] = {form_feed, ps_marker};
inline constexpr std::string_view ps_last_line(ps_last_line_bytes, sizeof ps_last_line_bytes);
// What ends a PostScript page: its last line, a line end, and the end-of-job byte, which the
// preamble reads and drops, so that the job after it begins with its own first byte in an
// interpreter that does not end a job there.
inline constexpr char ps_page_end_bytes[] = {form_feed, ps_marker, '\n', end_of_job};
inline constexpr std::string_view ps_page_end(ps_page_end_bytes, sizeof ps_page_end_bytes);
static_assert(ps_page_end.starts_with(ps_last_line) && ps_page_end.back() == end_of_job,
              "the page ends with its last line and, after it, the end-of-job byte");

// The PostScript program ahead of a PostScript job's banner page, with '@' where the last line
// stands as a PostScript string's octal escapes. Within save and restore, so that the job after
// the page finds the interpreter as it was, it re-encodes the font to ISO 8859-1 (' and ` as
// themselves, and '-' a hyphen), shows each following line of the stream in it, a new page
// whenever the bottom margin is reached, until the last line, and then reads the byte after that
// line, the end-of-job byte, unless the channel ended the job there. The program is one
// procedure, made before the save and run at once, so that its restore undoes all it made.
inline constexpr std::string_view ps_preamble_form =
    "{save /Courier findfont dup length dict begin\n"
    "{1 index /FID ne {def} {pop pop} ifelse} forall\n"
    "/ISOLatin1Encoding where {pop ISOLatin1Encoding} {StandardEncoding} ifelse\n"
    "256 array copy dup 39 /quotesingle put dup 96 /grave put dup 45 /hyphen put\n"
    "/Encoding exch def currentdict end /Courier-Latin1 exch definefont\n"
    "11 scalefont setfont 72 730 moveto\n"
    "{currentfile cvlit =string readline not {pop exit} if\n"
    "dup (@) eq {pop exit} if\n"
    "show currentpoint exch pop\n"
    "10.5 sub dup 36 le {pop showpage 72 730 moveto}\n"
    "{72 exch moveto} ifelse} loop showpage\n"
    "currentfile read {pop} if restore} bind exec\n";
inline constexpr std::size_t ps_octal_escape_size = 4;
inline constexpr std::size_t ps_preamble_size =
    ps_preamble_form.size() - 1 + ps_octal_escape_size * ps_last_line.size();
static_assert(ps_preamble_form.find('@') == ps_preamble_form.rfind('@'),
              "the preamble's form holds one '@', where the last line's escapes go");
// The preamble made from its form, at compile time.
constexpr std::array<char, ps_preamble_size> make_ps_preamble() {
    std::array<char, ps_preamble_size> made{};
    std::size_t n = 0;
    for (const char c : ps_preamble_form) {
        if (c != '@') {
            made[n++] = c;
            continue;
        }
        for (const char m : ps_last_line) {
            const unsigned char u = static_cast<unsigned char>(m);
            made[n++] = '\\';
            made[n++] = static_cast<char>('0' + (u >> 6));
            made[n++] = static_cast<char>('0' + ((u >> 3) & 7));
            made[n++] = static_cast<char>('0' + (u & 7));
        }
    }
    return made;
}
inline constexpr std::array<char, ps_preamble_size> ps_preamble_bytes = make_ps_preamble();
inline constexpr std::string_view ps_preamble(ps_preamble_bytes.data(), ps_preamble_bytes.size());
// The preamble's font and margin are the ones page_columns is derived from; the marker stands
// in the preamble only as its escape, so that the page's last line is the stream's first line
// that holds it.
static_assert(font_points == 11 && left_margin_points == 72 &&
                  ps_preamble.find("/Courier findfont") != std::string_view::npos &&
                  ps_preamble.find("11 scalefont") != std::string_view::npos &&
                  ps_preamble.find("{72 exch moveto}") != std::string_view::npos &&
                  ps_preamble.find(ps_marker) == std::string_view::npos,
              "the preamble's font and margin are those of page_columns, and the marker stands "
              "in it only as its escape");
// The longest line after the preamble, its CR included: the size of the =string it is read into.
inline constexpr int ps_line_max = 128;
// The longest line of a PostScript page, split where it would pass it: what both the sheet and
// the preamble's string hold.
inline constexpr int ps_columns = page_columns < ps_line_max - 1 ? page_columns : ps_line_max - 1;
// The page opens with two line ends and the first of three rows of 49 asterisks.
inline constexpr std::string_view first_row =
    "\r\n\r\n*************************************************\r\n";
// The labels of the text lines, in their order on the page.
inline constexpr std::string_view user_label = "***** User name : ";
inline constexpr std::string_view request_label = "***** Request   : ";
inline constexpr std::string_view jobs_label = "***** Jobs      : ";
inline constexpr std::string_view date_label = "***** Date      : ";
// Sends the banner page when argv names user, request and job and the request has not had one on
// its printer (last_request::due); true when it did, and for a PDF job, which gets no page (an
// event says so) and is recorded as one that had it. The page shows request_shown as the request
// id when it is given (the request id as its queue is named, where argv's is escaped for the
// last-request file's sake), argv's otherwise. Nothing is recorded here: the run records
// the request (last_request::record) once its job has arrived, so that a run that ends before,
// however it ends, leaves the request to get its banner page when it is sent again. The
// command's output and exit are waited for through waits::wait; after a stop the command is
// killed and nothing more of the page is sent. The command is reaped by finish.
bool do_banner(char **argv, recognize::language language, const char *printers_dir,
               const char *request_shown = nullptr);
// Reaps the banner command that do_banner started, if any (killing it after a stop): called at
// the end of each run, so that the job need not wait for the command's exit.
void finish();
// Sends the banner page for user, request and the null-terminated job names, read as UTF-8, and
// reaps the banner command. Their control characters (text::shown_as_question) are shown as '?'
// on the page; on a PostScript page the letters of ISO 8859-1 are shown as themselves and every
// other character, and every byte outside valid UTF-8, as '?'; in the banner command's argument
// every character but printable ASCII (and TAB) is '?'.
void send_page(const char *user, const char *request, char *const *jobs,
               recognize::language language);

} // namespace banner
