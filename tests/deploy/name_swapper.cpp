// Swaps two names again and again with renameat2(RENAME_EXCHANGE), as the
// user who owns their directory can, until SIGTERM; then prints how many
// swaps it made. The package's tests run it against the postinst.
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <stdio.h>

namespace {

volatile sig_atomic_t stopped = 0;

void stop(int) {
    stopped = 1;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fputs("usage: name_swapper NAME OTHER\n", stderr);
        return 2;
    }
    std::signal(SIGTERM, stop);
    unsigned long swaps = 0;
    while (stopped == 0)
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0)
            ++swaps;
    std::printf("%lu\n", swaps);
    return 0;
}
