// The filter's events turned into CUPS's message lines, and the
// printer-state-reasons the backend keeps while it runs.
#pragma once

#include "events.h"

#include <cstddef>
#include <string_view>

namespace lines {

// The printer-state-reasons that the events of one copy's run have set.
struct state {
    bool connecting; // a connection attempt failed, none succeeded yet
    bool stalled;    // the print server stopped taking data
    bool waiting;    // the print server took the whole job and has not closed the connection
};

// Appends the CUPS lines for one event of the filter's run (its kind and its text) to out, and
// updates st; the length written, cut to size.
std::size_t for_event(events::kind what, std::string_view text, state &st, char *out,
                      std::size_t size);

// Whether the line of an event is a WARNING.
bool warns(events::kind what);

// The lines that withdraw the printer-state-reasons that st still holds.
std::size_t clear_reasons(state &st, char *out, std::size_t size);

} // namespace lines
