// Running the real programs from tests: bounded waits, captured output,
// temporary directories and the print-server emulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace harness {

// Paths of the built programs, filled in by CMake.
inline constexpr const char *vorset_path = VORPRINT_VORSET;
inline constexpr const char *vorset_test_path = VORPRINT_VORSET_TEST;
inline constexpr const char *vorfilter_path = VORPRINT_VORFILTER;
inline constexpr const char *vorfilter_test_path = VORPRINT_VORFILTER_TEST;
inline constexpr const char *voremu_path = VORPRINT_VOREMU;
// A spooler's stand-in that starts a command from a thread which then ends
// (tests/support/spooler_standin.cpp).
inline constexpr const char *spooler_standin_path = VORPRINT_SPOOLER_STANDIN;
// The running test's own last-request directory for vorfilter_test and the test backend:
// beside the one compiled into them, made afresh for each test and put in the environment
// (VORFILTER_TEST_PRINTERS_DIR) of every program the test starts.
extern const char *test_printers_dir;
inline constexpr const char *source_dir = VORPRINT_SOURCE_DIR;
inline constexpr const char *binary_dir = VORPRINT_BINARY_DIR;

struct command {
    std::vector<std::string> argv;
    std::string input;                  // written to standard input, which is then closed
    std::string input_file;             // when set, standard input is this file instead
    std::string cwd;                    // empty: the test's own working directory
    std::vector<std::string> env_extra; // "NAME=value" added to the environment
    std::string path_prefix;            // prepended to PATH when not empty
    double timeout = 30;                // seconds; the process group is killed after it
};

struct result {
    int exit_code = -1; // the exit status, when the process exited
    int signal = 0;     // the signal that ended it, otherwise 0
    bool timed_out = false;
    std::string out;
    std::string err;
};

// Runs a command to its end (or its time limit) and returns what it did.
result run(const command &cmd);

// A transcript of a run for failure messages: the command line, the status,
// standard output and standard error, with control bytes made visible.
std::string describe(const command &cmd, const result &res);

// Bytes shown as C-style escapes, for readable failures on binary data.
std::string escaped(const std::string &bytes);

// A process that runs in the background while the test goes on. Its
// standard output and standard error go to files; the destructor ends it.
class process {
  public:
    explicit process(const command &cmd);
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void send_signal(int sig);
    // Waits up to timeout seconds for the process to end; kills it after that.
    result wait(double timeout);
    std::string out_so_far() const;
    std::string err_so_far() const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_path_, err_path_, dir_;
};

// A fresh directory under TMPDIR (or /tmp), removed with all it holds.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);
// Polls cond every 10 ms until it holds or timeout seconds have passed.
bool wait_until(const std::function<bool()> &cond, double timeout);
// Whether the process still catches sig (a one-shot handler is gone once the signal has been
// delivered).
bool catches(pid_t pid, int sig);
// Whether the process is blocked in the system call numbered call (on fd, when fd is not
// negative).
bool blocked_in(pid_t pid, long call, int fd);
// Whether the process waits in poll(2) or ppoll(2) for events on fd (on any descriptor, when fd
// is negative): how the filter waits for its input, for room on the connection and for the
// banner command.
bool waits_in_poll(pid_t pid, int fd, short events);

// n bytes of deterministic noise, all 256 values likely.
std::string random_bytes(std::size_t n, std::uint32_t seed);

// The running test's own loopback address, derived from its full name (and
// n, for a test that needs more than one print server: n < max_addresses).
std::string test_address(int n = 0);
inline constexpr int max_addresses = 4;
// The address that test_address gives the test of this binary named
// full_name ("suite.name", parameterised ones as gtest spells them).
std::string address_of(std::string_view full_name, int n = 0);

// A port at address where a connection attempt hangs: it listens with its
// accept queue full, so that the system drops each new SYN unanswered, as a
// print server behind a firewall that drops them would look.
class unanswered_port {
  public:
    unanswered_port(const std::string &address, int port);
    ~unanswered_port();
    unanswered_port(const unanswered_port &) = delete;
    unanswered_port &operator=(const unanswered_port &) = delete;
    bool ready() const { return parked_ >= 0; }

  private:
    int listener_ = -1;
    int parked_ = -1; // the connection that fills the queue
};

// Standard input for a program that the test feeds at its own pace: a FIFO
// whose write end the test holds. Closing it is the end of the input.
class feeder {
  public:
    feeder();
    ~feeder();
    feeder(const feeder &) = delete;
    feeder &operator=(const feeder &) = delete;
    const std::string &path() const { return path_; }
    // False when the reader has taken nothing for 30 seconds or is gone.
    bool write(std::string_view data);
    void close();

