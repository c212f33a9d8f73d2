// The banner page ahead of a request's data, and the per-printer
// last-request files that keep a request from getting two.
#pragma once

#include "recognize.h"

namespace banner {

// The longest printer name kept as a file name.
inline constexpr int printer_name_max = 109;

// Sends the banner page when argv names user, request and job and the request has not had one on
// its printer.
void do_banner(char **argv, recognize::language language, const char *printers_dir);
// The printer name of a request id (up to its first '-') into name; false when unsafe as a file
// name or too long.
bool printer_name(const char *request, char *name, int size);
// Whether request needs a banner on printer, bringing its last-request file in dir up to date.
bool banner_due(const char *dir, const char *printer, const char *request);
// Sends the banner page for user, request and the null-terminated job names.
void send_page(const char *user, const char *request, char *const *jobs,
               recognize::language language);

// What the banner command's output has left open between pieces.
struct line_state {
    bool open_line = false;
};
// Longest piece of the banner command's output taken at once.
inline constexpr int piece_max = 1023;
// Converts one piece (up to piece_max bytes, ending at the first newline) into out (n+1 bytes); its
// length.
int convert_piece(line_state &state, const char *piece, int n, char *out);
// What ends the converted output (CR LF after a last line without newline) into out; its length.
int finish_output(const line_state &state, char *out);

// Reads pieces of a descriptor's output: up to piece_max bytes, stopping after a newline.
struct piece_reader {
    int fd = -1;
    char buffer[4096];
    int start = 0;
    int end = 0;
};
// The next piece into out (piece_max bytes of room); its length, 0 at the end.
int next_piece(piece_reader &reader, char *out);

} // namespace banner
