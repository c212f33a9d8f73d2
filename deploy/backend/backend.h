// The backend's core, one copy of a job at a time: the filter's core run in
// the backend's own process, its events turned into CUPS's lines and its
// waits watching CUPS's signal and side channel, and what the copy comes to.
#pragma once

#include "device.h"
#include "run.h"

namespace backend {

// What the backend watches while the filter's core waits.
struct watch {
    int signal_fd;    // SIGTERM arrives here (a signalfd)
    int side_channel; // CUPS's side channel; -1: none, or none any longer
    int contimeout;   // seconds a copy may take to connect; 0: no limit
    // CLASS, the job's class, or null; a member of a class that does not
    // answer hands the job back to it.
    const char *class_name;
    // The backend has written a WARNING line: cupsd's job status then follows only WARNING and
    // ERROR lines, so that the line that ends a copy is a WARNING too.
    bool warned = false;
};

// Which copy of the job a run sends: number of copies.
struct copy_number {
    int number;
    int copies;
};

// What one copy's run came to.
struct outcome {
    int code;       // the backend's exit code (CUPS_BACKEND_...)
    bool to_class;  // the job goes back to its class after a pause
    bool cancelled; // the backend ends as a cancelled one, by SIGTERM
    bool page;      // the banner page was due and went ahead of the copy
};

// True when a SIGTERM has arrived: CUPS cancels the job.
bool cancel_seen(const watch &w);

// One copy of the job that what describes: the filter's core with config on job_fd, in this
// process, its wait for the close bounded as dev's waiteof says. Its events become CUPS's lines
// as they come; while it waits, the side channel is answered, and a cancel, contimeout or a class
// member that does not answer stops it. At its end the reasons its events set are withdrawn and
// a line says what the copy came to (vorprint-backend(7)). Records nothing: record does, once
// the last copy has arrived.
outcome run_copy(run::job &job, const run::description &what, int job_fd,
                 const run::variant &config, watch &w, const device::uri &dev, copy_number which);

// Records the request of what in its last-request file, once the
// last copy that followed its banner page has arrived; a WARNING line says when it cannot.
void record(run::job &job, const run::description &what, const run::variant &config);

} // namespace backend
