// The banner page ahead of a request's data, and the per-printer
// last-request files that keep a request from getting two.
#pragma once

#include "recognize.h"

#include <string_view>

namespace banner {

// The longest printer name kept as a file name.
inline constexpr int printer_name_max = 109;

// The PostScript program ahead of a PostScript job's banner page: it shows each following line
// of the stream in 11-point Courier, a new page whenever the bottom margin is reached.
inline constexpr std::string_view ps_preamble =
    "/printloop{{currentfile cvlit =string readline not {exit} if\n"
    "show currentpoint exch pop\n"
    "10.5 sub dup 36 le {pop showpage 72 730 moveto}\n"
    "{72 exch moveto} ifelse} loop showpage}\n"
    "bind def /Courier findfont 11 scalefont setfont\n"
    "72 730 moveto printloop\n";
// The longest line after the preamble, its CR included: the size of the =string it is read into.
inline constexpr int ps_line_max = 128;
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
// its printer: printer_name, banner_due, then send_page.
void do_banner(char **argv, recognize::language language, const char *printers_dir);
// The printer name of a request id (up to its first '-') into name; false when unsafe as a file
// name or too long.
bool printer_name(const char *request, char *name, int size);
// Whether request needs a banner on printer, recording it in the last-request file in dir.
bool banner_due(const char *dir, const char *printer, const char *request);
// Sends the banner page for user, request and the null-terminated job names.
void send_page(const char *user, const char *request, char *const *jobs,
               recognize::language language);
// Puts back what the last-request file held before banner_due recorded this run's request.
void take_back();

} // namespace banner
