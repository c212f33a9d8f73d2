// The filter's signal handling.
#pragma once

namespace signals {

// Installs one-shot handlers for SIGPIPE, SIGHUP and SIGINT that do not restart interrupted calls.
void install();

} // namespace signals
