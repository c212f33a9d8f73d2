// The real vorfilter test build against the emulator's job side: the bytes
// that arrive, the exit status and standard error, each case on a loopback
// address of its own.
#include "expected_page.h"

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

const std::string port = "9100";
const std::string job_lost = "vorfilter: the job did not reach the print server completely\n";

std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = char(gen() & 0xff);
    return s;
}

// The emulator's job side on address, taking count jobs.
std::vector<std::string> job_side(const harness::temp_dir &dir, int count,
                                  std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--no-config",         "--job-port", port,
                                     "--job-dir",           dir.path(),   "--count",
                                     std::to_string(count), "--timeout",  "60"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The test build keeps its last-request files in one directory for all
// tests; each test has a printer name of its own and starts without a file.
void forget_printer(const std::string &printer) {
    mkdir(harness::test_printers_dir, 0755);
    unlink((std::string(harness::test_printers_dir) + "/" + printer).c_str());
}

harness::command filter_command(const std::string &address, std::vector<std::string> args) {
    harness::command cmd;
    cmd.argv = {harness::vorfilter_test_path, address, port};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    return cmd;
}

// A stand-in banner command whose output the test knows: its argument count
// and argument on one line, and a last line without newline.
struct stand_in_banner {
    harness::temp_dir dir;
    stand_in_banner() {
        harness::write_file(dir / "banner",
                            "#!/bin/sh\nprintf '#%s %s\\n' \"$#\" \"$1\"\nprintf 'end'\n");
        chmod((dir / "banner").c_str(), 0755);
    }
    static std::string lines(const std::string &user) { return "#1 " + user + "\r\nend\r\n"; }
};

struct job_result {
    harness::result filter;
    harness::result emulator;
    std::string received;
};

job_result run_job(const std::string &address, harness::command cmd,
                   std::vector<std::string> emulator_extra = {}) {
    harness::temp_dir dir;
    harness::emulator emu(address, job_side(dir, 1, emulator_extra));
    EXPECT_TRUE(emu.ready());
    job_result r;
    r.filter = harness::run(cmd);
    r.emulator = emu.wait(15);
    r.received = harness::read_file(dir / "job-1");
    return r;
}

// --- the job bytes, without banner -------------------------------------------

struct size_row {
    const char *name;
    std::string address;
    std::string input;
    std::vector<std::string> args;
};

void PrintTo(const size_row &row, std::ostream *os) {
    *os << row.name;
}

class job_bytes : public ::testing::TestWithParam<size_row> {};

TEST_P(job_bytes, arrive_unchanged_across_block_boundaries) {
    const size_row &row = GetParam();
    harness::command cmd = filter_command(row.address, row.args);
    cmd.input = row.input;
    const job_result r = run_job(row.address, cmd);
    EXPECT_EQ(r.filter.exit_code, 0) << harness::describe(cmd, r.filter);
    EXPECT_EQ(r.filter.out, "");
    EXPECT_EQ(r.filter.err, "");
    EXPECT_EQ(r.received.size(), row.input.size());
    EXPECT_TRUE(r.received == row.input) << "the bytes differ";
    EXPECT_NE(r.emulator.out.find("job 1: " + std::to_string(row.input.size()) + " bytes, "),
              std::string::npos)
        << r.emulator.out;
}

const std::vector<std::string> yes = {"yes", "user", "lpn-1", "job"};

INSTANTIATE_TEST_SUITE_P(
    sizes, job_bytes,
    ::testing::Values(
        size_row{"empty", "127.0.2.1", "", yes}, size_row{"one_byte", "127.0.2.2", "x", yes},
        size_row{"one_less_than_a_block", "127.0.2.3", random_bytes(1023, 3), yes},
        size_row{"one_block", "127.0.2.4", random_bytes(1024, 4), yes},
        size_row{"one_more_than_a_block", "127.0.2.5", random_bytes(1025, 5), yes},
        size_row{"several_mib_with_nul_and_ff", "127.0.2.6",
                 std::string(1500, '\0') + random_bytes(6 << 20, 6) + std::string(1500, '\xff'),
                 yes},
        size_row{"only_host_and_port", "127.0.2.7", "%!PS-Adobe-3.0\nshowpage\n", {}}),
    [](const auto &row_info) { return std::string(row_info.param.name); });

// --- the banner page ---------------------------------------------------------

struct banner_row {
    const char *name;
    std::string address;
    std::string suppress;
    std::string user;
    std::string printer;
    std::vector<std::string> jobs;
    std::string input;
    bool postscript;
};

void PrintTo(const banner_row &row, std::ostream *os) {
    *os << row.name;
}

class banner_page : public ::testing::TestWithParam<banner_row> {};

TEST_P(banner_page, comes_before_the_job_bytes) {
    const banner_row &row = GetParam();
    forget_printer(row.printer);
    stand_in_banner banner;
    const std::string request = row.printer + "-41";
    std::vector<std::string> args = {row.suppress, row.user, request};
    args.insert(args.end(), row.jobs.begin(), row.jobs.end());
    harness::command cmd = filter_command(row.address, args);
    cmd.path_prefix = banner.dir.path();
    cmd.input = row.input;
    const job_result r = run_job(row.address, cmd);
    EXPECT_EQ(r.filter.exit_code, 0) << harness::describe(cmd, r.filter);
    EXPECT_EQ(r.filter.err, "");
    const expected::masked got = expected::mask_date(r.received);
    EXPECT_TRUE(got.date_found) << harness::escaped(r.received.substr(0, 2000));
    EXPECT_EQ(harness::escaped(got.bytes),
              harness::escaped(expected::page(row.user, request, row.jobs, row.postscript,
                                              stand_in_banner::lines(row.user)) +
                               row.input));
    EXPECT_EQ(harness::read_file(std::string(harness::test_printers_dir) + "/" + row.printer),
              request);
}

INSTANTIATE_TEST_SUITE_P(
    jobs, banner_page,
    ::testing::Values(banner_row{"postscript_preamble_and_end_of_job_byte",
                                 "127.0.2.10",
                                 "no",
                                 "alice",
                                 "e2eps",
                                 {"chart.ps"},
                                 "%!PS-Adobe-3.0\n/Times-Roman findfont\nshowpage\n",
                                 true},
                      banner_row{"text_job_names_a_b_c",
                                 "127.0.2.11",
                                 "YES",
                                 "bob",
                                 "e2etext",
                                 {"a", "b", "c"},
                                 "plain text\r\nsecond line\f",
                                 false},
                      banner_row{"empty_flag_and_strange_names",
                                 "127.0.2.12",
                                 "",
                                 "-n ; rm -f * $(id) 'q\"",
                                 "e2estrange",
                                 {"-x", "job with blanks"},
                                 random_bytes(3000, 12),
                                 false}),
    [](const auto &row_info) { return std::string(row_info.param.name); });

TEST(banner_page_real_command, big_letters_arrive_with_cr_lf) {
    forget_printer("e2ereal");
    harness::command banner_cmd;
    banner_cmd.argv = {"/usr/bin/banner", "ab"};
    const harness::result big = harness::run(banner_cmd);
    ASSERT_EQ(big.exit_code, 0) << harness::describe(banner_cmd, big);
    ASSERT_NE(big.out.find('#'), std::string::npos);
    std::string big_crlf;
    for (char c : big.out)
        big_crlf += c == '\n' ? "\r\n"s : std::string(1, c);

    harness::command cmd = filter_command("127.0.2.13", {"no", "ab", "e2ereal-7", "memo"});
    cmd.path_prefix = "/usr/bin";
    cmd.input = "Dear ab,\n";
    const job_result r = run_job("127.0.2.13", cmd);
    EXPECT_EQ(r.filter.exit_code, 0) << harness::describe(cmd, r.filter);
    const expected::masked got = expected::mask_date(r.received);
    EXPECT_EQ(
        harness::escaped(got.bytes),
        harness::escaped(expected::page("ab", "e2ereal-7", {"memo"}, false, big_crlf) + cmd.input));
}

TEST(banner_page_once, second_run_of_a_request_sends_no_banner) {
    forget_printer("e2eonce");
    stand_in_banner banner;
    harness::temp_dir dir;
    harness::emulator emu("127.0.2.14", job_side(dir, 2));
    ASSERT_TRUE(emu.ready());
    harness::command cmd = filter_command("127.0.2.14", {"no", "carol", "e2eonce-3", "j"});
    cmd.path_prefix = banner.dir.path();
    cmd.input = "hello\n";
    for (int run = 0; run < 2; ++run) {
        const harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    }
    emu.wait(15);
    const expected::masked first = expected::mask_date(harness::read_file(dir / "job-1"));
    EXPECT_EQ(harness::escaped(first.bytes),
              harness::escaped(expected::page("carol", "e2eonce-3", {"j"}, false,
                                              stand_in_banner::lines("carol")) +
                               "hello\n"));
    EXPECT_EQ(harness::read_file(dir / "job-2"), "hello\n");
}

// --- connecting --------------------------------------------------------------

TEST(connecting, print_server_that_comes_up_late_gets_the_whole_job) {
    harness::command cmd = filter_command("127.0.2.20", yes);
    cmd.input = random_bytes(5000, 20);
    cmd.timeout = 40;
    const job_result r = run_job("127.0.2.20", cmd, {"--refuse-for", "6"});
    EXPECT_EQ(r.filter.exit_code, 0) << harness::describe(cmd, r.filter);
    EXPECT_EQ(r.filter.err, "vorfilter: cannot connect to 127.0.2.20:9100: Connection refused, "
                            "trying again every 5 seconds\n"
                            "vorfilter: connected to 127.0.2.20:9100\n");
    EXPECT_TRUE(r.received == cmd.input) << r.received.size() << " bytes arrived";
}

TEST(connecting, missing_host_or_port_is_a_usage_error) {
    harness::temp_dir dir;
    harness::emulator emu("127.0.2.21", job_side(dir, 1));
    ASSERT_TRUE(emu.ready());
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{harness::vorfilter_test_path},
          std::vector<std::string>{harness::vorfilter_test_path, "127.0.2.21"}}) {
        harness::command cmd;
        cmd.argv = args;
        cmd.input = "data";
        const harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, 2) << harness::describe(cmd, res);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err,
                  "vorfilter: usage: vorfilter host port [suppress user request-id job...]\n");
    }
    emu.stop();
    EXPECT_FALSE(harness::file_exists(dir / "job-1")) << "a connection was made";
}

