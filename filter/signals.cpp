#include "signals.h"

#include <csignal>

namespace signals {

namespace {

// The handlers do nothing: their effect is that the first signal of each
// kind interrupts a blocked call instead of ending the process. Since the
// disposition returns to the default on entry, the second one ends it.
void sigpipe_handler(int) {}
void sighup_handler(int) {}

void install_one_shot(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: an interrupted call returns EINTR to the filter.
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
}

} // namespace

void install() {
    install_one_shot(SIGPIPE, sigpipe_handler);
    install_one_shot(SIGHUP, sighup_handler);
    install_one_shot(SIGINT, sighup_handler);
}

} // namespace signals
