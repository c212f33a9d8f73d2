#include "signals.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <sys/eventfd.h>
#include <unistd.h>

namespace signals {

namespace {

constexpr int status_terminated = 128 + SIGTERM;
// The signals the filter handles.
constexpr int handled_signals[] = {SIGPIPE, SIGHUP, SIGINT, SIGTERM};

// Readable once a SIGTERM has come.
int cancel = -1;

// The handlers do nothing: their effect is that the first signal of each
// kind interrupts a blocked call instead of ending the process. Since the
// disposition returns to the default on entry, the second one ends it.
void sigpipe_handler(int) {}
void sighup_handler(int) {}

// The first SIGTERM: the run's next wait, or its next look, sees the cancel
// and undoes what the run did. (write may be called in a handler.)
void sigterm_handler(int) {
    const std::uint64_t one = 1;
    if (write(cancel, &one, sizeof one) < 0) {
        // A counter at its limit is readable already.
    }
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
    cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel >= 0) {
        install_one_shot(SIGTERM, sigterm_handler);
    }
    // Whatever mask the filter was started with, the signals it handles reach it: a parent
    // that blocked them around its fork would otherwise keep the cancel from ever coming. The
    // handlers are in place first, so that a signal already pending is taken as one, a SIGTERM
    // as the cancel.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal_number : handled_signals) {
        sigaddset(&handled, signal_number);
    }
    pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
}

int cancel_fd() {
    return cancel;
}

void end_by_sigterm() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &default_action, nullptr);
    raise(SIGTERM);
    std::_Exit(status_terminated);
}

} // namespace signals
