// The filter's waits: every wait of the run goes through the hook of the program that runs it,
// which watches descriptors of its own beside the run's and may stop the run.
#pragma once

#include <poll.h>

namespace waits {

// What the hook answers.
enum class answer {
    go_on, // the run goes on
    stop,  // the run ends as cancelled
};

// The most descriptors the run waits for at once, and the most a hook adds to them.
inline constexpr int max_fds = 2;
inline constexpr int max_own = 2;

// The program's part in every wait. Before it, before may stop the run, shorten timeout_ms
// (-1: without limit) and put up to max_own descriptors of its own in own, their count in
// own_count; they are polled with the run's. After it, after is given them with their revents
// (all 0 when the poll timed out or failed) and may stop the run. context is the program's.
struct hook {
    answer (*before)(void *context, int &timeout_ms, pollfd *own, int &own_count) = nullptr;
    answer (*after)(void *context, const pollfd *own, int own_count) = nullptr;
    void *context = nullptr;
};

// One run's waits: the program's hook (none: poll(2) alone, which never stops), how often the
// hook looks while the run does not wait and when it last did, and whether it has said stop.
struct state {
    hook with;
    int look_every_ms = 1000;
    long long last_look_ms = 0;
    bool stop_said = false;
};

// Waits through with from now on, giving it a look at least every look_every_ms while the run
// does not wait; the run is not stopped.
void start_over(state &w, const hook &with, int look_every_ms);
// Waits at most timeout_ms (-1: without limit) until one of the count descriptors in fds is
// ready, setting their revents as poll(2) does (all 0 when the hook's own were ready first);
// false once the hook has said stop, then without waiting again.
bool wait(state &w, pollfd *fds, int count, int timeout_ms);
// Waits ms through the hook, however often it returns sooner; false on a stop.
bool pause(state &w, int ms);
// Gives the hook a look without waiting when look_every_ms have passed since it last had one, so
// that a stop is seen while the run goes on without waiting; false on a stop.
bool look(state &w);
// Whether the hook has said stop since start_over.
bool stopped(const state &w);

} // namespace waits
