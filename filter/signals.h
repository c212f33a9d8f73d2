// The filter's signal handling.
#pragma once

namespace signals {

// Installs one-shot handlers for SIGPIPE, SIGHUP and SIGINT that do not restart interrupted calls,
// and one for SIGTERM, which ends the filter at once until undo_on_term names an undo.
void install();
// From now on a SIGTERM runs undo and then ends the filter by SIGTERM: the handler notes the
// signal, interrupts the call the filter waits in, and end_if_terminated does the rest.
void undo_on_term(void (*undo)());
// When a SIGTERM came since undo_on_term: runs the undo and ends the process by SIGTERM.
void end_if_terminated();
// From now on a SIGTERM resets the connection fd when the filter ends (-1: none), so that what
// the system still holds of the job is dropped and the print server sees the job broken off,
// never an end that passes for the job's.
void reset_on_term(int fd);

} // namespace signals
