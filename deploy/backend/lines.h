// vorfilter's standard error turned into CUPS's message lines, and the
// printer-state-reasons the backend keeps while it runs.
#pragma once

#include <cstddef>
#include <string_view>

namespace lines {

// What the lines of one run of vorfilter have said so far.
struct state {
    bool connecting;  // a connection attempt failed, none succeeded yet
    bool stalled;     // the print server stopped taking data
    bool undelivered; // vorfilter said the job did not arrive whole
    bool failure;     // vorfilter said why it ended (an ERROR line went out)
};

// Appends the CUPS lines for one line of vorfilter's (without its newline)
// to out, and updates st; the length written, cut to size.
std::size_t map_line(std::string_view line, state &st, char *out, std::size_t size);

// The lines that withdraw the printer-state-reasons that st still holds.
std::size_t clear_reasons(state &st, char *out, std::size_t size);

} // namespace lines
