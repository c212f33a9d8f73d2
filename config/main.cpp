// vorset: the configuration tool that carries vorprint.conf to the print server.
#include "run.h"

int main(int argc, char **argv) {
    return run::vorset_main(argc, argv, {VORSET_WAIT_SECONDS});
}
