#include "waits.h"

#include "fdio.h"

namespace waits {

namespace {

// The program's hook; null: poll alone.
hook current = nullptr;
// How often the hook gets a look while the run does not wait, and when it last had one.
int look_every = 1000;
long long last_look_ms = 0;
// The hook has said stop.
bool stop_said = false;

} // namespace

void start_over(hook wait_with, int look_every_ms) {
    current = wait_with;
    look_every = look_every_ms;
    last_look_ms = fdio::now_ms();
    stop_said = false;
}

bool wait(pollfd *fds, int count, int timeout_ms) {
    if (stop_said) {
        return false;
    }
    if (current == nullptr) {
        if (poll(fds, static_cast<nfds_t>(count), timeout_ms) < 0) {
            for (int i = 0; i < count; ++i) {
                fds[i].revents = 0;
            }
        }
        return true;
    }
    stop_said = current(fds, count, timeout_ms) == answer::stop;
    last_look_ms = fdio::now_ms();
    return !stop_said;
}

bool pause(int ms) {
    const long long end = fdio::now_ms() + ms;
    for (long long left = ms; left > 0; left = end - fdio::now_ms()) {
        if (!wait(nullptr, 0, static_cast<int>(left))) {
            return false;
        }
    }
    return !stop_said;
}

bool look() {
    if (stop_said) {
        return false;
    }
    if (current == nullptr || fdio::now_ms() - last_look_ms < look_every) {
        return true;
    }
    return wait(nullptr, 0, 0);
}

bool stopped() {
    return stop_said;
}

} // namespace waits
