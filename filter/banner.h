// The banner page ahead of a request's data.
#pragma once

#include "recognize.h"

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
static_assert(page_columns == 79);

// The PostScript program ahead of a PostScript job's banner page: it shows each following line
// of the stream in the font above, a new page whenever the bottom margin is reached.
inline constexpr std::string_view ps_preamble =
    "/printloop{{currentfile cvlit =string readline not {exit} if\n"
    "show currentpoint exch pop\n"
    "10.5 sub dup 36 le {pop showpage 72 730 moveto}\n"
    "{72 exch moveto} ifelse} loop showpage}\n"
    "bind def /Courier findfont 11 scalefont setfont\n"
    "72 730 moveto printloop\n";
// The preamble's font and margin are the ones page_columns is derived from.
static_assert(font_points == 11 && left_margin_points == 72 &&
              ps_preamble.find("/Courier findfont 11 scalefont") != std::string_view::npos &&
              ps_preamble.find("{72 exch moveto}") != std::string_view::npos);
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
// The byte that ends the page, and after a PostScript page the end-of-job byte.
inline constexpr char form_feed = '\f';
inline constexpr char end_of_job = '\x04';

// Sends the banner page when argv names user, request and job and the request has not had one on
// its printer (last_request::due); the request is recorded (last_request::record) while the
// banner command starts, before the page's first byte is sent. The command's output and exit are
// waited for through waits::wait; after a stop the command is killed and nothing more of the page
// is sent. The command is reaped by finish.
void do_banner(char **argv, recognize::language language, const char *printers_dir);
// Reaps the banner command that do_banner started, if any (killing it after a stop): called at
// the end of each run, so that the job need not wait for the command's exit.
void finish();
// Sends the banner page for user, request and the null-terminated job names, and reaps the banner
// command. Their control bytes (text::shown_as_question) are shown as '?', on the page and in the
// banner command's argument.
void send_page(const char *user, const char *request, char *const *jobs,
               recognize::language language);

} // namespace banner
