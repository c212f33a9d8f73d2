// spooler_standin: a spooler that starts its filter from a thread of its
// own, as some do. The thread starts COMMAND (posix_spawn, with the
// stand-in's standard streams and environment, default signal dispositions
// and an empty signal mask) and ends after --thread-ends-after seconds,
// while the process lives on; the process then waits for the child and
// reports how it ended. With --end-after the process ends by itself at
// that moment (from the start), without waiting, so that a test can see
// whether the child ends with the process that started it. With --sigterm blocked the child
// starts with SIGTERM blocked (as from a program that blocks signals around its fork), with
// --sigterm pending with SIGTERM blocked and already pending.
//
//   spooler_standin [--thread-ends-after SECONDS] [--end-after SECONDS]
//                   [--sigterm blocked|pending] [--] COMMAND [ARG...]
//
// Standard output gets one line at each step, flushed at once:
//   spooler: started PID
//   spooler: thread ended
//   spooler: child exited with status N | spooler: child killed by signal N
//   spooler: ending with the child running    (--end-after, the child not yet ended)
// Exit status 0 once the child has been waited for or the process ends as
// asked, 1 when the command cannot be started, 2 for a bad command line.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using steady = std::chrono::steady_clock;

void say(const std::string &line) {
    std::printf("spooler: %s\n", line.c_str());
    std::fflush(stdout);
}

std::optional<double> seconds_of(const char *text) {
    char *end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value >= 0) || value > 3600)
        return std::nullopt;
    return value;
}

int usage(const char *why) {
    std::fprintf(stderr,
                 "spooler_standin: %s\nusage: spooler_standin [--thread-ends-after SECONDS] "
                 "[--end-after SECONDS] [--sigterm blocked|pending] [--] COMMAND [ARG...]\n",
                 why);
    return 2;
}

// How the child's SIGTERM starts out.
enum class sigterm_at_start { unblocked, blocked, pending };

// Starts argv from the calling thread with SIGTERM blocked, and pending too when asked: a
// pending signal outlives exec, though not fork, so the child raises it itself.
pid_t start_with_sigterm_blocked(std::vector<char *> &argv, bool pending, std::string &why) {
    const pid_t pid = fork();
    if (pid == 0) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_SETMASK, &term, nullptr);
        for (int sig = 1; sig < NSIG; ++sig)
            signal(sig, SIG_DFL);
        if (pending)
            raise(SIGTERM);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0)
        why = std::strerror(errno);
    return pid;
}

// Starts argv from the calling thread; the child's pid, or -1 with errno's text in why.
pid_t start(std::vector<char *> &argv, sigterm_at_start sigterm, std::string &why) {
    if (sigterm != sigterm_at_start::unblocked)
        return start_with_sigterm_blocked(argv, sigterm == sigterm_at_start::pending, why);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        why = std::strerror(rc);
        return -1;
    }
    return pid;
}

std::string status_text(int status) {
    if (WIFEXITED(status))
        return "child exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "child killed by signal " + std::to_string(WTERMSIG(status));
    return "child ended with wait status " + std::to_string(status);
}

} // namespace

int main(int argc, char **argv) {
    double thread_for = 0;
    std::optional<double> end_after;
    sigterm_at_start sigterm = sigterm_at_start::unblocked;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.rfind("--", 0) != 0)
            break;
        if (i + 1 >= argc)
            return usage(("option " + arg + " needs a value").c_str());
        if (arg == "--sigterm") {
            const std::string how = argv[++i];
            if (how != "blocked" && how != "pending")
                return usage("--sigterm takes blocked or pending");
            sigterm = how == "blocked" ? sigterm_at_start::blocked : sigterm_at_start::pending;
            continue;
        }
        auto value = seconds_of(argv[++i]);
        if (!value)
            return usage(("bad seconds for " + arg).c_str());
        if (arg == "--thread-ends-after")
            thread_for = *value;
        else if (arg == "--end-after")
            end_after = value;
        else
            return usage(("unknown option " + arg).c_str());
    }
    if (i >= argc)
        return usage("missing COMMAND");
    std::vector<char *> command(argv + i, argv + argc);
    command.push_back(nullptr);

    const auto started = steady::now();
    pid_t child = -1;
    std::string why;
    std::thread starter([&] {
        child = start(command, sigterm, why);
        if (child > 0) {
            say("started " + std::to_string(child));
            std::this_thread::sleep_for(std::chrono::duration<double>(thread_for));
        }
    });
    starter.join();
    if (child < 0) {
        std::fprintf(stderr, "spooler_standin: cannot start %s: %s\n", command[0], why.c_str());
        return 1;
    }
    say("thread ended");

    // The child is waited for; with --end-after only until that moment.
    for (;;) {
        int status = 0;
        pid_t got = waitpid(child, &status, end_after ? WNOHANG : 0);
        if (got == child) {
            say(status_text(status));
            return 0;
        }
        if (got < 0 && errno != EINTR) {
            std::fprintf(stderr, "spooler_standin: waitpid: %s\n", std::strerror(errno));
            return 1;
        }
        if (end_after && steady::now() - started >= std::chrono::duration<double>(*end_after)) {
            say("ending with the child running");
            return 0;
        }
        if (end_after)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
