// The CUPS backend `vorprint`: run by CUPS as "vorprint job-id user title
// copies options [file]" with the queue's device URI in DEVICE_URI, it hands
// the job to vorfilter once per copy and turns what vorfilter says on its
// standard error into CUPS's message lines; run without arguments, it
// prints its discovery line.
#include "device.h"
#include "fdio.h"
#include "lines.h"

#include <cups/backend.h>
#include <cups/sidechannel.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr std::string_view discovery =
    "network vorprint \"Unknown\" \"Network print server (vorprint)\"\n";
constexpr std::string_view usage = "Usage: vorprint job-id user title copies options [file]\n";
// A job sent to a class whose member does not answer waits this long
// before it goes back to the class, as CUPS's network backends do, so that
// it does not hop between members too fast.
constexpr int class_pause_seconds = 5;
constexpr std::size_t line_size = 1024;
constexpr std::size_t out_size = 2 * line_size + 256;

// SIGTERM arrived: CUPS cancels the job.
volatile sig_atomic_t cancelled = 0;

void on_sigterm(int) {
    cancelled = 1;
}

// The device URI, for every run of vorfilter.
device::uri dev;
char port_text[8];
char request[512];

// Writes a CUPS message line, formatted, on standard error.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...) {
    char text[out_size];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0)
        return;
    std::size_t length = static_cast<std::size_t>(n) < sizeof text ? n : sizeof text - 1;
    fdio::write_all(2, text, length);
}

// The installed vorfilter: beside the backend's own prefix (PREFIX/bin for
// PREFIX/lib/cups/backend), else where the build installs it. The test
// build takes another one from VORPRINT_FILTER when it is set.
const char *filter_path() {
#ifdef VORPRINT_FILTER_FROM_ENV
    if (const char *path = getenv("VORPRINT_FILTER"))
        return path;
#endif
#ifdef VORPRINT_FILTER_BESIDE
    static char path[PATH_MAX];
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        for (int up = 0; up < 4; ++up)
            if (char *slash = std::strrchr(self, '/'))
                *slash = '\0';
        if (std::snprintf(path, sizeof path, "%s/bin/vorfilter", self) <
                static_cast<int>(sizeof path) &&
            access(path, X_OK) == 0)
            return path;
    }
#endif
    return VORPRINT_FILTER;
}

