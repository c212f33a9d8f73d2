// The per-printer last-request files that keep a request from getting two
// banner pages: each holds the request id whose job last arrived, with its
// banner page, on its printer.
#pragma once

#include "fdio.h"

#include <array>
#include <climits>
#include <sys/stat.h>

namespace run {
struct job;
} // namespace run

namespace last_request {

// The longest file name of a printer's last-request file: a printer name up to this long is the
// file's name as it stands; a longer one gets a bounded name (printer_name).
inline constexpr int printer_name_max = 109;

// The one printer's last-request file a run deals with: what due found, so that record can
// follow.
struct state {
    // The last-request directory.
    fdio::unique_fd dir;
    // Set by due when the banner is due: the request to record, and the mode and owner that its
    // file gets.
    const char *request = nullptr;
    struct stat like {};
    // The test build's pause, in milliseconds, inside the replacement of a file: after the file
    // beside it is written, before it takes the file's place. 0 in the installed programs.
    int pause_in_replacement_ms = 0;
    // The printer's file name in the directory, and the directory's path, set at the start of
    // each look at the file (due, record_request), before anything reads them. They have no
    // initialiser, so that the programs' static record is not written over 4 KiB at every start;
    // last, so that a run without a banner page touches no page of them.
    std::array<char, printer_name_max + 1> name;
    std::array<char, PATH_MAX> dir_path;
};

// Forgets what an earlier run left, closing the descriptors it held: called at the start and at
// the end of each run.
void start_over(state &last);
// The file name of the printer of a request id (its part up to the first '-') into name, of at
// least printer_name_max + 1 bytes: the printer name itself when it is at most printer_name_max
// bytes long and does not begin with '.'; otherwise its first bytes (up to 92, leading dots left
// out, never a character cut), '~' and 16 hexadecimal digits of a hash of the whole printer
// name, so that every printer has a file. False when the printer name is unsafe as a file name
// (empty, "." or "..", or holding a '/') or name is too small.
bool printer_name(const char *request, char *name, int size);
// Whether request has yet to have its banner page on printer, by the printer's file in dir; an
// event (events::kind::no_banner) says why when no banner can be had. Changes no file.
bool due(run::job &job, const char *dir, const char *printer, const char *request);
// After due said yes, once the request's job has arrived: makes the printer's file hold the
// request, or says that it cannot (events::kind::cannot_record); nothing when due said no.
void record(run::job &job);
// Makes printer's file in dir hold request, unless it does already, or says that it cannot
// (events::kind::cannot_record): for a program that sends the banner page with one run of the
// filter and records the request once its last copy has arrived.
void record_request(run::job &job, const char *dir, const char *printer, const char *request);
// Removes printer's file in dir when it names exactly request, so that the request gets its
// banner when it is sent again: for a program that sends a request in several runs, as its run
// again begins. The file is taken through the directory, never through a symbolic link, only
// when it is a regular file, and read only when it is as long as request. True when
// the file does not name the request (or there is none) or was removed; false with errno set
// when it names the request and could not be removed, or could not be looked at.
bool forget(const char *dir, const char *printer, const char *request);

} // namespace last_request
