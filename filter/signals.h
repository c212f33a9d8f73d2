// vorfilter's signal handling, and its cancel: the first SIGTERM makes a descriptor readable,
// which the run's waits watch.
#pragma once

namespace signals {

// Installs one-shot handlers for SIGPIPE, SIGHUP and SIGINT that do nothing and do not restart
// interrupted calls, and a one-shot one for SIGTERM that makes cancel_fd readable; a second
// SIGTERM ends the filter at once, by the signal's default action. When no such descriptor can
// be had, SIGTERM keeps its default action and ends the filter at once. The four signals are
// then unblocked, whatever mask the filter inherited, so that one pending at start is taken.
void install();
// Readable once a SIGTERM has come; -1 when there is none.
int cancel_fd();
// Ends the process by SIGTERM, as a cancelled filter ends.
[[noreturn]] void end_by_sigterm();

} // namespace signals
