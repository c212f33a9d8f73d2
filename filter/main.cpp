// vorfilter: the spooler filter that carries a print job to the print server.
#include "run.h"

#include <cstdlib>

int main(int, char **argv) {
    const char *printers_dir = VORFILTER_PRINTERS_DIR;
#ifdef VORFILTER_PRINTERS_DIR_VARIABLE
    // The test build only: a test whose spooler runs the filter as another
    // user names a last-request directory that user can reach.
    if (const char *dir = std::getenv(VORFILTER_PRINTERS_DIR_VARIABLE); dir && *dir)
        printers_dir = dir;
    // A pause before the connection is shut down, for a test's reset to fall into.
    if (const char *ms = std::getenv(VORFILTER_PAUSE_BEFORE_SHUTDOWN_VARIABLE); ms && *ms)
        connection::set_pause_before_shutdown(std::atoi(ms));
#endif
    run::filter(argv, {printers_dir,
                       {VORFILTER_STALL_FIRST, VORFILTER_STALL_REPEAT, VORFILTER_STALL_TICK_MS}});
}
