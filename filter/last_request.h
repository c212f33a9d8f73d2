// The per-printer last-request files that keep a request from getting two
// banner pages: each holds the request id that had the last banner page on
// its printer.
#pragma once

namespace last_request {

// The longest printer name kept as a file name.
inline constexpr int printer_name_max = 109;

// Forgets what an earlier run left, closing the descriptors it held: called at the start and at
// the end of each run.
void start_over();
// The printer name of a request id (up to its first '-') into name; false when unsafe as a file
// name or too long.
bool printer_name(const char *request, char *name, int size);
// Whether request has yet to have its banner page on printer, by the printer's file in dir; an
// event (events::kind::no_banner) says why when no banner can be had. Changes no file.
bool due(const char *dir, const char *printer, const char *request);
// After due said yes: makes the printer's file hold the request, or says that it cannot
// (events::kind::cannot_record).
void record();
// Puts back what the printer's file held before record wrote this run's request, so that the
// request gets its banner when it is sent again; does nothing when nothing was recorded, and
// nothing the second time.
void take_back();
// Removes printer's file in dir when it names exactly request, so that the request gets its
// banner when it is sent again: for a program that runs the filter once a copy, after one of
// them failed. The file is taken through the directory, never through a symbolic link, only
// when it is a regular file, and read only when it is as long as request. True when
// the file does not name the request (or there is none) or was removed; false with errno set
// when it names the request and could not be removed, or could not be looked at.
bool forget(const char *dir, const char *printer, const char *request);

} // namespace last_request