// Ends the backend by SIGTERM, as CUPS expects of a cancelled job.
[[noreturn]] void end_by_sigterm() {
    signal(SIGTERM, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    raise(SIGTERM);
    _exit(128 + SIGTERM);
}

// Answers the side channel's requests from the filters before the backend
// (a raw queue has none, but a queue with a PPD may).
void answer_side_channel(bool connecting) {
    cups_sc_command_t command;
    cups_sc_status_t status;
    char data[2048];
    int length = sizeof data;
    if (cupsSideChannelRead(&command, &status, data, &length, 0.0) != 0)
        return;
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

bool is_socket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Waits for SIGTERM, or ms milliseconds (-1: for ever), with SIGTERM open
// only here; the poll's result.
int wait_for(pollfd *fds, nfds_t count, int ms) {
    sigset_t open_mask;
    sigprocmask(SIG_SETMASK, nullptr, &open_mask);
    sigdelset(&open_mask, SIGTERM);
    timespec limit = {ms / 1000, (ms % 1000) * 1000000L};
    return ppoll(fds, count, ms < 0 ? nullptr : &limit, &open_mask);
}

struct outcome {
    int code;      // the backend's exit code for this copy
    bool to_class; // the job goes back to its class
};

// Ends vorfilter and waits for it.
void end_filter(pid_t pid) {
    kill(pid, SIGTERM);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Runs one vorfilter with the job on its standard input (job_fd, or the
// backend's own standard input when job_fd < 0).
outcome run_filter(int job_fd, const char *suppress, const char *user, const char *title) {
    const char *path = filter_path();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        say("ERROR: cannot run vorfilter: no pipe: %s\n", std::strerror(errno));
        return {CUPS_BACKEND_FAILED, false};
    }
    fdio::unique_fd from_filter(pipe_fds[0]);
    fdio::unique_fd to_backend(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (job_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, job_fd, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, to_backend.get(), 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *argv[] = {const_cast<char *>(path),
                    dev.host,
                    port_text,
                    const_cast<char *>(suppress),
                    const_cast<char *>(user),
                    request,
                    const_cast<char *>(title),
                    nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, path, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    to_backend.reset();
    if (spawned != 0) {
        say("ERROR: cannot run vorfilter (%s): %s\n", path, std::strerror(spawned));
        return {CUPS_BACKEND_FAILED, false};
    }

    lines::state st{};
    char pending[line_size];
    std::size_t held = 0;
    const bool side_channel = is_socket(CUPS_SC_FD);
    const bool in_class = getenv("CLASS") != nullptr;
    const long long start = fdio::now_ms();
    char out[out_size];
    outcome result = {CUPS_BACKEND_OK, false};
    bool open = true;
    while (open) {
        if (cancelled) {
            end_filter(pid);
            std::size_t n = lines::clear_reasons(st, out, sizeof out);
            fdio::write_all(2, out, n);
            end_by_sigterm();
        }
        int ms = -1;
        if (dev.contimeout > 0 && st.connecting) {
            long long left = start + dev.contimeout * 1000LL - fdio::now_ms();
            if (left <= 0) {
                end_filter(pid);
                std::size_t n = lines::clear_reasons(st, out, sizeof out);
                fdio::write_all(2, out, n);
                say("ERROR: the print server %s:%d did not answer within %d seconds\n", dev.host,
                    dev.port, dev.contimeout);
                return {CUPS_BACKEND_FAILED, false};
            }
            ms = static_cast<int>(left);
        }
        pollfd fds[2] = {{from_filter.get(), POLLIN, 0}, {CUPS_SC_FD, POLLIN, 0}};
        int ready = wait_for(fds, side_channel ? 2 : 1, ms);
        if (ready <= 0)
            continue;
        if (side_channel && (fds[1].revents & POLLIN))
            answer_side_channel(st.connecting);
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char block[line_size];
        ssize_t got = fdio::read_some(from_filter.get(), block, sizeof block);
        if (got <= 0) {
            open = false;
            got = 0;
            if (held > 0)
                block[got++] = '\n';
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (block[i] != '\n') {
                // A longer line is cut at line_size.
                if (held < sizeof pending)
                    pending[held++] = block[i];
                continue;
            }
            std::size_t n = lines::map_line(std::string_view(pending, held), st, out, sizeof out);
            fdio::write_all(2, out, n);
            held = 0;
            if (in_class && st.connecting) {
                // The member does not answer: the job goes back to its class.
                end_filter(pid);
                n = lines::clear_reasons(st, out, sizeof out);
                fdio::write_all(2, out, n);
                say("INFO: the print server %s:%d does not answer: the job goes to the next "
                    "printer of class %s\n",
                    dev.host, dev.port, getenv("CLASS"));
                return {CUPS_BACKEND_FAILED, true};
            }
        }
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::size_t n = lines::clear_reasons(st, out, sizeof out);
    fdio::write_all(2, out, n);
    if (cancelled)
        end_by_sigterm();
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        if (sig == SIGPIPE)
            say("ERROR: the print server %s:%d broke the connection: the job did not reach the "
                "print server completely\n",
                dev.host, dev.port);
        else
            say("ERROR: vorfilter was killed by signal %d (%s)\n", sig, strsignal(sig));
        return {CUPS_BACKEND_FAILED, false};
    }
    int code = WEXITSTATUS(status);
    if (code != 0) {
        if (!st.failure)
            say("ERROR: vorfilter ended with status %d: the job did not reach %s:%d\n", code,
                dev.host, dev.port);
        result.code = CUPS_BACKEND_FAILED;
    }
    return result;
}

// Waits class_pause_seconds, or until SIGTERM.
void class_pause() {
    const long long end = fdio::now_ms() + class_pause_seconds * 1000LL;
    for (long long left; !cancelled && (left = end - fdio::now_ms()) > 0;)
        wait_for(nullptr, 0, static_cast<int>(left));
    if (cancelled)
        end_by_sigterm();
}

} // namespace

int main(int argc, char **argv) {
    // No pipe or job file may land on a closed standard descriptor.
    fdio::open_standard_descriptors();
    if (argc == 1) {
        fdio::write_all(1, discovery.data(), discovery.size());
        return CUPS_BACKEND_OK;
    }
    if (argc != 6 && argc != 7) {
        fdio::write_all(2, usage.data(), usage.size());
        return CUPS_BACKEND_FAILED;
    }

    // SIGTERM is let in only while the backend waits; its handler is
    // set before anything is started.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    struct sigaction action = {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    // The back and side channels are the backend's, not vorfilter's.
    for (int fd : {3, CUPS_SC_FD})
        fcntl(fd, F_SETFD, FD_CLOEXEC);

    // CUPS gives the device URI in DEVICE_URI, older versions as argv[0].
    const char *uri = getenv("DEVICE_URI");
    if (uri == nullptr && std::strchr(argv[0], ':') != nullptr)
        uri = argv[0];
    char error[1024];
    if (device::parse_uri(uri, dev, error, sizeof error) != device::backend_ok) {
        say("ERROR: %s\n", error);
        return CUPS_BACKEND_STOP;
    }
    for (std::size_t i = 0; i < dev.unknown_count; ++i)
        say("WARNING: the device URI's option \"%s\" is not known and is ignored\n",
            dev.unknown[i]);
    std::snprintf(port_text, sizeof port_text, "%d", dev.port);

    int copies = device::parse_copies(argv[4]);
    if (copies == 0) {
        say("ERROR: bad number of copies \"%s\"\n", argv[4]);
        return CUPS_BACKEND_FAILED;
    }
    const char *suppress = !dev.banner || device::options_say_nobanner(argv[5]) ? "yes" : "no";
    const char *queue = getenv("PRINTER");
    if (!device::request_id(queue && *queue ? queue : "vorprint", argv[1], request,
                            sizeof request)) {
        say("ERROR: the queue name is too long\n");
        return CUPS_BACKEND_STOP;
    }

    fdio::unique_fd job;
    if (argc == 7) {
        job.reset(open(argv[6], O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (!job.valid() || fstat(job.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            say("ERROR: cannot read the job file \"%s\"\n", argv[6]);
            return CUPS_BACKEND_FAILED;
        }
    } else {
        // From standard input the job can be sent only once; the filters
        // before the backend have made the copies already.
        copies = 1;
    }

    for (int copy = 1; copy <= copies; ++copy) {
        say("INFO: Sending copy %d of %d to %s:%d\n", copy, copies, dev.host, dev.port);
        if (job.valid() && lseek(job.get(), 0, SEEK_SET) != 0) {
            say("ERROR: cannot read the job file \"%s\"\n", argv[6]);
            return CUPS_BACKEND_FAILED;
        }
        outcome got = run_filter(job.valid() ? job.get() : -1, suppress, argv[2], argv[3]);
        if (got.to_class)
            class_pause();
        if (got.code != CUPS_BACKEND_OK)
            return got.code;
        // What CUPS's socket backend records for a raw job: one page a copy.
        say("PAGE: 1 1\n");
    }
    return CUPS_BACKEND_OK;
}
