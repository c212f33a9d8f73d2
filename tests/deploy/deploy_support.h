// Helpers of the deployment tests: the expected banner page, the processes
// a job leaves behind, and the spooler-side scripts built for the tests.
#pragma once

#include "harness.h"

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace deploy {

// The test copies of the backend, which runs the filter's core with the test
// build's settings, and of the interface program, which starts the test
// build of vorfilter.
inline constexpr const char *backend_path = VORPRINT_BACKEND_TEST;
inline constexpr const char *interface_path = VORPRINT_INTERFACE_TEST;

// The banner page vorfilter sends ahead of a job, with the date that the
// received bytes carry (ctime's 24 characters and its newline).
std::string banner_page(const std::string &user, const std::string &request,
                        const std::vector<std::string> &jobs, bool postscript,
                        const std::string &date);

// The date text of the banner page at the start of received, or "" when
// there is none in ctime's form.
std::string banner_date(const std::string &received);

// Removes the last-request file of printer from the test build's directory,
// creating the directory when it is missing.
void forget_printer(const std::string &printer);

// The stored last-request id of printer in dir, or "" when there is no file.
std::string last_request(const std::string &printer,
                         const std::string &dir = harness::test_printers_dir);

// What a spooler running as lp starts, copied into dir (a temporary
// directory of the test's own, made reachable for lp), so that lp reaches
// it wherever the checkout lies and whatever the modes of its directories:
// the test backend, with a last-request directory of its own, owned by lp.
struct lp_copies {
    std::string backend;      // dir/bin/backend/vorprint, root's, mode 0755
    std::string printers_dir; // its last-request directory
    // What the backend's environment must hold (CUPS's SetEnv) so that its
    // filter uses that directory.
    std::vector<std::pair<std::string, std::string>> environment;
};
lp_copies copy_for_lp(const std::string &dir);

// The scheduler's own reason, from its error log, for not running the
// backend or the filter: one line, or "" when the log gives none.
std::string scheduler_trouble(const std::string &error_log);

// Ids of the running processes of this network namespace that have an
// argument equal to argument, and, when program is given, program as their
// argument 0. (The same test may be running from another build directory,
// in a namespace of its own, at the same time.)
std::vector<pid_t> processes_with_argument(const std::string &argument,
                                           const std::string &program = "");

// Waits (bounded) until no such process is left; true when none is.
bool no_process_with_argument(const std::string &argument, double timeout,
                              const std::string &program = "");

// Starts cmd, waits until it has started the test build of vorfilter for
// address, ends cmd with SIGTERM, and expects it to end by that signal with
// no vorfilter left behind (as CUPS cancels a job).
void expect_sigterm_leaves_nothing_running(const harness::command &cmd, const std::string &address);

// A job that the recognition takes for PostScript, and one of every byte
// value that does not begin with gzip's magic bytes.
std::string postscript_job();
std::string binary_job();

} // namespace deploy
