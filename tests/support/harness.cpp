/*
 * Starts programs as child processes with bounded waits and captured output, and builds the test
 * fixtures on top. Every child comes from spawn, and reap collects it or kills its group when time
 * is up. run feeds and drains pipes until the child is done, while process sends output to files
 * that a test can read as the program goes on; emulator and print_server rest on process,
 * run_vorset and drop_rule on run. Two static objects act on the whole test binary: one ignores
 * SIGPIPE, the other registers a gtest listener whose directory reaches children through the
 * environment.
 */
#include "harness.h"

#include "escaped.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace harness {

// Holds the compiled-in path until the first test starts; from then on it points into the string
// owned by the listener below.
const char *test_printers_dir = VORPRINT_TEST_PRINTERS_DIR;

namespace {

using clock = std::chrono::steady_clock;

double seconds_since(clock::time_point start) {
    return std::chrono::duration<double>(clock::now() - start).count();
}

// A test that writes into the pipe of a program that has already exited
// must see EPIPE, not die.
struct ignore_sigpipe {
    ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe_once;

// Whether one of the extra entries sets the variable of entry ("NAME=value").
bool set_again(const std::string &entry, const std::vector<std::string> &extra) {
    // The '=' stays part of the name, so that an extra "PATHS=x" does not count as setting
    // "PATH=".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (const auto &e : extra)
        if (e.rfind(name, 0) == 0)
            return true;
    return false;
}

// Each test's own last-request directory for the test builds, which take it from the
// environment: made afresh as the test starts (a run of the suite killed in the middle of a
// record leaves nothing there that the next run could take for another writer's) and removed
// as it ends.
class own_printers_dir : public testing::EmptyTestEventListener {
  public:
    void OnTestStart(const testing::TestInfo &) override {
        static int tests = 0;
        // The pid keeps binaries running at the same time apart, the counter the tests within one:
        // process 4242 uses the suffix ".4242.1" for its first test and ".4242.2" for the second.
        path_ = std::string(VORPRINT_TEST_PRINTERS_DIR) + "." + std::to_string(getpid()) + "." +
                std::to_string(++tests);
        std::error_code ec;
        // Clears whatever an earlier process with the same pid left at this path. The directory
        // itself is not created here, and the error_code overload keeps a failure from throwing
        // out of the listener.
        std::filesystem::remove_all(path_, ec);
        // The pointer refers to path_'s own buffer, so it has to be set again after each
        // assignment to path_. A test must not keep it beyond its own end.
        test_printers_dir = path_.c_str();
        // child_environment copies environ at each start, so programs started from here on get
        // this value unless their env_extra sets the variable itself.
        setenv("VORFILTER_TEST_PRINTERS_DIR", path_.c_str(), 1);
    }
    void OnTestEnd(const testing::TestInfo &) override {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }

  private:
    std::string path_;
};

// The initialiser exists for its side effect, the registration; the bool only gives it something
// to initialise. gtest takes ownership of the listener, hence no delete.
const bool own_printers_dir_each_test = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new own_printers_dir);
    return true;
}();

// Builds the child's environment from the current one: variables that env_extra sets are left out
// first and appended last, so that no name appears twice with two values. PATH is held back from
// the copy because path_prefix may still change it; with no PATH in the environment, the default
// above stands in.
std::vector<std::string> child_environment(const command &cmd) {
    std::vector<std::string> env;
    std::string path_value = "/usr/local/bin:/usr/bin:/bin";
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("PATH=", 0) == 0)
            path_value = entry.substr(5);
        else if (!set_again(entry, cmd.env_extra))
            env.push_back(entry);
    }
    if (!cmd.path_prefix.empty())
        path_value = cmd.path_prefix + ":" + path_value;
    env.push_back("PATH=" + path_value);
    for (const auto &extra : cmd.env_extra)
        env.push_back(extra);
    return env;
}

