// The banner page ahead of a request's data.
#pragma once

#include "banner_page.h"
#include "fdio.h"
#include "recognize.h"

#include <cstddef>
#include <sys/types.h>

namespace run {
struct job;
struct description;
} // namespace run

namespace banner {

// The longest argument the system passes to a program (Linux's MAX_ARG_STRLEN, the NUL
// included): a user name from the command line fits.
inline constexpr std::size_t argument_max = 32 * 4096;

// The banner command while it runs: its pid (-1 when it did not start) and the read end of the
// pipe on its output.
struct running_command {
    pid_t pid = -1;
    fdio::unique_fd output;
};

// The banner command of one run, until finish reaps it, and its argument: the user name in
// printable ASCII, every other character '?'.
struct state {
    // The argument first, so that the command lies beside what follows the record: a run without
    // a page touches none of the argument.
    char command_argument[argument_max];
    running_command command;
};

// Whether what names user, request and a job, as a page needs.
bool names_a_page(const run::description &what);
// Sends the banner page when what names user, request and job and the request has not had one on
// its printer (last_request::due), showing what.request_shown when given; true when it did, and
// for a PDF job, which gets no page (an event says so). Records nothing: the run does once the
// job has arrived. After a stop the banner command is killed and no more of the page is sent;
// finish reaps the command.
bool do_banner(run::job &job, const run::description &what, recognize::language language,
               const char *printers_dir);
// Reaps the banner command that do_banner started, if any (killing it after a stop): called at
// the end of each run, so that the job need not wait for the command's exit.
void finish(run::job &job);
// Sends the banner page for user, request and the null-terminated job names, read as UTF-8, and
// reaps the banner command. Their control characters (text::shown_as_question) are shown as '?'
// on the page; on a PostScript page the letters of ISO 8859-1 are shown as themselves and every
// other character, and every byte outside valid UTF-8, as '?'; in the banner command's argument
// every character but printable ASCII (and TAB) is '?'.
void send_page(run::job &job, const char *user, const char *request, char *const *jobs,
               recognize::language language);

} // namespace banner
