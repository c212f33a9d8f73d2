// What the filter's run reports on its way: each event a kind and its text, given to the sink
// of the program that runs it (vorfilter writes lines on standard error, the CUPS backend
// CUPS's message lines).
#pragma once

#include "report.h"

#include <cstddef>
#include <string_view>

namespace events {

// The events of a run. The module that reports one defines its text beside the code that
// reports it; vorfilter(8) and vorprint-backend(7) list them as lines.
enum class kind {
    usage,              // host or port missing: the run ends
    bad_port,           // the port is no number from 1 to 65535: the run ends
    host_not_found,     // the host is looked up again
    no_socket,          // no socket to be had: the run ends
    cannot_connect,     // the connection is tried again
    connected,          // after host_not_found or cannot_connect
    stalled,            // the print server takes no data
    flowing,            // after stalled
    awaiting_close,     // the whole job taken, the print server's close not come
    no_banner,          // the request gets no page
    cannot_record,      // the last-request file keeps what it held
    read_failed,        // the input cannot be read: the run ends
    job_lost,           // the job did not arrive whole, and its cause: the run ends
    late_cancel,        // a stop once the whole job was taken: it may still print
    pdf_without_banner, // a PDF job gets no page
    all_taken,          // every byte and this side's end acknowledged, once a run (no line of
                        // vorfilter's)
    count,              // not a kind: how many there are, for the tables of kinds
};

// Takes one event: its kind and its text, a line without a program's prefix or line end;
// context is the program's, as it gave it.
using sink = void (*)(void *context, kind what, std::string_view text);

// Where a run's events go: the program's sink and its context; a null sink drops them.
struct state {
    sink report = nullptr;
    void *context = nullptr;
};

// The longest text: what a line of report::line_max holds beside vorfilter's prefix
// "vorfilter: " and the line end.
inline constexpr std::size_t text_max = report::line_max - 12;

// Makes the text as report::line makes a line (start, the text that format and its values
// make, shown safely and cut so that start and end stand whole, then end), no longer than
// text_max, and gives the event to the sink of to.
__attribute__((format(printf, 5, 6))) void say(const state &to, kind what, std::string_view start,
                                               std::string_view end, const char *format, ...);

} // namespace events
