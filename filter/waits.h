// The filter's waits: every wait of the run goes through the hook of the program that runs it,
// which may watch descriptors of its own meanwhile and may stop the run.
#pragma once

#include <poll.h>

namespace waits {

// What the hook answers.
enum class answer {
    go_on, // the run goes on
    stop,  // the run ends as cancelled
};

// Waits at most timeout_ms (-1: without limit) until one of the count descriptors in fds is
// ready, setting their revents as poll(2) does. It may return sooner with every revents 0 (a
// signal came, or it saw to something of its own), and may watch descriptors of its own
// meanwhile.
using hook = answer (*)(pollfd *fds, int count, int timeout_ms);

// The most descriptors the run gives the hook at once (a hook adds its own to them).
inline constexpr int max_fds = 2;

// Waits through wait_with from now on (null: poll(2) alone, which never stops), giving it a look
// at least every look_every_ms while the run does not wait; the run is not stopped.
void start_over(hook wait_with, int look_every_ms);
// One wait through the hook; false once the hook has said stop, then without waiting again.
bool wait(pollfd *fds, int count, int timeout_ms);
// Waits ms through the hook, however often it returns sooner; false on a stop.
bool pause(int ms);
// Gives the hook a look without waiting when look_every_ms have passed since it last had one, so
// that a stop is seen while the run goes on without waiting; false on a stop.
bool look();
// Whether the hook has said stop since start_over.
bool stopped();

} // namespace waits
