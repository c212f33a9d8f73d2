/*
 * With a hook set, a wait is one poll over the run's descriptors and the hook's together, so
 * either can end it. pause and look go through wait, which records a stop in stop_said; from then
 * on all three return false without polling, until start_over clears it.
 */
#include "waits.h"

#include "fdio.h"

namespace waits {

namespace {

// One poll of the run's descriptors and the hook's own; whether the hook says stop.
answer poll_with(const hook &with, pollfd *fds, int count, int timeout_ms) {
    pollfd all[max_fds + max_own];
    int own_count = 0;
    // A stop here leaves the revents in fds unset, so they mean nothing after a false wait.
    if (with.before(with.context, timeout_ms, all + count, own_count) == answer::stop) {
        return answer::stop;
    }
    for (int i = 0; i < count; ++i) {
        all[i] = fds[i];
    }
    const int ready = poll(all, static_cast<nfds_t>(count + own_count), timeout_ms);
    for (int i = 0; i < count + own_count; ++i) {
        // A failed poll may leave revents unwritten, and those in all start uninitialised.
        all[i].revents = ready > 0 ? all[i].revents : 0;
    }
    for (int i = 0; i < count; ++i) {
        fds[i].revents = all[i].revents;
    }
    return with.after(with.context, all + count, own_count);
}

} // namespace

void start_over(state &w, const hook &with, int look_every_ms) {
    w.with = with;
    w.look_every_ms = look_every_ms;
    w.last_look_ms = fdio::now_ms();
    w.stop_said = false;
}

bool wait(state &w, pollfd *fds, int count, int timeout_ms) {
    if (w.stop_said) {
        return false;
    }
    if (w.with.before == nullptr) {
        // A poll interrupted by a signal counts as a wait that ended with nothing ready.
        if (poll(fds, static_cast<nfds_t>(count), timeout_ms) < 0) {
            for (int i = 0; i < count; ++i) {
                fds[i].revents = 0;
            }
        }
        return true;
    }
    w.stop_said = poll_with(w.with, fds, count, timeout_ms) == answer::stop;
    w.last_look_ms = fdio::now_ms();
    return !w.stop_said;
}

bool pause(state &w, int ms) {
    const long long end = fdio::now_ms() + ms;
    // Counts from a fixed end: if a 500 ms pause wakes after 200, it waits 300 more.
    for (long long left = ms; left > 0; left = end - fdio::now_ms()) {
        if (!wait(w, nullptr, 0, static_cast<int>(left))) {
            return false;
        }
    }
    return !w.stop_said;
}

bool look(state &w) {
    if (w.stop_said) {
        return false;
    }
    if (w.with.before == nullptr || fdio::now_ms() - w.last_look_ms < w.look_every_ms) {
        return true;
    }
    return wait(w, nullptr, 0, 0);
}

bool stopped(const state &w) {
    return w.stop_said;
}

} // namespace waits
