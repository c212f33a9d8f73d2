// The configuration tool's error exit made an ordinary outcome: in a fuzz
// target a refused input throws out of the reader or parser instead of
// ending the process.
#pragma once

#include "config/run.h"

namespace fuzz_support {

// Thrown by the error exit; the report itself is already printed.
struct refused {};

[[noreturn]] inline void throw_refused() {
    throw refused{};
}

// Installs the throwing error exit once.
inline void catch_refusals() {
    static const bool installed = (run::set_error_exit(throw_refused), true);
    (void)installed;
}

} // namespace fuzz_support