  private:
    temp_dir dir_;
    std::string path_;
    int fd_ = -1;
};

// Runs program (vorset or vorset_test) with args in a fresh directory that
// holds settings as vorprint.conf (no file when settings is null); the
// command run is stored in *shown for failure messages.
result run_vorset(const char *program, const std::vector<std::string> &args,
                  const std::string *settings, command *shown = nullptr);

// The print-server emulator on a loopback address of the test's own.
// The constructor starts `voremu ADDRESS --ready FILE ARGS...` and waits
// (bounded) until it listens; ready() tells whether it did.
class emulator {
  public:
    emulator(const std::string &address, const std::vector<std::string> &args);
    bool ready() const { return ready_; }
    const std::string &dir() const { return dir_.path(); } // for --job-dir, --record
    pid_t pid() const { return proc_->pid(); }
    // Ends the emulator with SIGTERM and returns its output.
    result stop(double timeout = 10);
    // Waits for the emulator to exit by itself (after --count N).
    result wait(double timeout = 30);
    std::string out_so_far() const { return proc_->out_so_far(); }

  private:
    temp_dir dir_;
    std::unique_ptr<process> proc_;
    bool ready_ = false;
};

// Whether this process runs in a network namespace of its own, as the test command runs each
// suite (unshare -n): one whose only interface is lo. Judged by the namespace itself, never by
// the processes around it. Why not in why.
bool in_own_network_namespace(std::string &why);

// An nftables rule in the suite's own network namespace that, while it lives, drops every TCP
// segment with the given flag sent to address:port. The rule is refused in a namespace that is
// not the suite's own (see in_own_network_namespace): run the suite with unshare -n.
class drop_rule {
  public:
    drop_rule(const drop_rule &) = delete;
    drop_rule &operator=(const drop_rule &) = delete;
    // Empty while the rule is in place; otherwise why it could not be put there.
    const std::string &error() const { return error_; }
    // Whether the error is only that the suite does not run in a network namespace of its own.
    bool not_isolated() const { return not_isolated_; }
    // Removes the rule (the destructor does too).
    void remove();

  protected:
    drop_rule(const std::string &address, int port, const std::string &flags,
              const std::string &name);
    ~drop_rule();

  private:
    std::string table_;
    std::string error_;
    bool not_isolated_ = false;
};

// A network that drops the sender's end: every TCP segment with the FIN
// flag sent to address:port is dropped, so that the print server there never receives
// the end of what the sender (the filter) sends, and never acknowledges it;
// what the print server sends, its own end included, passes. A segment that
// carries data along with the FIN is lost with it, as on a network that
// drops it, and a sender that shuts down while data waits in its queue
// sends it so (on a trial, vorfilter_test lost 10 to 45 KB of each of six
// 400 KB jobs, and the tail of one 3 KB job in six): a test that needs
// every byte to arrive lets them be acknowledged before the end goes
// (VORFILTER_TEST_PAUSE_BEFORE_SHUTDOWN_MS=300 in the filter's environment
// does). Once the rule is removed, the end is sent again by the sender's TCP, after its
// back-off.
class fin_drop : public drop_rule {
  public:
    fin_drop(const std::string &address, int port);
};

// A print server whose host never answers a connection attempt: every SYN to address:port is
// dropped, so that a connect hangs until the system gives up (minutes) or the caller does.
class syn_drop : public drop_rule {
  public:
    syn_drop(const std::string &address, int port);
};

// The port of the print server's job side in every test.
inline constexpr const char *job_port = "9100";

// The emulator with a directory of its own for what it takes: each job on
// job_port in job-N, the configuration connection's bytes in one record.
// args are further options of the emulator (a later one wins).
class print_server {
  public:
    explicit print_server(const std::string &address, const std::vector<std::string> &args = {});
    bool ready() const { return emu_.ready(); }
    pid_t pid() const { return emu_.pid(); }
    const std::string &dir() const { return dir_.path(); }
    // The bytes of the nth job connection, from 1; "" when there was none.
    std::string received(int n = 1) const;
    bool has(int n) const;
    // Waits (bounded) until the emulator has reported jobs 1 to n.
    bool reported(int n, double timeout = 10) const;
    // The configuration bytes taken, and whether a configuration connection came.
    std::string recorded() const;
    bool was_configured() const;
    std::string out_so_far() const { return emu_.out_so_far(); }
    result stop(double timeout = 10) { return emu_.stop(timeout); }
    result wait(double timeout = 30) { return emu_.wait(timeout); }

  private:
    temp_dir dir_;
    emulator emu_;
};

} // namespace harness
