// What the filter's run reports on its way: each event a kind and its text, given to the sink
// of the program that runs it (vorfilter writes lines on standard error, the CUPS backend
// CUPS's message lines).
#pragma once

#include "report.h"

#include <cstddef>
#include <string_view>

namespace events {

// The events, and the text each has (the module that reports it defines it).
enum class kind {
    usage,          // usage: vorfilter host port [suppress user request-id job...]
    bad_port,       // bad port "PORT": expected a number from 1 to 65535
    host_not_found, // host HOST not found, trying again every 5 seconds
    no_socket,      // can't get socket: REASON
    cannot_connect, // cannot connect to HOST:PORT: REASON, trying again every 5 seconds
    connected,      // connected to HOST:PORT (only after cannot_connect)
    stalled,        // the print server has taken no data for N seconds (K bytes taken so far)
    flowing,        // the print server is taking data again (only after stalled)
    awaiting_close, // the print server has taken the whole job and not closed the connection for N
                    // seconds
    no_banner,      // no banner: PATH: REASON
    cannot_record,  // cannot record the request in PATH: REASON
    read_failed,    // cannot read the job: REASON
    job_lost,       // the job did not reach the print server completely: CAUSE (or, after a reset
                    // once the whole job was taken, the print server reset the connection after
                    // taking the whole job: it may not have printed it)
    late_cancel,    // cancelled after the print server had taken the whole job: it may still print
    pdf_without_banner, // no banner page: the job is PDF, which not every printer prints with a
                        // page ahead of it
    all_taken, // the print server has taken the whole job and the end (once a run, as soon as its
               // TCP has acknowledged every byte and this side's end; vorfilter says nothing)
};

// Takes one event: its kind and its text, a line without a program's prefix or line end.
using sink = void (*)(kind what, std::string_view text);

// The longest text: what a line of report::line_max holds beside vorfilter's prefix
// "vorfilter: " and the line end.
inline constexpr std::size_t text_max = report::line_max - 12;

// Gives the events to report_to from now on; null drops them.
void use(sink report_to);
// Makes the text as report::line makes a line (start, the text that format and its values
// make, shown safely and cut so that start and end stand whole, then end), no longer than
// text_max, and gives the event to the sink.
__attribute__((format(printf, 4, 5))) void say(kind what, std::string_view start,
                                               std::string_view end, const char *format, ...);

} // namespace events
