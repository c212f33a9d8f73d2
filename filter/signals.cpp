#include "signals.h"

#include <csignal>
#include <cstdlib>
#include <sys/socket.h>

namespace signals {

namespace {

constexpr int status_terminated = 128 + SIGTERM;

// The undo that a SIGTERM runs before the filter ends; null while there is none.
void (*term_undo)() = nullptr;
// Set once term_undo is in place: a SIGTERM then waits for end_if_terminated.
volatile sig_atomic_t term_deferred = 0;
// A SIGTERM came while term_deferred was set.
volatile sig_atomic_t term_seen = 0;
// The connection that a SIGTERM resets; -1 while there is none.
volatile sig_atomic_t term_reset_fd = -1;

// The handlers do nothing: their effect is that the first signal of each
// kind interrupts a blocked call instead of ending the process. Since the
// disposition returns to the default on entry, the second one ends it.
void sigpipe_handler(int) {}
void sighup_handler(int) {}

// Without an undo the filter ends at once, by the signal's default action
// (in place again on entry, and the signal held until the handler returns);
// with one the blocked call returns EINTR and the filter ends at its next look.
void sigterm_handler(int) {
    // The close at the end, by the filter's exit or by the signal, then resets the connection
    // (setsockopt may be called in a handler).
    if (term_reset_fd >= 0) {
        const linger at_once = {1, 0};
        setsockopt(term_reset_fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    }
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

void reset_on_term(int fd) {
    term_reset_fd = fd;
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
