#include "signals.h"

#include <csignal>
#include <cstdlib>

namespace signals {

namespace {

constexpr int status_terminated = 128 + SIGTERM;

// The undo that a SIGTERM runs before the filter ends; null while there is none.
void (*term_undo)() = nullptr;
// Set once term_undo is in place: a SIGTERM then waits for end_if_terminated.
volatile sig_atomic_t term_deferred = 0;
// A SIGTERM came while term_deferred was set.
volatile sig_atomic_t term_seen = 0;

// The handlers do nothing: their effect is that the first signal of each
// kind interrupts a blocked call instead of ending the process. Since the
// disposition returns to the default on entry, the second one ends it.
void sigpipe_handler(int) {}
void sighup_handler(int) {}

// Without an undo the filter ends at once, by the signal's default action
// (in place again on entry, and the signal held until the handler returns);
// with one the blocked call returns EINTR and the filter ends at its next look.
void sigterm_handler(int) {
    if (term_deferred == 0) {
        raise(SIGTERM);
        return;
    }
    term_seen = 1;
}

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
    install_one_shot(SIGTERM, sigterm_handler);
}

void undo_on_term(void (*undo)()) {
    term_undo = undo;
    term_deferred = 1;
}

void end_if_terminated() {
    if (term_seen == 0) {
        return;
    }
    term_undo();
    // The handler has put the default action back.
    raise(SIGTERM);
    std::_Exit(status_terminated);
}

} // namespace signals
