// The filter's run: arguments, connection, blocks, banner and what it came to. The programs built
// over it (vorfilter, the CUPS backend) set up their process, give it the job's input, a hook for
// its waits and a sink for its events, and turn what it returns into their exit.
#pragma once

#include "banner.h"
#include "connection.h"
#include "events.h"
#include "last_request.h"
#include "recognize.h"
#include "waits.h"

#include <string_view>

namespace run {

// What differs between the installed filter and its test build.
struct variant {
    const char *printers_dir;
    connection::stall_timing stall;
    // The test build's pause before the connection is shut down; 0 in the installed programs.
    int pause_before_shutdown_ms;
    // The test build's pause inside the replacement of a last-request file; 0 in the installed
    // programs.
    int pause_in_record_ms = 0;
    // The print server's close is waited for at most 10 seconds once it has acknowledged
    // everything, and the job then counts as delivered (the backend's waiteof=false); false:
    // for as long as it takes.
    bool bounded_close_wait = false;
};

// The last event of a run stopped once the print server had taken the whole job (also the
// backend's, for a cancel that comes after a delivered copy).
inline constexpr std::string_view late_cancel_message =
    "cancelled after the print server had taken the whole job: it may still print";

// Everything a run needs and changes, each module's part in its record: the program that runs
// the filter owns it (vorfilter a static of its main.cpp, the backend the same, once per copy),
// so that the core keeps no state of its own and two runs can go at once in one process.
//
// The parts lie so that a job without a banner page touches few pages of the record: the small
// ones first, then the last-request and banner records, whose buffers that job never touches,
// and the connection, whose fields lie beside the start of its input buffer.
struct job {
    events::state events;
    waits::state waits;
    // The upper-cased copy of the first block that recognition reads.
    char upper_buf[recognize::text_size];
    last_request::state last_request;
    banner::state banner;
    connection::state connection;
};

// The job a run carries: the print server, whether a banner page is wanted, and what the page
// names. A text missing is null.
struct description {
    const char *host = nullptr;
    const char *port = nullptr;     // as given: the run takes a number from 1 to 65535
    const char *suppress = nullptr; // "yes", or null: no banner page; any other text asks for one
    const char *user = nullptr;
    // The request id: its part up to the first '-' names the printer's last-request file.
    const char *request = nullptr;
    // The request id as the banner page shows it, when it differs (the backend's request escapes
    // the queue's '-' and '%' to keep two queues' last-request files apart); null: request.
    const char *request_shown = nullptr;
    // The job names, ending with a null entry; a page needs one at least.
    char *const *jobs = nullptr;
};

// vorfilter's command line (vorfilter(8)) as the job it describes: host, port, suppress, user,
// request id and the job names from position 1 on, each null from the first missing one.
// argv[0] is never looked at.
description from_command_line(char **argv);

// What the program gives the run.
struct io {
    int input_fd;         // the job, read to its end (vorfilter's standard input, 0)
    waits::hook wait;     // every wait of the run goes through it; none: poll alone
    events::state report; // every event of the run goes to it; no sink: nowhere
    // Whether a run that sends the banner page records the request once the job has arrived
    // (last_request::record); false for a program that sends several copies and records the
    // request itself once the last one has arrived.
    bool record = true;
};

// What a run came to.
enum class ending {
    delivered,   // the print server took the whole job and closed (status 0)
    lost,        // the job did not reach the print server whole (status 1)
    read_failed, // the input could not be read; error is the reason (status 1)
    stopped,     // the hook said stop: the run ended as cancelled (vorfilter: SIGTERM)
    usage,       // host or port missing (status 2)
    bad_port,    // the port is not a number from 1 to 65535 (status 2)
    no_socket,   // no socket could be had; error is the reason (status 255)
};

struct outcome {
    ending how;
    int error; // the system's reason for read_failed and no_socket; 0 otherwise
    // Whether the banner page was due and went ahead of the job, or was due and withheld from a
    // PDF job: either way the request is recorded as having had it.
    bool page = false;
};

// Carries the job on with.input_fd to the print server that what names, with the banner page
// when it is wanted and due. Each event goes to with.report, the last one saying why a run that
// failed ended. The request is recorded only when the run comes to delivered (and with.record
// asks), so that a run ended otherwise, killed included, leaves its request its page. A stop
// ends the banner command and resets the connection. Every call starts j afresh and leaves no
// descriptor open.
outcome filter(job &j, const description &what, const variant &config, const io &with);
// Records the request of what in its last-request file when what asks for a banner page, as a
// delivered run does: for a program that sends a request's copies in several runs that record
// nothing (io::record false), once the last has arrived. Connects nothing and reads no input;
// comes to delivered, or usage and bad_port as filter does.
outcome record_request(job &j, const description &what, const variant &config, const io &with);

} // namespace run
