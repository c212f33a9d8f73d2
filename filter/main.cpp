// vorfilter: the spooler filter that carries a print job to the print server.
#include "run.h"
#include "variant.h"

int main(int, char **argv) {
    run::filter(argv, variant::built());
}