// The pointers refer to the buffers of strings, which must therefore outlive the result and stay
// unchanged until posix_spawnp has returned. The closing null is the end mark that argv and envp
// need.
std::vector<char *> c_strings(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// When VORPRINT_TEST_WRAPPER is set (say "valgrind -q --log-file=..."), its
// words go in front of the project's own programs, so that a run of the
// suite can watch them; the emulator and helper commands run as they are.
std::vector<std::string> wrapped_argv(const std::vector<std::string> &argv) {
    const char *wrapper = std::getenv("VORPRINT_TEST_WRAPPER");
    if (!wrapper || !*wrapper || argv.empty())
        return argv;
    const char *own[] = {vorset_path, vorset_test_path, vorfilter_path, vorfilter_test_path};
    bool is_own = false;
    // Compares the text of the whole path, so a program of the same name given by another path
    // runs without the wrapper.
    for (const char *path : own)
        is_own = is_own || argv[0] == path;
    if (!is_own)
        return argv;
    std::vector<std::string> out;
    // Splits at white space only, with no quoting: "valgrind -q" in front of {vorset, "x"} gives
    // {valgrind, -q, vorset, "x"}. A wrapper argument can therefore hold no space.
    std::istringstream words(wrapper);
    for (std::string word; words >> word;)
        out.push_back(word);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Starts cmd in a process group of its own, with default signal
// dispositions and an empty signal mask, standard streams on the given
// descriptors.
pid_t spawn(const command &cmd, int in_fd, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies 0 to 2, while the originals, opened with O_CLOEXEC
    // by the callers, vanish at the exec. Without that the child would hold the write end of its
    // own input pipe and never see its end.
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    if (!cmd.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // An ignored signal stays ignored across exec. As this process ignores SIGPIPE, the child
    // would inherit that and behave unlike it does when started normally.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Group 0 means a new group numbered like the child's pid, which is what lets kill(-pid, ...)
    // reach the child's own children too.
    posix_spawnattr_setpgroup(&attr, 0);
    // The attributes set above take effect only through these flags; one left out makes its
    // setting silently void.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> args = wrapped_argv(cmd.argv);
    std::vector<std::string> env = child_environment(cmd);
    auto argv = c_strings(args);
    auto envp = c_strings(env);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself rather than setting errno, so strerror is given
    // rc.
    if (rc != 0)
        throw std::runtime_error("cannot start " + cmd.argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Fills just one of the two fields: after a death by signal exit_code keeps its -1, so a check for
// exit code 0 cannot pass by mistake.
void fill_status(result &res, int status) {
    if (WIFEXITED(status))
        res.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        res.signal = WTERMSIG(status);
}

// Waits for pid up to timeout seconds; on time-out kills its group and reaps.
int reap(pid_t pid, double timeout, bool &timed_out) {
    auto start = clock::now();
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0 && errno != EINTR)
            return 0;
        if (seconds_since(start) > timeout) {
            timed_out = true;
            kill(-pid, SIGKILL);
            // Covers a child that has moved itself to another process group, which the group kill
            // misses.
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait may block; it must happen, or the child would
            // stay behind as a zombie.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A fresh directory under TMPDIR (or /tmp) whose name starts with prefix.
std::string make_temp_dir(const char *prefix) {
    const char *base = std::getenv("TMPDIR");
    // mkdtemp needs the six X at the very end and overwrites them in place, so templ holds the
    // real name afterwards. An empty TMPDIR counts as unset.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (!mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed in " + templ);
    return templ;
}

// The emulator options of a print_server storing into dir.
std::vector<std::string> print_server_args(const temp_dir &dir,
                                           const std::vector<std::string> &args) {
    std::vector<std::string> all = {"--job-port", job_port,   "--job-dir",
                                    dir.path(),   "--record", dir / "record"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

} // namespace

// Input, output and errors are all served from one poll loop. Writing the whole input first could
// deadlock: the child blocks on a full output pipe while this side blocks on a full input pipe.
// The loop ends when both outputs are closed, so a descendant that keeps one open prolongs the
// run, at most to the time limit.
result run(const command &cmd) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    int in_fd = in_pipe[0];
    int file_fd = -1;
    if (!cmd.input_file.empty()) {
        // Opened here, in the parent, so a relative name counts from the test's working directory
        // and not from cmd.cwd.
        file_fd = open(cmd.input_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (file_fd < 0)
            throw std::runtime_error("cannot open " + cmd.input_file);
        in_fd = file_fd;
    }
    pid_t pid = spawn(cmd, in_fd, out_pipe[1], err_pipe[1]);
    // The child has its own copies by now. Were these kept open, the reads below would never see
    // the end of the output, and a write to a dead child would never fail with EPIPE.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (file_fd >= 0)
        close(file_fd);

    int to_child = in_pipe[1];
    if (!cmd.input_file.empty() || cmd.input.empty()) {
        // With no input to write, closing at once gives a child that reads the pipe an immediate
        // end of file.
        close(to_child);
        to_child = -1;
    } else {
        set_nonblocking(to_child);
    }
    // Affects the parent's ends alone: each end of a pipe has its own file status flags, so the
    // child still reads and writes in blocking mode.
    set_nonblocking(out_pipe[0]);
    set_nonblocking(err_pipe[0]);

    result res;
    size_t written = 0;
    int from_out = out_pipe[0], from_err = err_pipe[0];
    auto start = clock::now();
    char buf[65536];
    while (from_out >= 0 || from_err >= 0) {
        double left = cmd.timeout - seconds_since(start);
        if (left <= 0) {
            res.timed_out = true;
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (to_child >= 0)
            fds[n++] = {to_child, POLLOUT, 0};
        if (from_out >= 0)
            fds[n++] = {from_out, POLLIN, 0};
        if (from_err >= 0)
            fds[n++] = {from_err, POLLIN, 0};
        // Rounding up by one keeps a remainder below a millisecond from turning into 0 and a busy
        // loop: 0.0004 s gives 1 ms. Longer remainders are cut to 100 ms a round.
        int timeout_ms = static_cast<int>(left * 1000) + 1;
        // After EINTR the revents are still the zeros set above, so the loop below does nothing
        // and the next round polls again.
        if (poll(fds, n, timeout_ms < 100 ? timeout_ms : 100) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            // revents may also be POLLERR, when the child has closed its input; the write then
            // fails with EPIPE, and the rest of the input is dropped without failing the run.
            if (fds[i].fd == to_child) {
                ssize_t w = write(to_child, cmd.input.data() + written, cmd.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // Closing after the last byte is what tells the child that its input is complete.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == cmd.input.size()) {
                    close(to_child);
                    to_child = -1;
                }
                continue;
            }
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (fds[i].fd == from_out ? res.out : res.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                if (fds[i].fd == from_out) {
                    close(from_out);
                    from_out = -1;
                } else {
                    close(from_err);
                    from_err = -1;
                }
            }
        }
    }
    // Must come before reap: a child that has closed its outputs may still be waiting for the end
    // of its input before it exits.
    if (to_child >= 0)
        close(to_child);
    bool timed_out = res.timed_out;
    // The limit covers reading and exiting together: with a timeout of 30 s and outputs closed
    // after 12 s, the child has 18 s left to exit.
    double left = cmd.timeout - seconds_since(start);
    int status = reap(pid, timed_out ? 0 : (left > 0 ? left : 0), timed_out);
    res.timed_out = timed_out;
    if (from_out >= 0)
        close(from_out);
    if (from_err >= 0)
        close(from_err);
    // On a time-out the status would show the harness's own SIGKILL, so exit_code and signal keep
    // their defaults of -1 and 0.
    if (!res.timed_out)
        fill_status(res, status);
    return res;
}

std::string escaped(const std::string &bytes) {
    return text_escape::escaped(bytes, true);
}

std::string describe(const command &cmd, const result &res) {
    std::ostringstream s;
    s << "command:";
    for (const auto &a : cmd.argv)
        s << " '" << a << "'";
    if (!cmd.cwd.empty())
        s << "\n  in: " << cmd.cwd;
    s << "\nstatus: ";
    if (res.timed_out)
        s << "timed out after " << cmd.timeout << " s";
    else if (res.signal)
        s << "killed by signal " << res.signal;
    else
        s << "exit " << res.exit_code;
    // The heading gives the full size while the text is cut to the first 4096 raw bytes, before
    // escaping: 10000 bytes of output are announced as 10000 but shown in part.
    s << "\n--- stdout (" << res.out.size() << " bytes)\n" << escaped(res.out.substr(0, 4096));
    s << "\n--- stderr (" << res.err.size() << " bytes)\n" << escaped(res.err.substr(0, 4096));
    s << "\n---";
    return s.str();
}

// Output goes to files rather than pipes, so nobody has to drain it and the child cannot stall on
// a full pipe. Of cmd's fields, input and timeout play no part here: standard input is input_file
// or /dev/null, and the time limit is the argument of wait.
process::process(const command &cmd) {
    dir_ = make_temp_dir("vorprint-proc-");
    out_path_ = dir_ + "/stdout";
    err_path_ = dir_ + "/stderr";
    int out_fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in_fd =
        open(cmd.input_file.empty() ? "/dev/null" : cmd.input_file.c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = spawn(cmd, in_fd, out_fd, err_fd);
    close(out_fd);
    close(err_fd);
    close(in_fd);
}

process::~process() {
    // Once reaped, the pid may belong to an unrelated process, so signals go out only before that.
    if (!reaped_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool process::running() {
    if (reaped_)
        return false;
    // Asking reaps the child when it has ended. The status must then be kept in status_, since the
    // kernel hands it out once; wait reads it from there.
    if (waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

void process::send_signal(int sig) {
    // Reaches the process alone and not its group, unlike the kills on a time-out.
    if (!reaped_)
        kill(pid_, sig);
}

result process::wait(double timeout) {
    result res;
    if (!reaped_) {
        bool timed_out = false;
        status_ = reap(pid_, timeout, timed_out);
        reaped_ = true;
        res.timed_out = timed_out;
    }
    // Also serves a process that running() has already reaped: the stored status is decoded
    // without a second waitpid.
    if (!res.timed_out)
        fill_status(res, status_);
    res.out = out_so_far();
    res.err = err_so_far();
    return res;
}

std::string process::out_so_far() const {
    return read_file(out_path_);
}
std::string process::err_so_far() const {
    return read_file(err_path_);
}

temp_dir::temp_dir() : path_(make_temp_dir("vorprint-test-")) {}

temp_dir::~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened yields "" and no error, the same as an empty one; callers who must
// tell them apart ask file_exists.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// Whether the process still catches sig; its one-shot handler is gone once
// the signal has been delivered.
bool catches(pid_t pid, int sig) {
    // The SigCgt line holds a hexadecimal mask in which signal n is bit n - 1: SIGTERM, 15, is bit
    // 14, so a mask of 4000 means it is caught. A process that is gone has no such file and gives
    // false.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

// Whether the process is blocked in the given system call (on fd, when fd
// is not negative).
bool blocked_in(pid_t pid, long call, int fd) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string first_arg;
    // The file reads "running" while the process is not blocked, so parsing the number fails and
    // the answer is false. Otherwise the call's number comes first and its arguments follow in
    // hexadecimal.
    if (!(in >> number >> first_arg))
        return false;
    return number == call && (fd < 0 || std::stol(first_arg, nullptr, 16) == fd);
}

// The arguments of poll show only the address and length of its set, so the set itself is read
// from the other process's memory. The answer is a snapshot: the process may move on between the
// two reads or right after them.
bool waits_in_poll(pid_t pid, int fd, short events) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string fds_arg, count_arg;
    if (!(in >> number >> fds_arg >> count_arg) || (number != SYS_poll && number != SYS_ppoll))
        return false;
    const unsigned long long address = std::stoull(fds_arg, nullptr, 16);
    const unsigned long long count = std::stoull(count_arg, nullptr, 16);
    // Bounds the allocation and the read by what the other process claims; a larger set is
    // reported as not waiting.
    if (count == 0 || count > 64)
        return false;
    // The poll set, read from the process's memory (as its parent or as root).
    std::vector<pollfd> set(count);
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0)
        return false;
    const std::size_t bytes = count * sizeof(pollfd);
    const bool got =
        pread(mem, set.data(), bytes, static_cast<off_t>(address)) == static_cast<ssize_t>(bytes);
    close(mem);
    if (!got)
        return false;
    for (const pollfd &p : set)
        if ((fd < 0 || p.fd == fd) && (p.events & events) == events)
            return true;
    return false;
}

bool wait_until(const std::function<bool()> &cond, double timeout) {
    auto start = clock::now();
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0, and it is tested once more after the last sleep.
    while (!cond()) {
        if (seconds_since(start) > timeout)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// dir_ is declared before proc_ and so destroyed after it: the emulator is dead before the
// directory it writes into is removed.
emulator::emulator(const std::string &address, const std::vector<std::string> &args) {
    std::string ready_file = dir_ / "ready";
    command cmd;
    cmd.argv = {voremu_path, address, "--ready", ready_file};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    proc_ = std::make_unique<process>(cmd);
    // An emulator that dies early ends the wait at once instead of using up the 10 s. The second
    // look at the file then tells which of the two conditions ended it.
    ready_ = wait_until([&] { return file_exists(ready_file) || !proc_->running(); }, 10) &&
             file_exists(ready_file);
}

result emulator::stop(double timeout) {
    proc_->send_signal(SIGTERM);
    return proc_->wait(timeout);
}

result emulator::wait(double timeout) {
    return proc_->wait(timeout);
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    // A xorshift generator stays at zero forever once it is there. The seed has 32 bits and cannot
    // touch the upper half of the constant, so x starts nonzero for every seed, and the same seed
    // gives the same bytes on each run.
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

// Any failure returns without throwing and leaves parked_ at -1, which ready() reports; the
// destructor closes whatever was opened.
unanswered_port::unanswered_port(const std::string &address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        return;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A backlog of 0 holds one connection; the one parked here fills it.
    if (bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener_, 0) != 0)
        return;
    const int parked = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connect succeeds though nobody calls accept, because the kernel completes the handshake
    // by itself. The connection then has to stay open and unaccepted, or the queue would have room
    // again.
    if (connect(parked, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        parked_ = parked;
    else
        close(parked);
}

unanswered_port::~unanswered_port() {
    if (parked_ >= 0)
        close(parked_);
    if (listener_ >= 0)
        close(listener_);
}

feeder::feeder() : path_(dir_ / "input") {
    if (mkfifo(path_.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    // Read and write, so that the open does not wait for a reader; the
    // program's open for reading then finds a writer at once.
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        throw std::runtime_error("cannot open the feeder FIFO");
}

feeder::~feeder() {
    close();
}

// Gives up after 30 s without progress: the reader may have died, and the
// test's own read end keeps the FIFO from reporting that.
bool feeder::write(std::string_view data) {
    int idle_ms = 0;
    while (!data.empty()) {
        // The :: is needed, since the member of the same name hides the system call.
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            idle_ms = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // Time is counted in rounds of at most 100 ms, so 300 rounds in a row without a byte taken
        // end it; each successful write starts the count anew. When false is returned, part of
        // data may already have been delivered.
        if (idle_ms >= 30000)
            return false;
        pollfd out = {fd_, POLLOUT, 0};
        poll(&out, 1, 100);
        idle_ms += 100;
    }
    return true;
}

void feeder::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Makes a second close harmless, such as the destructor's after the test's own; a later write
    // fails on the invalid descriptor and returns false.
    fd_ = -1;
}

result run_vorset(const char *program, const std::vector<std::string> &args,
                  const std::string *settings, command *shown) {
    // Removed on return, so the cwd stored in *shown then names a directory that no longer exists
    // and is good for messages only.
    temp_dir dir;
    if (settings != nullptr)
        write_file(dir / "vorprint.conf", *settings);
    command cmd;
    cmd.argv = {program};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = dir.path();
    cmd.timeout = 60;
    result res = run(cmd);
    if (shown)
        *shown = cmd;
    return res;
}

// dir_ must be declared before emu_ in the class, as its path goes into the emulator's arguments
// here.
print_server::print_server(const std::string &address, const std::vector<std::string> &args)
    : emu_(address, print_server_args(dir_, args)) {}

std::string print_server::received(int n) const {
    return read_file(dir_ / ("job-" + std::to_string(n)));
}

bool print_server::has(int n) const {
    return file_exists(dir_ / ("job-" + std::to_string(n)));
}

bool print_server::reported(int n, double timeout) const {
    return wait_until(
        [&] {
            // Built by appending: GCC 12 at -O3 warns falsely about
            // "literal" + std::string (its bug 105329).
            std::string out = "\n";
            out += emu_.out_so_far();
            for (int i = 1; i <= n; ++i) {
                std::string line = "\njob ";
                line += std::to_string(i);
                line += ": ";
                if (out.find(line) == std::string::npos)
                    return false;
            }
            return true;
        },
        timeout);
}

std::string print_server::recorded() const {
    return read_file(dir_ / "record");
}

bool print_server::was_configured() const {
    return file_exists(dir_ / "record");
}

// why is written only when the answer is false. The list of interfaces ends with an entry whose
// index is 0.
bool in_own_network_namespace(std::string &why) {
    struct if_nameindex *names = if_nameindex();
    if (names == nullptr) {
        why = std::string("cannot list this process's network interfaces: ") + std::strerror(errno);
        return false;
    }
    std::string others;
    for (const struct if_nameindex *n = names; n->if_index != 0; ++n)
        if (std::string_view(n->if_name) != "lo")
            others += (others.empty() ? "" : ", ") + std::string(n->if_name);
    if_freenameindex(names);
    if (others.empty())
        return true;
    why = "the suite runs in a network namespace with interfaces other than lo (" + others +
          "), such as the machine's own: run it with unshare -n, as the test command does";
    return false;
}

namespace {

// Runs nft with script on its standard input; "" or what went wrong.
std::string run_nft(const std::string &script) {
    command cmd;
    cmd.argv = {"nft", "-f", "-"};
    cmd.path_prefix = "/usr/sbin:/sbin";
    cmd.input = script;
    cmd.timeout = 10;
    result res;
    // run throws when nft cannot be started. That becomes a message here because drop_rule's
    // destructor comes through this function, and an exception leaving a destructor would end the
    // test binary.
    try {
        res = run(cmd);
    } catch (const std::exception &e) {
        return e.what();
    }
    // A time-out or a death by signal leaves exit_code at -1 and so counts as a failure too.
    if (res.exit_code == 0)
        return "";
    return "nft failed: " + describe(cmd, res);
}

} // namespace

drop_rule::drop_rule(const std::string &address, int port, const std::string &flags,
                     const std::string &name) {
    // Checked before nft is touched, so that the machine's own rules are never changed. table_ is
    // still empty on this return, which makes remove do nothing.
    if (!in_own_network_namespace(error_)) {
        not_isolated_ = true;
        return;
    }
    static int made = 0;
    // Each rule gets a table to itself, such as vorprint_fin_drop_4242_1, so that deleting the
    // table takes away this rule and no other.
    table_ = "vorprint_" + name + "_" + std::to_string(getpid()) + "_" + std::to_string(++made);
    // Masking with the flag before comparing matches segments that carry other flags as well, such
    // as FIN with ACK. All other traffic passes by the accept policy.
    error_ = run_nft("table ip " + table_ +
                     " {\n"
                     "  chain output {\n"
                     "    type filter hook output priority 0; policy accept;\n"
                     "    ip daddr " +
                     address + " tcp dport " + std::to_string(port) + " tcp flags & " + flags +
                     " == " + flags +
                     " drop\n"
                     "  }\n"
                     "}\n");
    // nft applies a script as a whole or not at all, so after a failure there is no table to
    // delete.
    if (!error_.empty())
        table_.clear();
}

drop_rule::~drop_rule() {
    remove();
}

void drop_rule::remove() {
    if (table_.empty())
        return;
    std::string failed = run_nft("delete table ip " + table_ + "\n");
    // Recorded as a test failure rather than thrown, since the destructor calls this too. The name
    // is cleared even then, so the same failure is not reported twice.
    if (!failed.empty())
        ADD_FAILURE() << "cannot remove the rule that drops the segments: " << failed;
    table_.clear();
}

fin_drop::fin_drop(const std::string &address, int port)
    : drop_rule(address, port, "fin", "fin_drop") {}

// Connections that are already open go on undisturbed, since their later segments carry no SYN.
syn_drop::syn_drop(const std::string &address, int port)
    : drop_rule(address, port, "syn", "syn_drop") {}

} // namespace harness
