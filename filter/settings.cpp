#include "settings.h"

#include <cstdlib>

namespace settings {

run::settings built() {
    const char *printers_dir = VORFILTER_PRINTERS_DIR;
#ifdef VORFILTER_PRINTERS_DIR_VARIABLE
    // The test build only: a test whose spooler runs the filter as another
    // user names a last-request directory that user can reach.
    if (const char *dir = std::getenv(VORFILTER_PRINTERS_DIR_VARIABLE); dir && *dir)
        printers_dir = dir;
#endif
    return {printers_dir, {VORFILTER_STALL_FIRST, VORFILTER_STALL_REPEAT, VORFILTER_STALL_TICK_MS}};
}

} // namespace settings
