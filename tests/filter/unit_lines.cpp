// The filter's unit tests call its modules without a run: their events reach standard error as
// vorfilter writes them, so that each test compares the lines the spoolers see.
#include "events.h"

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void as_vorfilter_line(events::kind what, std::string_view text) {
    if (what == events::kind::all_taken)
        return;
    std::string line = what == events::kind::no_socket ? "" : "vorfilter: ";
    line.append(text);
    line += '\n';
    if (write(2, line.data(), line.size()) < 0) {
        // Nothing to be done in a test's report.
    }
}

const bool sink_in_place = (events::use(as_vorfilter_line), true);

} // namespace
