/*
 * Builds one shared job on first use, sends its events to standard error as lines, and lets a test
 * reset its connection in place.
 */
#include "unit_job.h"

#include <memory>
#include <string>
#include <unistd.h>

namespace {

void as_vorfilter_line(void *, events::kind what, std::string_view text) {
    if (what == events::kind::all_taken)
        return;
    // A no_socket text goes out bare; for other kinds "abc" becomes "vorfilter: abc".
    std::string line = what == events::kind::no_socket ? "" : "vorfilter: ";
    line.append(text);
    line += '\n';
    if (write(2, line.data(), line.size()) < 0) {
        // Nothing to be done in a test's report.
    }
}

} // namespace

run::job &unit_job() {
    static const std::unique_ptr<run::job> job = [] {
        auto made = std::make_unique<run::job>();
        made->events = {as_vorfilter_line, nullptr};
        return made;
    }();
    return *job;
}

void unit_connection(int fd) {
    connection::state &c = unit_job().connection;
    // The previous descriptor is overwritten, not closed; closing it stays with the caller.
    c.print_fd = fd;
    c.bytes_sent = 0;
    c.failed = false;
    c.loss = connection::verdict::waiting;
    c.loss_error = 0;
}
