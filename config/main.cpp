#include "run.h"

int main(int argc, char **argv) {
    return run::vorset_main(argc, argv);
}
