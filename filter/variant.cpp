#include "variant.h"

#include <cstdlib>

namespace variant {

run::variant built() {
#ifndef VORFILTER_TEST_HOOKS
    return {VORFILTER_PRINTERS_DIR, connection::installed_stall, 0, 0, false};
#else
    run::variant config = {VORFILTER_PRINTERS_DIR, connection::test_stall, 0, 0, false};
    // The test build only: a test whose spooler runs the filter as another
    // user names a last-request directory that user can reach, and a fault
    // test asks for a pause before the connection is shut down, for its
    // reset to fall into, and one of the last-request file for a signal to
    // fall into the file's replacement.
    if (const char *dir = std::getenv("VORFILTER_TEST_PRINTERS_DIR"); dir && *dir)
        config.printers_dir = dir;
    if (const char *ms = std::getenv("VORFILTER_TEST_PAUSE_BEFORE_SHUTDOWN_MS"); ms && *ms)
        config.pause_before_shutdown_ms = std::atoi(ms);
    if (const char *ms = std::getenv("VORFILTER_TEST_PAUSE_IN_RECORD_MS"); ms && *ms)
        config.pause_in_record_ms = std::atoi(ms);
    return config;
#endif
}

} // namespace variant
