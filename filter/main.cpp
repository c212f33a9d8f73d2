// vorfilter: the spooler filter that carries a print job to the print server.
#include "run.h"

int main(int, char **argv) {
    run::filter(argv, {VORFILTER_PRINTERS_DIR,
                       {VORFILTER_STALL_FIRST, VORFILTER_STALL_REPEAT, VORFILTER_STALL_TICK_MS}});
}
