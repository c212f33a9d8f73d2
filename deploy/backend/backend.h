// The backend's core, one copy of a job at a time: the filter's core started
// in a child process, the relay of its lines to CUPS while the backend waits,
// and what the run comes to.
#pragma once

#include "device.h"
#include "lines.h"

#include <sys/types.h>

namespace backend {

// What a child runs: the filter's core (run::filter) in the backend, a
// stand-in in the tests. It never returns.
using child_body = void (*)(char **argv);

// A started child.
struct child {
    pid_t pid;
    int from_child; // the read end of its standard error, closed by finish
};

// Starts body(argv) in a child process, which stays in the backend's process
// group (CUPS signals the group) and is killed when the backend ends. Its
// standard input is job_fd (-1: the backend's own), its standard output
// /dev/null, its standard error a pipe to the backend; it holds no other
// descriptor, and its signals are at their defaults and unblocked. False,
// with the ERROR line written, when no child could be started.
bool spawn(char **argv, int job_fd, child_body body, child &out);

// What the backend watches besides the child's lines.
struct watch {
    int signal_fd;    // SIGTERM arrives here (a signalfd)
    int side_channel; // CUPS's side channel; -1: none, or none any longer
    int contimeout;   // seconds the child may take to connect; 0: no limit
    // CLASS, the job's class, or null; a member of a class that does not
    // answer hands the job back to it.
    const char *class_name;
};

// How a relay ended.
enum class ending {
    child_done, // the child closed its standard error
    cancelled,  // SIGTERM: CUPS cancels the job
    timed_out,  // contimeout passed while the child was connecting
    to_class,   // a class member that does not answer
};

// Passes the child's lines on as CUPS message lines, and answers the side
// channel, until one of the endings; for all but child_done the child has
// been given up (see give_up). The backend sleeps in between: the side
// channel is watched only while it is a socket that has not ended.
ending relay(child &c, lines::state &st, watch &w);

// Ends the child (unless it has ended already), waits for it and withdraws
// the printer-state-reasons its lines set; the child's wait status.
int give_up(child &c, lines::state &st);
// Waits for a child that has closed its standard error and withdraws the
// reasons; its wait status.
int finish(child &c, lines::state &st);

// True when a SIGTERM has arrived: CUPS cancels the job.
bool cancel_seen(const watch &w);

// What one copy's run came to.
struct outcome {
    int code;            // the backend's exit code (CUPS_BACKEND_...)
    bool to_class;       // the job goes back to its class after a pause
    bool cancelled;      // the backend ends as a cancelled one, by SIGTERM
    bool started = true; // a child ran the filter for the copy
};

// The outcome of a relay that ended as how, with the child's wait status
// and a cancel seen after it; writes the ERROR or INFO line that tells why a
// copy failed, unless the child's own lines have told (st.failure), and none
// for a cancel.
outcome conclude(ending how, int status, bool cancelled, const lines::state &st, const watch &w,
                 const device::uri &dev);

// One copy: spawn, relay, finish or give up, and conclude. argv is the
// filter's command line (vorfilter(8)); job_fd as for spawn.
outcome run_copy(char **argv, int job_fd, child_body body, watch &w, const device::uri &dev);

} // namespace backend