TEST(connecting, unknown_host_is_reported_once_and_looked_up_again) {
    // A label longer than 63 characters: the resolver refuses the name
    // itself, so no query leaves the machine.
    const std::string host = "no-such-host-" + std::string(60, 'x') + ".invalid";
    harness::command cmd;
    cmd.argv = {harness::vorfilter_test_path, host, port, "yes"};
    harness::process proc(cmd);
    const std::string line =
        "vorfilter: host " + host + " not found, trying again every 5 seconds\n";
    EXPECT_TRUE(harness::wait_until([&] { return proc.err_so_far() == line; }, 10))
        << proc.err_so_far();
    // After the next look-up, still one line and still trying.
    sleep(6);
    EXPECT_TRUE(proc.running());
    EXPECT_EQ(proc.err_so_far(), line);
    proc.send_signal(SIGKILL);
    proc.wait(5);
}

// --- input fed piece by piece ------------------------------------------------

// Standard input of the filter is a FIFO that the test writes when it
// chooses; the filter sees the end of input when the test closes it.
class fed_input {
  public:
    fed_input() : path_(dir_ / "input") {
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        // Read and write, so that opening it blocks neither side.
        fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~fed_input() { end(); }
    const std::string &path() const { return path_; }
    void feed(const std::string &bytes) {
        EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void end() {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

  private:
    harness::temp_dir dir_;
    std::string path_;
    int fd_ = -1;
};

// Whether the process is blocked in the given system call (on fd, when fd
// is not negative).
bool blocked_in(pid_t pid, long call, int fd) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string first_arg;
    if (!(in >> number >> first_arg))
        return false;
    return number == call && (fd < 0 || std::stol(first_arg, nullptr, 16) == fd);
}

// Whether the process still catches sig; its one-shot handler is gone once
// the signal has been delivered.
bool catches(pid_t pid, int sig) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

// Waits until the first delivery of sig has been handled and the filter
// reads standard input again.
bool handled_and_reading(harness::process &filter, int sig) {
    return harness::wait_until(
        [&] { return !catches(filter.pid(), sig) && blocked_in(filter.pid(), SYS_read, 0); }, 10);
}

harness::command fed_command(const std::string &address, const fed_input &input) {
    harness::command cmd = filter_command(address, yes);
    cmd.input_file = input.path();
    return cmd;
}

struct signal_row {
    const char *name;
    std::string address;
    int signal;
};

void PrintTo(const signal_row &row, std::ostream *os) {
    *os << row.name;
}

class signal_while_reading : public ::testing::TestWithParam<signal_row> {};

// A first SIGINT or SIGHUP that interrupts the read of standard input at a
// block boundary neither ends the job nor loses a byte.
TEST_P(signal_while_reading, is_absorbed_and_the_read_goes_on) {
    const signal_row &row = GetParam();
    harness::temp_dir dir;
    harness::emulator emu(row.address, job_side(dir, 1));
    ASSERT_TRUE(emu.ready());
    fed_input input;
    harness::process filter(fed_command(row.address, input));
    const std::string first = random_bytes(1024, 30), rest = random_bytes(1500, 31);
    input.feed(first);
    ASSERT_TRUE(harness::wait_until([&] { return blocked_in(filter.pid(), SYS_read, 0); }, 10));
    ASSERT_TRUE(catches(filter.pid(), row.signal));
    filter.send_signal(row.signal);
    ASSERT_TRUE(handled_and_reading(filter, row.signal)) << "the filter did not read again";
    input.feed(rest);
    input.end();
    const harness::result res = filter.wait(15);
    EXPECT_EQ(res.exit_code, 0) << "signal " << res.signal << "\n" << res.err;
    EXPECT_EQ(res.err, "");
    emu.wait(15);
    const std::string received = harness::read_file(dir / "job-1");
    EXPECT_TRUE(received == first + rest) << received.size() << " bytes arrived";
}

INSTANTIATE_TEST_SUITE_P(signals, signal_while_reading,
                         ::testing::Values(signal_row{"sigint", "127.0.2.30", SIGINT},
                                           signal_row{"sighup", "127.0.2.31", SIGHUP}),
                         [](const auto &row_info) { return std::string(row_info.param.name); });

TEST(signals, second_sigint_ends_the_filter) {
    harness::temp_dir dir;
    harness::emulator emu("127.0.2.32", job_side(dir, 1));
    ASSERT_TRUE(emu.ready());
    fed_input input;
    harness::process filter(fed_command("127.0.2.32", input));
    input.feed("abc");
    ASSERT_TRUE(harness::wait_until([&] { return blocked_in(filter.pid(), SYS_read, 0); }, 10));
    filter.send_signal(SIGINT);
    ASSERT_TRUE(handled_and_reading(filter, SIGINT));
    filter.send_signal(SIGINT);
    const harness::result res = filter.wait(10);
    EXPECT_EQ(res.signal, SIGINT);
    EXPECT_EQ(res.err, "");
}

// --- a print server that breaks the connection -------------------------------

// The emulator resets the connection after 2048 bytes; the test feeds more
// only once the emulator has reported the job, so that the reset has come.
struct reset_row {
    const char *name;
    std::string address;
    int blocks_after_reset;
    int exit_code;
    int signal;
    std::string err;
};

void PrintTo(const reset_row &row, std::ostream *os) {
    *os << row.name;
}

class broken_connection : public ::testing::TestWithParam<reset_row> {};

TEST_P(broken_connection, is_reported_as_a_lost_job) {
    const reset_row &row = GetParam();
    harness::temp_dir dir;
    harness::emulator emu(row.address, job_side(dir, 1, {"--reset-after", "2048"}));
    ASSERT_TRUE(emu.ready());
    fed_input input;
    harness::process filter(fed_command(row.address, input));
    const std::string job = random_bytes(3072 + 1024 * size_t(row.blocks_after_reset), 40);
    input.feed(job.substr(0, 3072));
    ASSERT_TRUE(harness::wait_until(
        [&] { return emu.out_so_far().find("job 1:") != std::string::npos; }, 10));
    input.feed(job.substr(3072));
    input.end();
    const harness::result res = filter.wait(15);
    EXPECT_EQ(res.exit_code, row.exit_code);
    EXPECT_EQ(res.signal, row.signal);
    EXPECT_EQ(res.err, row.err);
    EXPECT_EQ(harness::read_file(dir / "job-1"), job.substr(0, 2048));
}

INSTANTIATE_TEST_SUITE_P(
    resets, broken_connection,
    ::testing::Values(
        // One failing send, then the end of input: status 1 and the line.
        reset_row{"one_block_after_the_reset", "127.0.2.40", 1, 1, 0, job_lost},
        // Nothing is sent after the failed send, so no SIGPIPE ends the filter.
        reset_row{"three_blocks_after_the_reset", "127.0.2.41", 3, 1, 0, job_lost}),
    [](const auto &row_info) { return std::string(row_info.param.name); });

TEST(broken_connection_big_job, is_reported_as_a_lost_job) {
    harness::command cmd = filter_command("127.0.2.42", yes);
    cmd.input = random_bytes(16 << 20, 42);
    const job_result r = run_job("127.0.2.42", cmd, {"--reset-after", "100000"});
    EXPECT_EQ(r.filter.exit_code, 1) << harness::describe(cmd, r.filter);
    EXPECT_EQ(r.filter.err, job_lost);
    EXPECT_EQ(r.received, cmd.input.substr(0, 100000));
}

// --- a print server that stops taking data -----------------------------------

// The report lines with their byte counts replaced by N.
std::string counts_masked(const std::string &err) {
    std::string out;
    for (size_t i = 0; i < err.size();) {
        if (err[i] == '(' && i + 1 < err.size() &&
            std::isdigit(static_cast<unsigned char>(err[i + 1]))) {
            out += "(N";
            for (++i; i < err.size() && std::isdigit(static_cast<unsigned char>(err[i])); ++i) {
            }
        } else {
            out += err[i++];
        }
    }
    return out;
}

TEST(stalled_print_server, is_reported_and_gets_the_rest_of_the_job) {
    harness::command cmd = filter_command("127.0.2.50", yes);
    cmd.input = random_bytes(12 << 20, 50);
    cmd.timeout = 40;
    const job_result r = run_job("127.0.2.50", cmd, {"--stall-after", "65536", "--stall-for", "8"});
    EXPECT_EQ(r.filter.exit_code, 0) << harness::describe(cmd, r.filter);
    EXPECT_EQ(counts_masked(r.filter.err),
              "vorfilter: the print server has taken no data for 2 seconds (N bytes sent so far)\n"
              "vorfilter: the print server has taken no data for 6 seconds (N bytes sent so far)\n"
              "vorfilter: the print server is taking data again\n");
    EXPECT_TRUE(r.received == cmd.input) << r.received.size() << " bytes arrived";
}

// A first SIGHUP while a send is blocked: the send is taken up again and
// no byte of its block is lost.
TEST(stalled_print_server, sighup_during_a_blocked_send_loses_nothing) {
    harness::temp_dir dir;
    harness::emulator emu("127.0.2.51",
                          job_side(dir, 1, {"--stall-after", "65536", "--stall-for", "4"}));
    ASSERT_TRUE(emu.ready());
    harness::temp_dir job_dir;
    const std::string job = random_bytes(12 << 20, 51);
    harness::write_file(job_dir / "job", job);
    harness::command cmd = filter_command("127.0.2.51", yes);
    cmd.input_file = job_dir / "job";
    harness::process filter(cmd);
    ASSERT_TRUE(harness::wait_until([&] { return blocked_in(filter.pid(), SYS_sendto, -1); }, 10));
    filter.send_signal(SIGHUP);
    EXPECT_TRUE(harness::wait_until([&] { return !catches(filter.pid(), SIGHUP); }, 10));
    const harness::result res = filter.wait(30);
    EXPECT_EQ(res.exit_code, 0) << "signal " << res.signal << "\n" << res.err;
    emu.wait(15);
    const std::string received = harness::read_file(dir / "job-1");
    EXPECT_TRUE(received == job) << received.size() << " bytes arrived";
}

} // namespace
