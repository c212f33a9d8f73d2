// vorfilter: the spooler filter that carries a print job to the print server. The run itself is
// the filter's core (run::filter); this program sets up its process, writes the run's events as
// its lines on standard error, and ends as the run came to.
#include "fdio.h"
#include "run.h"
#include "signals.h"
#include "variant.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int status_job_lost = 1;
constexpr int status_usage = 2;
constexpr int status_no_socket = 255;
constexpr const char *no_record_option = "--no-record";
constexpr const char *record_only_option = "--record-only";

// Every line but the socket's, which keeps the form perror gave it.
constexpr std::string_view prefix = "vorfilter: ";
static_assert(prefix.size() + events::text_max + 1 <= report::line_max);

// An event as one line on standard error, in one write; the moment the print server has taken
// the whole job is no line of the filter's (its spooler learns the end from the exit).
void write_line(void *, events::kind what, std::string_view text) {
    if (what == events::kind::all_taken) {
        return;
    }
    char line[report::line_max];
    std::size_t length = 0;
    if (what != events::kind::no_socket) {
        std::memcpy(line, prefix.data(), prefix.size());
        length = prefix.size();
    }
    if (!text.empty()) {
        std::memcpy(line + length, text.data(), text.size());
        length += text.size();
    }
    line[length++] = '\n';
    // A reader of standard error that has gone costs the line alone: the SIGPIPE of this write
    // is blocked, and taken back when the write failed, so that only one sent from outside
    // counts as the filter's first (or second) SIGPIPE.
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    const int saved = errno;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    if (!fdio::write_all(2, line, length) && errno == EPIPE) {
        const timespec at_once{};
        while (sigtimedwait(&pipe_signal, nullptr, &at_once) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
}

// The process that started the filter, and a descriptor that is readable once it has ended (-1
// when the system gives none: its pid is then looked at on each wait, a second apart at most).
// One record with a value that is not zero, so in initialised data: a variable of zeroes would
// lie after the job record, on a page of its own.
struct parent_watch {
    pid_t pid;
    int exit_fd;
};
parent_watch parent = {0, -1};
constexpr int parent_look_ms = 1000;

bool parent_gone() {
    return getppid() != parent.pid;
}

// Whether the parent's pid is looked at on each wait: when there is no descriptor for its end
// and no signal stands for it.
bool parent_looked_at() {
    return parent.exit_fd < 0 && parent.pid != 0;
}

// The filter never outlives the process that started it, whichever of its threads did: a
// thread that ends while its process lives on ends nothing. (The system's parent-death signal
// would come at the end of the thread.) The end of that process is a cancel, so that the filter
// undoes its bookkeeping as for any other. A parent gone by the time it is watched shows in a
// changed parent, and its pid is then looked at instead, which stops the first wait.
void watch_parent() {
    parent.pid = getppid();
    if (parent.pid == 0) {
        // The parent lies outside the filter's pid namespace (the filter is its first process):
        // neither its pid nor a descriptor for it can be had, and the system's parent-death
        // signal, a SIGTERM, is the watch. It follows the thread that started the filter, and a
        // parent gone before it is set is not seen.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        return;
    }
    // By the system call: the C library's wrapper is not declared for C++ everywhere. Its
    // descriptor is closed on exec.
    parent.exit_fd = static_cast<int>(syscall(SYS_pidfd_open, parent.pid, 0));
    if (parent.exit_fd >= 0 && parent_gone()) {
        close(parent.exit_fd);
        parent.exit_fd = -1;
    }
}

// Each wait of the run watches the cancel and the end of the parent too: either stops the run.
waits::answer before_wait(void *, int &timeout_ms, pollfd *own, int &own_count) {
    if (parent_looked_at()) {
        if (parent_gone()) {
            return waits::answer::stop;
        }
        if (timeout_ms < 0 || timeout_ms > parent_look_ms) {
            timeout_ms = parent_look_ms;
        }
    }
    own[0] = {signals::cancel_fd(), POLLIN, 0};
    // poll passes over a negative descriptor.
    own[1] = {parent.exit_fd, POLLIN, 0};
    own_count = 2;
    return waits::answer::go_on;
}

waits::answer after_wait(void *, const pollfd *own, int) {
    const bool cancelled = (own[0].revents | own[1].revents) != 0;
    return cancelled || (parent_looked_at() && parent_gone()) ? waits::answer::stop
                                                              : waits::answer::go_on;
}

// The run's record: large (its input buffer and the banner command's argument), so not on the
// stack.
run::job job;

} // namespace

int main(int, char **argv) {
    // A closed standard descriptor would be the next one opened, the
    // cancel's or the connection itself: it is opened on /dev/null first.
    fdio::open_standard_descriptors();
    signals::install();
    watch_parent();
    // An option before the positional arguments (a host never begins with '-'): the banner page
    // without its record, or the record alone (vorfilter(8)). argv[0] is never looked at.
    const bool no_record = argv[1] != nullptr && std::strcmp(argv[1], no_record_option) == 0;
    const bool record_only = argv[1] != nullptr && std::strcmp(argv[1], record_only_option) == 0;
    char **args = no_record || record_only ? argv + 1 : argv;
    const run::io with = {0, {before_wait, after_wait, nullptr}, {write_line, nullptr}, !no_record};
    const run::description what = run::from_command_line(args);
    const run::outcome got = record_only ? run::record_request(job, what, variant::built(), with)
                                         : run::filter(job, what, variant::built(), with);
    switch (got.how) {
    case run::ending::delivered:
        return 0;
    case run::ending::lost:
    case run::ending::read_failed:
        return status_job_lost;
    case run::ending::usage:
    case run::ending::bad_port:
        return status_usage;
    case run::ending::no_socket:
        return status_no_socket;
    case run::ending::stopped:
        break;
    }
    signals::end_by_sigterm();
}
