#include "backend.h"

#include "fdio.h"
#include "report.h"

#include <cups/backend.h>
#include <cups/sidechannel.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace backend {
namespace {

// The longest line of the child's that is passed on; a longer one is cut.
constexpr std::size_t line_size = 1024;
// Room for the CUPS lines made of one line of the child's.
constexpr std::size_t out_size = 2 * line_size + 256;
// The child's name in ps and top: it is the filter.
constexpr const char *child_name = "vorfilter";
// The exit status of a child that could not set itself up (its parent
// ended before it began, or no descriptor could be set).
constexpr int status_not_started = 127;

constexpr std::string_view cannot_start = "ERROR: cannot start vorfilter: ";

// The child's side of spawn: sets up the process the filter's core expects
// and runs body.
[[noreturn]] void become_child(char **argv, int job_fd, int to_parent, pid_t parent,
                               child_body body) {
    // Killed when the backend ends, also when it has ended already.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(status_not_started);
    prctl(PR_SET_NAME, child_name);
    if ((job_fd >= 0 && dup2(job_fd, 0) < 0) || dup2(to_parent, 2) < 0)
        _exit(status_not_started);
    if (close_range(3, ~0U, 0) != 0) {
        rlimit limit;
        const int highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536
                                ? static_cast<int>(limit.rlim_cur)
                                : 65536;
        for (int fd = 3; fd < highest; ++fd)
            close(fd);
    }
    // Opened only now, so that the backend's descriptors leave it room.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd < 0 || dup2(null_fd, 1) < 0)
        _exit(status_not_started);
    if (null_fd != 1)
        close(null_fd);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    body(argv);
    _exit(status_not_started);
}

void write_lines(const char *out, std::size_t length) {
    fdio::write_all(2, out, length);
}

// Answers one request of the side channel from the filters before the
// backend (a raw queue has none, but a queue with a PPD may). A side
// channel that has ended, failed or sent what is no request is watched no
// longer: cupsd often closes its other end at once.
void answer_side_channel(watch &w, bool connecting) {
    char probe;
    const ssize_t peeked = recv(w.side_channel, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    cups_sc_command_t command;
    cups_sc_status_t status;
    char data[2048];
    int length = sizeof data;
    if (peeked <= 0 || cupsSideChannelRead(&command, &status, data, &length, 0.0) != 0) {
        w.side_channel = -1;
        return;
    }
    switch (command) {
    case CUPS_SC_CMD_GET_CONNECTED:
        data[0] = connecting ? 0 : 1;
        cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, data, 1, 1.0);
        break;
    case CUPS_SC_CMD_GET_STATE:
        data[0] = connecting ? CUPS_SC_STATE_OFFLINE : CUPS_SC_STATE_ONLINE;
        cupsSideChannelWrite(command, CUPS_SC_STATUS_OK, data, 1, 1.0);
        break;
    default:
        cupsSideChannelWrite(command, CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0, 1.0);
    }
}

} // namespace

bool spawn(char **argv, int job_fd, child_body body, child &out) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        report::line(cannot_start, "", "no pipe: %s", std::strerror(errno));
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        become_child(argv, job_fd, pipe_fds[1], parent, body);
    const int fork_error = errno;
    close(pipe_fds[1]);
    if (pid < 0) {
        close(pipe_fds[0]);
        report::line(cannot_start, "", "%s", std::strerror(fork_error));
        return false;
    }
    out = {pid, pipe_fds[0]};
    return true;
}

bool cancel_seen(const watch &w) {
    bool arrived = false;
    signalfd_siginfo info;
    while (read(w.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        arrived = true;
    return arrived;
}

int finish(child &c, lines::state &st) {
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (c.from_child >= 0)
        close(c.from_child);
    c.from_child = -1;
    char out[out_size];
    write_lines(out, lines::clear_reasons(st, out, sizeof out));
    return status;
}

int give_up(child &c, lines::state &st) {
    // SIGTERM, which the filter takes for a cancel and undoes its
    // bookkeeping for.
    kill(c.pid, SIGTERM);
    return finish(c, st);
}

ending relay(child &c, lines::state &st, watch &w) {
    char pending[line_size];
    std::size_t held = 0;
    const long long start = fdio::now_ms();
    char out[out_size];
    for (;;) {
        int ms = -1;
        if (w.contimeout > 0 && st.connecting) {
            const long long left = start + w.contimeout * 1000LL - fdio::now_ms();
            if (left <= 0) {
                give_up(c, st);
                return ending::timed_out;
            }
            ms = static_cast<int>(left);
        }
        // poll passes over a negative descriptor: a side channel no longer watched.
        pollfd fds[3] = {
            {c.from_child, POLLIN, 0}, {w.signal_fd, POLLIN, 0}, {w.side_channel, POLLIN, 0}};
        if (poll(fds, 3, ms) <= 0)
            continue;
        // Checked after every wait, whatever else is ready.
        if (cancel_seen(w)) {
            give_up(c, st);
            return ending::cancelled;
        }
        if (fds[2].revents != 0)
            answer_side_channel(w, st.connecting);
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char block[line_size];
        ssize_t got = fdio::read_some(c.from_child, block, sizeof block);
        const bool ended = got <= 0;
        if (ended) {
            got = 0;
            if (held > 0)
                block[got++] = '\n';
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (block[i] != '\n') {
                if (held < sizeof pending)
                    pending[held++] = block[i];
                continue;
            }
            write_lines(out, lines::map_line(std::string_view(pending, held), st, out, sizeof out));
            held = 0;
            if (w.class_name != nullptr && st.connecting) {
                give_up(c, st);
                return ending::to_class;
            }
        }
        if (ended)
            return ending::child_done;
    }
}

outcome conclude(ending how, int status, bool cancelled, const lines::state &st, const watch &w,
                 const device::uri &dev) {
    if (how == ending::cancelled || cancelled)
        return {CUPS_BACKEND_FAILED, false, true};
    if (how == ending::timed_out) {
        report::line("ERROR: ", "", "the print server %s:%d did not answer within %d seconds",
                     dev.host, dev.port, dev.contimeout);
        return {CUPS_BACKEND_FAILED, false, false};
    }
    if (how == ending::to_class) {
        report::line("INFO: ", "",
                     "the print server %s:%d does not answer: the job goes to the next printer "
                     "of class %s",
                     dev.host, dev.port, w.class_name);
        return {CUPS_BACKEND_FAILED, true, false};
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGPIPE)
            report::line("ERROR: ", "",
                         "the print server %s:%d broke the connection: the job did not reach the "
                         "print server completely",
                         dev.host, dev.port);
        else
            report::line("ERROR: ", "", "vorfilter was killed by signal %d (%s)", sig,
                         strsignal(sig));
        return {CUPS_BACKEND_FAILED, false, false};
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    if (code == 0)
        return {CUPS_BACKEND_OK, false, false};
    if (!st.failure)
        report::line("ERROR: ", "", "vorfilter ended with status %d: the job did not reach %s:%d",
                     code, dev.host, dev.port);
    return {CUPS_BACKEND_FAILED, false, false};
}

outcome run_copy(char **argv, int job_fd, child_body body, watch &w, const device::uri &dev) {
    child c;
    if (!spawn(argv, job_fd, body, c))
        return {CUPS_BACKEND_FAILED, false, false, false};
    lines::state st{};
    const ending how = relay(c, st, w);
    if (how != ending::child_done)
        return conclude(how, 0, false, st, w, dev);
    const int status = finish(c, st);
    return conclude(how, status, cancel_seen(w), st, w, dev);
}

} // namespace backend
