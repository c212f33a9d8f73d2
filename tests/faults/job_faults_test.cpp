// The job transfer against a print server that is late, breaks the
// connection, or stops reading, and under the spooler's signals; jobs of
// every size around the block boundaries. Each row: the filter's status
// and streams, and exactly the bytes the print server took.
#include "deploy_support.h"
#include "expected_page.h"
#include "harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using harness::job_port;
using harness::random_bytes;
// A lost job's last line: the head, then what the print server did.
constexpr std::string_view job_lost_head =
    "vorfilter: the job did not reach the print server completely: ";
constexpr std::string_view reset_cause = "it reset the connection after taking ";
constexpr std::string_view ended_early_cause =
    "it ended the connection before the job's end, after taking ";
const std::string end_unacknowledged_line =
    std::string(job_lost_head) + "it ended the connection without acknowledging the job's end\n";
// The one lost job without the head: every byte and the filter's end were acknowledged.
constexpr std::string_view reset_after_whole_line =
    "vorfilter: the print server reset the connection after taking the whole job: it may not "
    "have printed it\n";

std::string counted_line(std::string_view cause, unsigned long long taken,
                         unsigned long long sent) {
    return std::string(job_lost_head) + std::string(cause) + std::to_string(taken) + " of the " +
           std::to_string(sent) + " bytes sent so far\n";
}

// What a lost job's line with counts said, when err is exactly that one line with cause: the bytes
// the print server's TCP had taken and the bytes sent.
struct counts_said {
    bool matched = false;
    unsigned long long taken = 0;
    unsigned long long sent = 0;
};

counts_said lost_counts(const std::string &err, std::string_view cause) {
    counts_said said;
    const std::string start = std::string(job_lost_head) + std::string(cause);
    if (err.rfind(start, 0) != 0 ||
        std::sscanf(err.c_str() + start.size(), "%llu of the %llu", &said.taken, &said.sent) != 2)
        return said;
    said.matched = err == counted_line(cause, said.taken, said.sent);
    return said;
}
constexpr std::size_t block = 1024;

// How the filter is started.
enum class run_as {
    installed,         // vorfilter host port: nothing but the job
    test_build,        // vorfilter_test host port: stall reports after 2 s, then every 4
    banner_suppressed, // vorfilter_test host port yes user lpn-1 job, as a spooler starts it
};

harness::command filter_command(run_as how, const std::string &address) {
    harness::command cmd;
    cmd.argv = {how == run_as::installed ? harness::vorfilter_path : harness::vorfilter_test_path,
                address, job_port};
    if (how == run_as::banner_suppressed)
        cmd.argv.insert(cmd.argv.end(), {"yes", "user", "lpn-1", "job"});
    cmd.timeout = 300;
    return cmd;
}

// The filter reading the job from a file, in the background.
struct job_from_file {
    harness::temp_dir work;
    std::unique_ptr<harness::process> filter;
    job_from_file(run_as how, const std::string &address, const std::string &input) {
        harness::write_file(work / "job", input);
        harness::command cmd = filter_command(how, address);
        cmd.input_file = work / "job";
        filter = std::make_unique<harness::process>(cmd);
    }
};

// The filter's command line started by the program starter (its arguments ahead of the
// filter's), the job read from the file work/job, which holds input.
harness::command started_by(std::vector<std::string> starter,
                            const std::vector<std::string> &filter, const harness::temp_dir &work,
                            const std::string &input) {
    harness::write_file(work / "job", input);
    harness::command cmd;
    cmd.argv = std::move(starter);
    cmd.argv.insert(cmd.argv.end(), filter.begin(), filter.end());
    cmd.input_file = work / "job";
    cmd.timeout = 60;
    return cmd;
}

// Waits up to 10 seconds for the end of pid, a child of this process, its status into status;
// kills it by SIGKILL if it lives on. Says whether it ended in that time.
bool ends_in_time(pid_t pid, int &status) {
    const bool ended =
        harness::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return ended;
}

std::string size_line_start(std::size_t size) {
    return "job 1: " + std::to_string(size) + " bytes, ";
}

// The lines of a first failed connection attempt and of the connection that follows.
std::string cannot_connect_then_connected(const std::string &address) {
    return "vorfilter: cannot connect to " + address + ":" + job_port +
           ": Connection refused, trying again every 5 seconds\n" + "vorfilter: connected to " +
           address + ":" + job_port + "\n";
}

constexpr std::string_view resumed_line = "vorfilter: the print server is taking data again\n";

// What a stalled print server made the filter say: the seconds of each
// stall report in order, the bytes its TCP had acknowledged by then, and
// the other lines.
struct stall_said {
    std::vector<int> seconds;
    std::vector<unsigned long long> taken;
    std::string rest;
};

stall_said stall_reports(const std::string &err) {
    const std::string start = "vorfilter: the print server has taken no data for ";
    stall_said said;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        int seconds = 0;
        unsigned long long taken = 0;
        char tail[64] = "";
        if (line.rfind(start, 0) == 0 &&
            std::sscanf(line.c_str() + start.size(), "%d seconds (%llu bytes taken so far%63[)]",
                        &seconds, &taken, tail) == 3 &&
            std::string(tail) == ")") {
            said.seconds.push_back(seconds);
            said.taken.push_back(taken);
        } else {
            said.rest += line + "\n";
        }
    }
    return said;
}

template <typename row_type> std::string row_name(const testing::TestParamInfo<row_type> &info) {
    return std::string(info.param.name);
}

// ---- whole jobs of every size around the block boundaries ----------------

struct size_row {
    const char *name;
    run_as how;
    std::string input;
};

void PrintTo(const size_row &row, std::ostream *os) {
    *os << row.name;
}

std::vector<size_row> size_rows() {
    auto noise = [](std::size_t n) { return random_bytes(n, static_cast<std::uint32_t>(n)); };
    return {
        {"empty", run_as::installed, ""},
        {"one_byte", run_as::installed, noise(1)},
        {"block_less_one", run_as::installed, noise(1023)},
        {"one_block", run_as::installed, noise(1024)},
        {"block_and_one", run_as::installed, noise(1025)},
        {"four_blocks_and_one", run_as::installed, noise(4097)},
        {"postscript_text", run_as::installed, "%!PS-Adobe-3.0\nshowpage\n"},
        {"banner_suppressed_empty", run_as::banner_suppressed, ""},
        {"banner_suppressed_one_byte", run_as::banner_suppressed, "x"},
        {"banner_suppressed_block_less_one", run_as::banner_suppressed, noise(1023)},
        {"banner_suppressed_one_block", run_as::banner_suppressed, noise(1024)},
        {"banner_suppressed_block_and_one", run_as::banner_suppressed, noise(1025)},
        {"banner_suppressed_6_mib_with_nul_and_ff", run_as::banner_suppressed,
         std::string(1500, '\0') + random_bytes(6u << 20, 6) + std::string(1500, '\xff')},
    };
}

class job_sizes : public testing::TestWithParam<size_row> {};

TEST_P(job_sizes, arrive_whole) {
    const size_row &row = GetParam();
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--count", "1"});
    ASSERT_TRUE(emu.ready());
    auto cmd = filter_command(row.how, address);
    cmd.input = row.input;
    auto res = harness::run(cmd);
    auto emu_res = emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
    EXPECT_TRUE(emu.received() == cmd.input)
        << "the print server took " << emu.received().size() << " bytes";
    EXPECT_EQ(emu_res.out.rfind(size_line_start(row.input.size()), 0), 0u) << emu_res.out;
}

INSTANTIATE_TEST_SUITE_P(fault, job_sizes, testing::ValuesIn(size_rows()), row_name<size_row>);

TEST(fault_job, sixty_four_mib_arrive_unchanged) {
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--count", "1"});
    ASSERT_TRUE(emu.ready());
    auto cmd = filter_command(run_as::installed, address);
    cmd.input = random_bytes(64u << 20, 64);
    auto res = harness::run(cmd);
    auto emu_res = emu.wait(60);

    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.err, "");
    // Compared whole, not printed: a difference would fill the log.
    EXPECT_TRUE(emu.received() == cmd.input) << "the job arrived changed";
    EXPECT_EQ(emu_res.out.rfind(size_line_start(64u << 20), 0), 0u) << emu_res.out;
}

// ---- a print server that is not there yet --------------------------------

TEST(fault_job, print_server_not_listening_at_first) {
    const std::string address = harness::test_address();
    const std::string input = random_bytes(3000, 10);
    job_from_file job(run_as::installed, address, input);
    // The first attempt finds nothing on the address (the filter says so);
    // the emulator comes up during the filter's pause, and the next attempt
    // gets through.
    ASSERT_TRUE(harness::wait_until(
        [&] { return job.filter->err_so_far().find("cannot connect") != std::string::npos; }, 30))
        << job.filter->err_so_far();
    ASSERT_TRUE(job.filter->running()) << job.filter->err_so_far();
    harness::print_server emu(address, {"--count", "1"});
    ASSERT_TRUE(emu.ready());
    auto res = job.filter->wait(60);
    emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, cannot_connect_then_connected(address));
    EXPECT_TRUE(emu.received() == input);
}

struct refusing_row {
    const char *name;
    run_as how;
    const char *seconds; // the emulator's --refuse-for
    int attempts;        // connection attempts it refuses, 5 seconds apart
};

void PrintTo(const refusing_row &row, std::ostream *os) {
    *os << row.name;
}

// One report of the refusal, however many attempts it takes; the attempts
// come every 5 seconds, not sooner (a pause of 4 would connect at 4 and 8).
const refusing_row refusing_rows[] = {
    {"for_2_seconds", run_as::installed, "2", 1},
    {"for_6_seconds_to_a_spooler", run_as::banner_suppressed, "6", 2},
};

class refusing_print_server : public testing::TestWithParam<refusing_row> {};

TEST_P(refusing_print_server, gets_the_whole_job_once_it_accepts) {
    const refusing_row &row = GetParam();
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--refuse-for", row.seconds, "--count", "1"});
    ASSERT_TRUE(emu.ready());
    auto cmd = filter_command(row.how, address);
    cmd.input = random_bytes(5000, 11);
    const auto started = std::chrono::steady_clock::now();
    auto res = harness::run(cmd);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    auto emu_res = emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_GE(took.count(), 5.0 * row.attempts) << "the attempts came sooner than every 5 seconds";
    EXPECT_EQ(res.err, cannot_connect_then_connected(address));
    EXPECT_TRUE(emu.received() == cmd.input) << emu.received().size() << " bytes arrived";
    EXPECT_EQ(emu_res.out.rfind(size_line_start(5000), 0), 0u) << emu_res.out;
}

INSTANTIATE_TEST_SUITE_P(fault, refusing_print_server, testing::ValuesIn(refusing_rows),
                         row_name<refusing_row>);

// ---- a print server that breaks the connection ---------------------------

struct reset_row {
    const char *name;
    run_as how;
    std::vector<std::string> fault; // the emulator's fault option
    std::size_t k;                  // bytes the print server takes
    std::size_t after;              // bytes of input that follow the break
    std::size_t ahead = 0;          // bytes beyond the block holding byte k sent before it
    bool input_stays_open = false;  // the spooler keeps writing: no end of input follows
};

void PrintTo(const reset_row &row, std::ostream *os) {
    *os << row.name;
}

// The input up to the block holding byte k (and `ahead` more) goes first;
// once the print server has broken the connection, `after` more bytes
// follow. The first send that fails ends the job: nothing more is sent, so
// no SIGPIPE ever ends the filter, and it says the job is lost: status 1. K
// runs from inside the socket buffers (every send of the first part
// succeeds) to beyond them (a send of the first part fails).
const reset_row reset_rows[] = {
    {"reset_after_0", run_as::installed, {"--reset-after", "0"}, 0, 100},
    {"reset_after_1", run_as::installed, {"--reset-after", "1"}, 1, 1500},
    {"reset_after_1000", run_as::installed, {"--reset-after", "1000"}, 1000, 5000},
    {"reset_after_1024", run_as::installed, {"--reset-after", "1024"}, 1024, 1024},
    // One failing send, then the end of input; and three blocks after it.
    {"reset_after_2048_one_block_after",
     run_as::banner_suppressed,
     {"--reset-after", "2048"},
     2048,
     1024,
     1024},
    {"reset_after_2048_three_blocks_after",
     run_as::banner_suppressed,
     {"--reset-after", "2048"},
     2048,
     3072,
     1024},
    {"reset_after_64k_and_7", run_as::installed, {"--reset-after", "65543"}, 65543, 3000},
    {"reset_after_3m_and_5", run_as::installed, {"--reset-after", "3145733"}, 3145733, 2048},
    {"reset_after_6m", run_as::installed, {"--reset-after", "6291456"}, 6291456, 10000},
    {"close_after_5000", run_as::installed, {"--close-after", "5000"}, 5000, 1000},
    {"close_after_5000_then_two_blocks", run_as::installed, {"--close-after", "5000"}, 5000, 2000},
    {"close_after_100000", run_as::installed, {"--close-after", "100000"}, 100000, 50000},
    // The failed send ends the job at once, the input still open.
    {"reset_after_1000_input_stays_open",
     run_as::installed,
     {"--reset-after", "1000"},
     1000,
     3072,
     0,
     true},
    {"reset_after_2048_input_stays_open_to_a_spooler",
     run_as::banner_suppressed,
     {"--reset-after", "2048"},
     2048,
     1024,
     1024,
     true},
};

class broken_connection : public testing::TestWithParam<reset_row> {};

TEST_P(broken_connection, is_never_taken_for_success) {
    const reset_row &row = GetParam();
    const std::string address = harness::test_address();
    harness::print_server emu(address, row.fault);
    ASSERT_TRUE(emu.ready());
    const std::size_t first = (row.k + block - 1) / block * block + row.ahead;
    const std::string input = random_bytes(first + row.after, static_cast<std::uint32_t>(row.k));

    harness::feeder feed;
    auto cmd = filter_command(row.how, address);
    cmd.input_file = feed.path();
    harness::process filter(cmd);
    ASSERT_TRUE(feed.write(std::string_view(input).substr(0, first)));
    ASSERT_TRUE(emu.reported(1, 60)) << "the print server never broke the connection";
    ASSERT_TRUE(feed.write(std::string_view(input).substr(first)));
    if (!row.input_stays_open)
        feed.close();
    auto res = filter.wait(60);
    auto emu_res = emu.stop();

    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.signal, 0);
    EXPECT_EQ(res.exit_code, 1) << "signal " << res.signal << ", stderr: " << res.err;
    // A close with bytes of the job unread is a reset too. What was sent: every block up to the
    // one holding byte k, and at most `ahead` more.
    const counts_said said = lost_counts(res.err, reset_cause);
    EXPECT_TRUE(said.matched) << harness::escaped(res.err);
    EXPECT_LE(said.taken, said.sent);
    EXPECT_GE(said.sent, first - row.ahead);
    EXPECT_LE(said.sent, first);
    EXPECT_EQ(res.out, "");
    EXPECT_TRUE(emu.received() == input.substr(0, row.k))
        << "the print server took " << emu.received().size() << " bytes, not " << row.k;
    EXPECT_EQ(emu_res.out.rfind(size_line_start(row.k), 0), 0u) << emu_res.out;
}

INSTANTIATE_TEST_SUITE_P(fault, broken_connection, testing::ValuesIn(reset_rows),
                         row_name<reset_row>);

struct whole_job_reset_row {
    const char *name;
    run_as how;
    std::size_t k;                    // the emulator breaks the connection after k bytes
    std::size_t size;                 // of the job, standard input being a pipe written at once
    int pause_before_shutdown_ms = 0; // the test build's pause, for the reset to fall into
    const char *fault = "--reset-after";
    bool banner = false; // the job goes with a banner page, and k counts its bytes too
};

void PrintTo(const whole_job_reset_row &row, std::ostream *os) {
    *os << row.name;
}

// A job small enough for the socket buffers: every send succeeds before the
// print server resets the connection with part of the job unread, and only
// the wait for the print server's own close at the end tells the loss. A
// large job: a send fails.
// A reset that comes after the last send and before the shutdown (which
// then fails) is a lost job too.
// A print server that closes the connection after k bytes, in the banner
// page, in the first block, mid-job or before the last byte, with the rest
// of the job taken by its TCP and unread: its system answers with a reset,
// however much of the job its TCP had acknowledged.
const whole_job_reset_row whole_job_reset_rows[] = {
    {"after_every_send_succeeded", run_as::installed, 5000, 8000},
    {"within_16_mib", run_as::banner_suppressed, 100000, 16u << 20},
    {"before_the_shutdown", run_as::test_build, 5000, 8000, 500},
    {"before_the_shutdown_of_an_exact_job", run_as::banner_suppressed, 8000, 8000, 500},
    {"close_in_the_banner_page", run_as::test_build, 40, 3000, 0, "--close-after", true},
    {"close_in_the_first_block", run_as::installed, 100, 8000, 0, "--close-after"},
    {"close_mid_job", run_as::installed, 5000, 8000, 0, "--close-after"},
    {"close_before_the_last_byte", run_as::installed, 7999, 8000, 0, "--close-after"},
    {"close_within_16_mib", run_as::banner_suppressed, 100000, 16u << 20, 0, "--close-after"},
    {"close_before_the_shutdown", run_as::test_build, 5000, 8000, 500, "--close-after"},
};

class reset_during_a_whole_job : public testing::TestWithParam<whole_job_reset_row> {};

TEST_P(reset_during_a_whole_job, is_a_lost_job) {
    const whole_job_reset_row &row = GetParam();
    const std::string address = harness::test_address();
    harness::print_server emu(address, {row.fault, std::to_string(row.k)});
    ASSERT_TRUE(emu.ready());
    auto cmd = filter_command(row.how, address);
    cmd.input = random_bytes(row.size, static_cast<std::uint32_t>(row.k));
    std::string sent = cmd.input;
    harness::temp_dir bin;
    const std::string request = std::string("faultwj-") + std::to_string(row.k);
    const std::string record = std::string(harness::test_printers_dir) + "/faultwj";
    if (row.banner) {
        harness::write_file(bin / "banner", "#!/bin/sh\nprintf 'big\\n'\n");
        chmod((bin / "banner").c_str(), 0755);
        cmd.path_prefix = bin.path();
        cmd.argv.insert(cmd.argv.end(), {"no", "ann", request, "report.txt"});
        const std::string page = expected::page("ann", request, {"report.txt"}, false, "big\r\n");
        ASSERT_LT(row.k, page.find(expected::masked_date)) << "k is not before the page's date";
        sent = page + cmd.input;
    }
    if (row.pause_before_shutdown_ms > 0)
        cmd.env_extra = {"VORFILTER_TEST_PAUSE_BEFORE_SHUTDOWN_MS=" +
                         std::to_string(row.pause_before_shutdown_ms)};
    auto res = harness::run(cmd);
    auto emu_res = emu.stop();
    unlink(record.c_str());

    EXPECT_EQ(res.exit_code, 1) << harness::describe(cmd, res);
    // The print server read k bytes: it took at least those and reset the connection (a close
    // with bytes unread is a reset). A print server slow to read k may reset only once its TCP
    // has acknowledged the whole job and the filter's end: that reads as the reset after the
    // whole job, the job lost all the same.
    const counts_said said = lost_counts(res.err, reset_cause);
    EXPECT_TRUE(said.matched || res.err == reset_after_whole_line) << harness::escaped(res.err);
    if (said.matched) {
        EXPECT_LE(said.taken, said.sent);
        EXPECT_GE(said.sent, row.k);
        EXPECT_LE(said.sent, sent.size());
    }
    EXPECT_TRUE(emu.received() == sent.substr(0, row.k))
        << "the print server took " << emu.received().size() << " bytes";
    EXPECT_EQ(emu_res.out.rfind(size_line_start(row.k), 0), 0u) << emu_res.out;
}

INSTANTIATE_TEST_SUITE_P(fault, reset_during_a_whole_job, testing::ValuesIn(whole_job_reset_rows),
                         row_name<whole_job_reset_row>);

// A request that did not reach the print server keeps its banner: after a
// reset, or when the spooler cancels the job (SIGTERM) while the filter
// waits for the print server or for input, the last-request file holds what
// it held before (nothing is recorded before the job has arrived), and the
// spooler's next attempt of the same request arrives with its banner page.
enum class lost_by {
    reset,             // the print server resets the connection at once
    sigterm_in_stall,  // SIGTERM once the stall is reported
    sigterm_in_a_read, // SIGTERM while the filter waits for more input
};

struct lost_request_row {
    const char *name;
    const char *printer; // each row a last-request file of its own
    lost_by how;
    std::vector<std::string> fault; // the emulator's options for the first attempt
    std::size_t size;               // of the job
};

void PrintTo(const lost_request_row &row, std::ostream *os) {
    *os << row.name;
}

const lost_request_row lost_request_rows[] = {
    {"after_a_reset", "faultrs", lost_by::reset, {"--reset-after", "0"}, 18},
    // More than the print server's receive buffer takes: the stall is reported. The print
    // server reads again after the cancel.
    {"cancelled_while_the_print_server_stalls",
     "faultst",
     lost_by::sigterm_in_stall,
     {"--stall-after", "0", "--stall-for", "4", "--receive-buffer", "16384"},
     256u << 10},
    {"cancelled_while_input_is_awaited", "faultrd", lost_by::sigterm_in_a_read, {}, 1500},
};

class lost_request : public testing::TestWithParam<lost_request_row> {};

TEST_P(lost_request, gets_its_banner_when_sent_again) {
    const lost_request_row &row = GetParam();
    const std::string address = harness::test_address();
    const std::string file = std::string(harness::test_printers_dir) + "/" + row.printer;
    const std::string before = std::string(row.printer) + "-1";
    const std::string request = std::string(row.printer) + "-2";
    mkdir(harness::test_printers_dir, 0755);
    harness::write_file(file, before);
    harness::temp_dir bin;
    harness::write_file(bin / "banner", "#!/bin/sh\nprintf 'big\\n'\n");
    chmod((bin / "banner").c_str(), 0755);
    std::string job;
    while (job.size() < row.size)
        job += "A plain text job.\n";
    job.resize(row.size);
    auto cmd = filter_command(run_as::test_build, address);
    cmd.argv.insert(cmd.argv.end(), {"no", "ann", request, "report.txt"});
    cmd.path_prefix = bin.path();
    {
        harness::print_server emu(address, row.fault);
        ASSERT_TRUE(emu.ready());
        harness::feeder feed;
        harness::command first = cmd;
        first.input_file = feed.path();
        harness::process filter(first);
        // The first block and more; the rest of the input stays open while input is awaited.
        const std::size_t part = row.how == lost_by::sigterm_in_a_read ? block + 100 : job.size();
        ASSERT_TRUE(feed.write(std::string_view(job).substr(0, part)));
        if (row.how != lost_by::sigterm_in_a_read)
            feed.close();
        if (row.how == lost_by::sigterm_in_stall) {
            ASSERT_TRUE(harness::wait_until(
                [&] { return !stall_reports(filter.err_so_far()).seconds.empty(); }, 30))
                << filter.err_so_far();
        } else if (row.how == lost_by::sigterm_in_a_read) {
            ASSERT_TRUE(harness::wait_until(
                [&] {
                    return emu.received().size() >= block &&
                           harness::waits_in_poll(filter.pid(), 0, POLLIN);
                },
                30));
            EXPECT_EQ(harness::read_file(file), before) << "recorded before the job arrived";
        }
        if (row.how != lost_by::reset)
            filter.send_signal(SIGTERM);
        auto res = filter.wait(30);
        if (row.how == lost_by::sigterm_in_stall) {
            // A cancel resets the connection: what the filter's system still held is dropped,
            // so the print server, reading again, gets no more than its TCP had taken when the
            // stall was reported, never the rest as if the job had ended there.
            ASSERT_TRUE(emu.reported(1, 15)) << emu.out_so_far();
            const stall_said said = stall_reports(res.err);
            ASSERT_FALSE(said.taken.empty()) << res.err;
            EXPECT_LE(emu.received().size(), said.taken.back());
        }
        emu.stop();
        if (row.how == lost_by::reset) {
            EXPECT_EQ(res.exit_code, 1) << "signal " << res.signal << ", stderr: " << res.err;
            const counts_said said = lost_counts(res.err, reset_cause);
            EXPECT_TRUE(said.matched) << harness::escaped(res.err);
            EXPECT_LE(said.taken, said.sent);
        } else {
            EXPECT_EQ(res.signal, SIGTERM) << "exit " << res.exit_code << ", stderr: " << res.err;
            EXPECT_EQ(stall_reports(res.err).rest, "");
        }
        EXPECT_EQ(harness::read_file(file), before);
    }
    harness::print_server emu(address, {"--count", "1"});
    ASSERT_TRUE(emu.ready());
    cmd.input = job;
    auto res = harness::run(cmd);
    emu.wait(30);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(
        harness::escaped(expected::mask_date(emu.received()).bytes),
        harness::escaped(expected::page("ann", request, {"report.txt"}, false, "big\r\n") + job));
    EXPECT_EQ(harness::read_file(file), request);
    unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(fault, lost_request, testing::ValuesIn(lost_request_rows),
                         row_name<lost_request_row>);

// ---- a run ended at any moment ---------------------------------------------

// A request is recorded as having had its banner page only once its job has arrived, the last
// of its copies and files included: a run ended before, at any moment and however it ends
// (killed by SIGKILL as a stopping scheduler kills its backends, or as an administrator kills a
// filter; cancelled by SIGTERM to its process group; failed), leaves the earlier request's
// record as it was and nothing beside it, and the run again of the request arrives with its
// banner page, once for all of its copies. The same rows run against vorfilter alone, vorfilter
// under the interface program and the backend, so that the three behave alike.
enum class runner { vorfilter, interface, backend };
enum class phase {
    connecting,     // the print server refuses the connection
    banner_command, // the banner command runs
    page,           // the print server stalls inside the banner page
    job,            // the print server stalls inside the job
    end,            // the print server has taken the whole copy and holds its close
    reset,          // the print server resets the connection: the run fails by itself
};
enum class end_by {
    sigkill, // SIGKILL to vorfilter (under the interface program too) or to the backend alone
    cancel,  // SIGTERM to the process group, as a spooler cancels
    itself,  // the run's own failure (phase::reset)
};

struct ended_row {
    const char *name;
    const char *printer; // each row a last-request file of its own
    runner via;
    int copies;
    int ended_copy; // the copy during which the run ends
    phase when;
    end_by how;
    // The backend's job files, one run each, named as cupsd names its spool files (d00002-001,
    // d00002-002): those before the last arrive, the last is ended.
    int files = 1;
};

void PrintTo(const ended_row &row, std::ostream *os) {
    *os << row.name;
}

constexpr runner filter_alone = runner::vorfilter;
constexpr runner under_interface = runner::interface;
constexpr runner backend_run = runner::backend;

const ended_row ended_rows[] = {
    {"vorfilter_killed_connecting", "fkfc", filter_alone, 1, 1, phase::connecting, end_by::sigkill},
    {"vorfilter_killed_in_the_banner_command", "fkfb", filter_alone, 1, 1, phase::banner_command,
     end_by::sigkill},
    {"vorfilter_killed_in_the_page", "fkfp", filter_alone, 1, 1, phase::page, end_by::sigkill},
    {"vorfilter_killed_in_the_job", "fkfj", filter_alone, 1, 1, phase::job, end_by::sigkill},
    {"vorfilter_killed_waiting_at_the_end", "fkfe", filter_alone, 1, 1, phase::end,
     end_by::sigkill},
    {"vorfilter_cancelled_in_the_job", "fkfx", filter_alone, 1, 1, phase::job, end_by::cancel},
    {"interface_killed_connecting", "fkic", under_interface, 1, 1, phase::connecting,
     end_by::sigkill},
    {"interface_killed_in_the_banner_command", "fkib", under_interface, 2, 1, phase::banner_command,
     end_by::sigkill},
    {"interface_killed_in_the_page", "fkip", under_interface, 1, 1, phase::page, end_by::sigkill},
    {"interface_killed_in_the_job", "fkij", under_interface, 1, 1, phase::job, end_by::sigkill},
    {"interface_killed_waiting_at_the_end", "fkie", under_interface, 1, 1, phase::end,
     end_by::sigkill},
    {"interface_killed_connecting_copy_2", "fki2c", under_interface, 2, 2, phase::connecting,
     end_by::sigkill},
    {"interface_killed_in_the_job_of_copy_2", "fki2j", under_interface, 2, 2, phase::job,
     end_by::sigkill},
    {"interface_killed_waiting_at_the_end_of_copy_2", "fki2e", under_interface, 2, 2, phase::end,
     end_by::sigkill},
    {"interface_cancelled_in_the_job_of_copy_2", "fki2x", under_interface, 2, 2, phase::job,
     end_by::cancel},
    {"interface_copy_2_reset", "fki2r", under_interface, 2, 2, phase::reset, end_by::itself},
    {"backend_killed_connecting", "fkbc", backend_run, 1, 1, phase::connecting, end_by::sigkill},
    {"backend_killed_in_the_banner_command", "fkbb", backend_run, 2, 1, phase::banner_command,
     end_by::sigkill},
    {"backend_killed_in_the_page", "fkbp", backend_run, 1, 1, phase::page, end_by::sigkill},
    {"backend_killed_in_the_job", "fkbj", backend_run, 1, 1, phase::job, end_by::sigkill},
    {"backend_killed_waiting_at_the_end", "fkbe", backend_run, 1, 1, phase::end, end_by::sigkill},
    {"backend_killed_connecting_copy_2", "fkb2c", backend_run, 2, 2, phase::connecting,
     end_by::sigkill},
    {"backend_killed_in_the_job_of_copy_2", "fkb2j", backend_run, 2, 2, phase::job,
     end_by::sigkill},
    {"backend_killed_waiting_at_the_end_of_copy_2", "fkb2e", backend_run, 2, 2, phase::end,
     end_by::sigkill},
    {"backend_cancelled_in_the_job_of_copy_2", "fkb2x", backend_run, 2, 2, phase::job,
     end_by::cancel},
    {"backend_copy_2_reset", "fkb2r", backend_run, 2, 2, phase::reset, end_by::itself},
    {"backend_killed_connecting_file_2", "fkbfc", backend_run, 1, 1, phase::connecting,
     end_by::sigkill, 2},
    {"backend_killed_in_the_job_of_file_2", "fkbfj", backend_run, 1, 1, phase::job, end_by::sigkill,
     2},
    {"backend_killed_waiting_at_the_end_of_file_2", "fkbfe", backend_run, 1, 1, phase::end,
     end_by::sigkill, 2},
    {"backend_cancelled_in_the_job_of_file_2", "fkbfx", backend_run, 1, 1, phase::job,
     end_by::cancel, 2},
};

// A copy of the interface program for the print server at address, in dir.
std::string interface_for(const harness::temp_dir &dir, const std::string &address) {
    std::string script = harness::read_file(deploy::interface_path);
    for (const auto &[line, value] :
         {std::pair<std::string, std::string>{"\nhost=printserver\n", "\nhost=" + address + "\n"},
          {"\nport=9100\n", std::string("\nport=") + job_port + "\n"}}) {
        const std::size_t at = script.find(line);
        if (at == std::string::npos)
            throw std::runtime_error("no line " + line + " in the interface program");
        script.replace(at, line.size(), value);
    }
    const std::string path = dir / "vorprint-interface";
    harness::write_file(path, script);
    chmod(path.c_str(), 0755);
    return path;
}

// The id of parent's child whose command is comm, or -1.
pid_t child_named(pid_t parent, const std::string &comm) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                           "/children");
    pid_t child;
    while (children >> child) {
        std::string name = harness::read_file("/proc/" + std::to_string(child) + "/comm");
        if (name == comm + "\n")
            return child;
    }
    return -1;
}

// The files beside printer's last-request file in dir (".PRINTER.PID.MARK"), one a line.
std::string files_beside(const std::string &dir, const std::string &printer) {
    std::string found;
    if (DIR *d = opendir(dir.c_str())) {
        const std::string start = "." + printer + ".";
        while (const dirent *e = readdir(d)) {
            if (std::string_view(e->d_name).starts_with(start))
                found += std::string(e->d_name) + "\n";
        }
        closedir(d);
    }
    return found;
}

class ended_run : public testing::TestWithParam<ended_row> {};

TEST_P(ended_run, leaves_the_run_again_its_banner) {
    const ended_row &row = GetParam();
    if (row.via == runner::backend && std::string_view(deploy::backend_path).empty())
        GTEST_SKIP() << "the backend is built only with libcups";
    const std::string address = harness::test_address();
    const std::string dir = harness::test_printers_dir;
    const std::string printer = row.printer;
    const std::string file = dir + "/" + printer;
    const std::string before = printer + "-1";
    const std::string request = printer + "-2";
    mkdir(dir.c_str(), 0755);
    harness::write_file(file, before);
    for (std::string left = files_beside(dir, printer); !left.empty();
         left.erase(0, left.find('\n') + 1))
        unlink((dir + "/" + left.substr(0, left.find('\n'))).c_str());
    harness::temp_dir work;
    // The banner commands: the attempt's, which holds the run where the row ends it, and the run
    // again's.
    harness::temp_dir slow_bin;
    harness::temp_dir bin;
    harness::write_file(bin / "banner", "#!/bin/sh\nprintf 'big\\n'\n");
    const std::string ran = slow_bin / "banner.ran";
    harness::write_file(slow_bin / "banner", row.when == phase::banner_command
                                                 ? "#!/bin/sh\n: > \"$0.ran\"\nexec sleep 60\n"
                                             : row.when == phase::page
                                                 ? "#!/bin/sh\nyes big | head -n 20000\n"
                                                 : "#!/bin/sh\nprintf 'big\\n'\n");
    chmod((bin / "banner").c_str(), 0755);
    chmod((slow_bin / "banner").c_str(), 0755);
    std::string job;
    while (job.size() < (256u << 10))
        job += "A plain text job.\n";
    // The job's files: one for vorfilter and the interface program, one a file for the backend,
    // named as cupsd names them.
    std::vector<std::string> paths;
    for (int f = 1; f <= row.files; ++f) {
        paths.push_back(row.via == runner::backend ? work / ("d00002-00" + std::to_string(f))
                                                   : work / "report.txt");
        harness::write_file(paths.back(), job);
    }
    const std::string copies = std::to_string(row.copies);
    std::vector<std::string> jobs;
    auto command_for = [&](const std::string &path, const harness::temp_dir &banner_dir) {
        harness::command cmd;
        switch (row.via) {
        case runner::vorfilter:
            cmd.argv = {harness::vorfilter_test_path,
                        address,
                        job_port,
                        "no",
                        "ann",
                        request,
                        "report.txt"};
            cmd.input_file = path;
            jobs = {"report.txt"};
            break;
        case runner::interface:
            cmd.argv = {
                interface_for(work, address), request, "ann", "the title", copies, "", path};
            jobs = {path};
            break;
        case runner::backend:
            cmd.argv = {deploy::backend_path, "2", "ann", "report", copies, "", path};
            cmd.env_extra = {"DEVICE_URI=vorprint://" + address + ":" + job_port,
                             "PRINTER=" + printer};
            jobs = {"report"};
            break;
        }
        cmd.path_prefix = banner_dir.path();
        cmd.timeout = 120;
        return cmd;
    };
    // command_for names the job as the banner page shows it.
    command_for(paths[0], bin);
    const std::string first_copy = expected::page("ann", request, jobs, false, "big\r\n") + job;

    // The attempt: the files before the last arrive whole, then the last is ended.
    for (int f = 0; f + 1 < row.files; ++f) {
        harness::print_server emu(address, {"--count", copies});
        ASSERT_TRUE(emu.ready());
        harness::command cmd = command_for(paths[f], bin);
        const harness::result res = harness::run(cmd);
        ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
        emu.wait(30);
        ASSERT_EQ(harness::escaped(expected::mask_date(emu.received()).bytes),
                  harness::escaped(first_copy));
        ASSERT_EQ(harness::read_file(file), request) << "the first file was not recorded";
    }
    const bool later_file = row.files > 1;
    {
        std::unique_ptr<harness::print_server> earlier;
        if (row.ended_copy > 1) {
            earlier = std::make_unique<harness::print_server>(
                address, std::vector<std::string>{"--count", "1"});
            ASSERT_TRUE(earlier->ready());
        }
        harness::process run(command_for(paths.back(), slow_bin));
        if (earlier) {
            ASSERT_TRUE(earlier->reported(1, 60)) << run.err_so_far();
            earlier->wait(30);
            EXPECT_EQ(harness::escaped(expected::mask_date(earlier->received()).bytes),
                      harness::escaped(first_copy));
            EXPECT_EQ(harness::read_file(file), before) << "recorded before the last copy";
        }
        // What the ended copy would have been, whole: the page only ahead of the first copy of
        // the first file.
        const std::string whole = row.ended_copy == 1 && !later_file ? first_copy : job;
        std::vector<std::string> fault;
        switch (row.when) {
        case phase::connecting:
            break;
        case phase::banner_command:
            fault = {"--count", "1"};
            break;
        case phase::page:
            fault = {"--stall-after", "2000"};
            break;
        case phase::job:
            fault = {"--stall-after", "30000"};
            break;
        case phase::end:
            fault = {"--faults", "1", "--fault-kinds", "hold-open", "--fault-wait", "100"};
            break;
        case phase::reset:
            fault = {"--reset-after", "100", "--count", "1"};
            break;
        }
        std::unique_ptr<harness::print_server> emu;
        if (row.when != phase::connecting) {
            emu = std::make_unique<harness::print_server>(address, fault);
            ASSERT_TRUE(emu->ready());
        }
        const std::string stall = "has taken no data for ";
        switch (row.when) {
        case phase::connecting:
            ASSERT_TRUE(harness::wait_until(
                [&] { return run.err_so_far().find("cannot connect") != std::string::npos; }, 30))
                << run.err_so_far();
            break;
        case phase::banner_command:
            ASSERT_TRUE(harness::wait_until([&] { return harness::file_exists(ran); }, 30))
                << run.err_so_far();
            break;
        case phase::page:
        case phase::job:
            ASSERT_TRUE(harness::wait_until(
                [&] { return run.err_so_far().find(stall) != std::string::npos; }, 30))
                << run.err_so_far();
            break;
        case phase::end:
            ASSERT_TRUE(
                harness::wait_until([&] { return emu->received().size() >= whole.size(); }, 60))
                << run.err_so_far();
            break;
        case phase::reset:
            break;
        }
        switch (row.how) {
        case end_by::sigkill: {
            // The backend alone, as cupsd kills it; vorfilter, under the interface program too.
            pid_t victim = run.pid();
            if (row.via == runner::interface) {
                ASSERT_TRUE(harness::wait_until(
                    [&] { return (victim = child_named(run.pid(), "vorfilter_test")) > 0; }, 10));
            }
            kill(victim, SIGKILL);
            break;
        }
        case end_by::cancel:
            kill(-run.pid(), SIGTERM);
            break;
        case end_by::itself:
            break;
        }
        const harness::result res = run.wait(60);
        switch (row.how) {
        case end_by::sigkill:
            if (row.via == runner::interface)
                EXPECT_EQ(res.exit_code, 1) << res.err;
            else
                EXPECT_EQ(res.signal, SIGKILL) << res.err;
            break;
        case end_by::cancel:
            EXPECT_EQ(res.signal, SIGTERM) << "exit " << res.exit_code << "\n" << res.err;
            break;
        case end_by::itself:
            EXPECT_EQ(res.exit_code, 1) << res.err;
            break;
        }
        if (emu && row.when != phase::reset && row.when != phase::banner_command) {
            EXPECT_LE(emu->received().size(), whole.size());
        }
        EXPECT_EQ(harness::read_file(file), later_file ? request : before)
            << "the ended attempt changed the record";
        EXPECT_EQ(files_beside(dir, printer), "");
    }

    // The run again: every file, every copy, the page once, ahead of the first.
    for (int f = 0; f < row.files; ++f) {
        SCOPED_TRACE("file " + std::to_string(f + 1));
        harness::print_server emu(address, {"--count", copies});
        ASSERT_TRUE(emu.ready());
        harness::command cmd = command_for(paths[f], bin);
        const harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
        emu.wait(30);
        for (int c = 1; c <= row.copies; ++c) {
            SCOPED_TRACE("copy " + std::to_string(c));
            EXPECT_EQ(harness::escaped(expected::mask_date(emu.received(c)).bytes),
                      harness::escaped(f == 0 && c == 1 ? first_copy : job));
        }
        EXPECT_EQ(harness::read_file(file), request);
    }
    EXPECT_EQ(files_beside(dir, printer), "");
    unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(fault, ended_run, testing::ValuesIn(ended_rows), row_name<ended_row>);

// A signal while the last-request file is replaced (the test build pauses there, after the file
// beside it is written and before it takes the record's place) never leaves the file beside:
// a cancel (SIGTERM to the process group), and a second one soon after, take effect once the
// record is in place. Only SIGKILL leaves it; it is never read as a record, a run while its
// writer lives leaves it alone, and the next record once its writer has gone removes it.
struct replacement_row {
    const char *name;
    const char *printer;
    runner via;
    int sigterms; // SIGTERMs to the process group, 100 ms apart; 0: SIGKILL to the writer
};

void PrintTo(const replacement_row &row, std::ostream *os) {
    *os << row.name;
}

const replacement_row replacement_rows[] = {
    {"vorfilter_cancelled", "fkrf1", filter_alone, 1},
    {"vorfilter_cancelled_twice", "fkrf2", filter_alone, 2},
    {"vorfilter_killed", "fkrf0", filter_alone, 0},
    {"interface_cancelled_twice", "fkri2", under_interface, 2},
    {"backend_cancelled", "fkrb1", backend_run, 1},
    {"backend_cancelled_twice", "fkrb2", backend_run, 2},
    {"backend_killed", "fkrb0", backend_run, 0},
};

class signal_in_the_record : public testing::TestWithParam<replacement_row> {};

TEST_P(signal_in_the_record, leaves_no_file_beside) {
    const replacement_row &row = GetParam();
    if (row.via == runner::backend && std::string_view(deploy::backend_path).empty())
        GTEST_SKIP() << "the backend is built only with libcups";
    const std::string address = harness::test_address();
    const std::string dir = harness::test_printers_dir;
    const std::string printer = row.printer;
    const std::string file = dir + "/" + printer;
    mkdir(dir.c_str(), 0755);
    harness::write_file(file, printer + "-1");
    harness::temp_dir work;
    harness::temp_dir bin;
    harness::write_file(bin / "banner", "#!/bin/sh\nprintf 'big\\n'\n");
    chmod((bin / "banner").c_str(), 0755);
    harness::write_file(work / "d00002-001", "A small job.\n");
    auto command_for = [&](const std::string &request, int pause_ms) {
        harness::command cmd;
        switch (row.via) {
        case runner::vorfilter:
            cmd.argv = {harness::vorfilter_test_path,
                        address,
                        job_port,
                        "no",
                        "ann",
                        request,
                        "report.txt"};
            cmd.input_file = work / "d00002-001";
            break;
        case runner::interface:
            cmd.argv = {interface_for(work, address), request, "ann", "t", "1", "",
                        work / "d00002-001"};
            break;
        case runner::backend:
            cmd.argv = {
                deploy::backend_path, request.substr(request.find('-') + 1), "ann", "t", "1", "",
                work / "d00002-001"};
            cmd.env_extra = {"DEVICE_URI=vorprint://" + address + ":" + job_port,
                             "PRINTER=" + printer};
            break;
        }
        cmd.env_extra.push_back("VORFILTER_TEST_PAUSE_IN_RECORD_MS=" + std::to_string(pause_ms));
        cmd.path_prefix = bin.path();
        return cmd;
    };
    harness::print_server emu(address);
    ASSERT_TRUE(emu.ready());
    const std::string request = printer + "-2";
    harness::process writer(command_for(request, 3000));
    ASSERT_TRUE(harness::wait_until([&] { return !files_beside(dir, printer).empty(); }, 30))
        << writer.err_so_far();
    const std::string beside = files_beside(dir, printer);
    // A run of another request while the writer lives: the file beside stays.
    const std::string other = printer + "-3";
    harness::command meanwhile = command_for(other, 0);
    const harness::result during = harness::run(meanwhile);
    EXPECT_EQ(during.exit_code, 0) << harness::describe(meanwhile, during);
    EXPECT_EQ(harness::read_file(file), other);
    EXPECT_EQ(files_beside(dir, printer), beside) << "removed while its writer lives";
    if (row.sigterms == 0) {
        // The writer itself: the backend, or vorfilter.
        const pid_t victim =
            row.via == runner::interface ? child_named(writer.pid(), "vorfilter_test")
                                         : writer.pid();
        kill(victim, SIGKILL);
    }
    for (int i = 0; i < row.sigterms; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(-writer.pid(), SIGTERM);
    }
    const harness::result res = writer.wait(30);
    if (row.sigterms == 0) {
        EXPECT_EQ(res.signal, SIGKILL);
        // Left, and never taken for the record.
        EXPECT_EQ(files_beside(dir, printer), beside);
        EXPECT_EQ(harness::read_file(file), other);
        // The next record removes it.
        harness::command next = command_for(printer + "-4", 0);
        const harness::result after = harness::run(next);
        EXPECT_EQ(after.exit_code, 0) << harness::describe(next, after);
        EXPECT_EQ(harness::read_file(file), printer + "-4");
    } else {
        // The replacement was finished before the cancel took effect (the interface program's
        // vorfilter --record-only outlives the program's end by that much).
        EXPECT_TRUE(harness::wait_until([&] { return harness::read_file(file) == request; }, 10))
            << harness::read_file(file) << "\n"
            << res.err;
    }
    EXPECT_EQ(files_beside(dir, printer), "");
    emu.stop();
    unlink(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(fault, signal_in_the_record, testing::ValuesIn(replacement_rows),
                         row_name<replacement_row>);

// The scheduler's cancel (SIGTERM to the backend's process group) at 50 moments spread over a
// job's run, with an earlier request's record in place: no cancel leaves a file beside the
// record, and the record holds the earlier request or, for a cancel that came after the job
// had arrived, this one.
TEST(fault_job, fifty_cancels_leave_no_file_beside_the_record) {
    if (std::string_view(deploy::backend_path).empty())
        GTEST_SKIP() << "the backend is built only with libcups";
    const std::string address = harness::test_address();
    const std::string dir = harness::test_printers_dir;
    const std::string printer = "fkcancel";
    const std::string file = dir + "/" + printer;
    mkdir(dir.c_str(), 0755);
    harness::temp_dir work;
    harness::temp_dir bin;
    harness::write_file(bin / "banner", "#!/bin/sh\nprintf 'big\\n'\n");
    chmod((bin / "banner").c_str(), 0755);
    harness::write_file(work / "d00007-001", "A small job.\n");
    harness::print_server emu(address);
    ASSERT_TRUE(emu.ready());
    harness::command cmd;
    cmd.argv = {deploy::backend_path, "7", "ann", "t", "1", "", work / "d00007-001"};
    cmd.env_extra = {"DEVICE_URI=vorprint://" + address + ":" + job_port, "PRINTER=" + printer};
    cmd.path_prefix = bin.path();
    // How long a whole run takes here.
    harness::write_file(file, printer + "-1");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(harness::run(cmd).exit_code, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    int cancelled = 0;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        harness::write_file(file, printer + "-1");
        harness::process run(cmd);
        std::this_thread::sleep_for(whole * i / 50);
        kill(-run.pid(), SIGTERM);
        const harness::result res = run.wait(30);
        cancelled += res.signal == SIGTERM;
        const std::string stored = harness::read_file(file);
        EXPECT_TRUE(stored == printer + "-1" || (stored == printer + "-7" && res.exit_code == 0))
            << stored << ", exit " << res.exit_code << ", signal " << res.signal;
        EXPECT_EQ(files_beside(dir, printer), "");
    }
    EXPECT_GT(cancelled, 0);
    emu.stop();
    unlink(file.c_str());
}

// ---- a print server that stops reading -----------------------------------

// The test build reports a stall after 2 seconds without progress, then every 4.

struct stall_row {
    const char *name;
    run_as how;
    const char *stall_for; // seconds, the emulator's --stall-for after 64 KiB
    std::size_t size;      // more than the socket buffers hold, so that a send blocks
    std::vector<int> seconds;
};

void PrintTo(const stall_row &row, std::ostream *os) {
    *os << row.name;
}

// A stall of 5 s gets the report due after 2 s, the next only after 6; one
// of 8 s gets both.
const stall_row stall_rows[] = {
    {"resuming_after_5_seconds", run_as::test_build, "5", 16u << 20, {2}},
    {"resuming_after_8_seconds", run_as::banner_suppressed, "8", 12u << 20, {2, 6}},
};

class stalled_print_server : public testing::TestWithParam<stall_row> {};

TEST_P(stalled_print_server, is_reported_and_gets_the_whole_job) {
    const stall_row &row = GetParam();
    const std::string address = harness::test_address();
    harness::print_server emu(
        address, {"--stall-after", "65536", "--stall-for", row.stall_for, "--count", "1"});
    ASSERT_TRUE(emu.ready());
    auto cmd = filter_command(row.how, address);
    cmd.input = random_bytes(row.size, 40);
    auto res = harness::run(cmd);
    emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    const stall_said said = stall_reports(res.err);
    EXPECT_EQ(said.seconds, row.seconds) << harness::escaped(res.err);
    for (unsigned long long taken : said.taken) {
        EXPECT_GE(taken, 65536u);
        EXPECT_LT(taken, row.size);
    }
    EXPECT_EQ(said.rest, resumed_line);
    EXPECT_TRUE(emu.received() == cmd.input) << emu.received().size() << " bytes arrived";
}

INSTANTIATE_TEST_SUITE_P(fault, stalled_print_server, testing::ValuesIn(stall_rows),
                         row_name<stall_row>);

// A job that fits the filter's socket buffers but never reaches a print
// server that reads nothing: every send succeeds, yet the filter waits for
// the print server's acknowledgements and reports the stall; the spooler
// ends it.
TEST(fault_job, small_receive_buffer_never_read_is_reported_and_never_taken_for_success) {
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--stall-after", "0", "--receive-buffer", "16384"});
    ASSERT_TRUE(emu.ready());
    job_from_file job(run_as::test_build, address, random_bytes(1u << 20, 41));
    harness::process &filter = *job.filter;
    ASSERT_TRUE(
        harness::wait_until([&] { return !filter.err_so_far().empty() || !filter.running(); }, 30));
    const bool running = filter.running();
    filter.send_signal(SIGTERM);
    auto res = filter.wait(30);
    auto emu_res = emu.stop();

    EXPECT_TRUE(running) << "the filter ended by itself, status " << res.exit_code;
    EXPECT_EQ(res.signal, SIGTERM) << "exit " << res.exit_code;
    EXPECT_EQ(res.out, "");
    const stall_said said = stall_reports(res.err);
    EXPECT_EQ(said.seconds, std::vector<int>{2}) << harness::escaped(res.err);
    // It counts what the print server's TCP took into its receive buffer (the
    // system doubles the size asked for), not what was handed to the socket.
    ASSERT_EQ(said.taken.size(), 1u) << harness::escaped(res.err);
    EXPECT_GT(said.taken[0], 0u);
    EXPECT_LE(said.taken[0], 2u * 16384);
    EXPECT_EQ(said.rest, "");
    EXPECT_EQ(emu.received().size(), 0u);
    EXPECT_EQ(emu_res.out, "job 1: 0 bytes, unrecognised, no banner\n");
}

// A print server that stops reading for longer than the old wait for its
// close and the close's linger together (10 s + 10 s), then reads the
// rest: the filter reports the stall every 4 seconds, says when data flows
// again, and ends with status 0 only after the print server has read all
// but its receive buffer's worth.
TEST(fault_job, slow_reader_pausing_21_seconds_is_waited_for) {
    const std::string address = harness::test_address();
    constexpr std::size_t receive_buffer = 16384;
    harness::print_server emu(address,
                              {"--stall-after", "65536", "--stall-for", "21", "--receive-buffer",
                               std::to_string(receive_buffer), "--count", "1"});
    ASSERT_TRUE(emu.ready());
    const std::size_t size = 1u << 20;
    const std::string input = random_bytes(size, 42);
    job_from_file job(run_as::test_build, address, input);
    // The order of events: what the print server had read when the filter ended.
    ASSERT_TRUE(harness::wait_until([&] { return !job.filter->running(); }, 60));
    const std::size_t read_at_exit = emu.received().size();
    auto res = job.filter->wait(5);
    emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << "signal " << res.signal << ", stderr: " << res.err;
    EXPECT_EQ(res.out, "");
    // The system doubles the receive buffer asked for, for its own bookkeeping.
    EXPECT_GE(read_at_exit, size - 2 * receive_buffer);
    const stall_said said = stall_reports(res.err);
    // Reports at 2, 6, 10, 14 and 18 seconds; one at 22 as well when the
    // print server's pause ends a little late on a busy machine.
    EXPECT_GE(said.seconds.size(), 5u) << harness::escaped(res.err);
    EXPECT_LE(said.seconds.size(), 6u) << harness::escaped(res.err);
    for (std::size_t i = 0; i < said.seconds.size(); ++i) {
        EXPECT_EQ(said.seconds[i], static_cast<int>(2 + 4 * i)) << harness::escaped(res.err);
    }
    EXPECT_EQ(said.rest, resumed_line);
    EXPECT_TRUE(emu.received() == input);
}

// ---- the print server's end ----------------------------------------------

// The job is delivered only when the print server closes the connection
// after its TCP has acknowledged every byte and the filter's end: a print
// server that ends its side first, that never reads, or whose network never
// takes the filter's end, has not printed the job, however much its TCP
// took. The print servers that hold the job unread drop it (a reset) after
// 12 seconds, past the 10 seconds of the bounded wait that the backend's
// waiteof=false keeps, or after 3 when their early end tells the loss.
struct end_row {
    const char *name;
    run_as how;
    std::vector<std::string> server; // the emulator's options
    std::size_t size;                // of the job
    int exit_code;
    std::string err;
    std::string emulator_ending; // how the emulator's job line ends
    bool received_whole = false; // the print server read every byte
    int pause_before_shutdown_ms = 0;
    bool drop_our_end = false; // the network drops the filter's FIN
    // When not empty, err is this cause's line with counts, which depend on the buffers: the
    // bytes the print server's TCP took, at most those sent, at most the job.
    std::string_view counted_cause = "";
};

void PrintTo(const end_row &row, std::ostream *os) {
    *os << row.name;
}

const std::string awaiting_close_line_2 =
    "vorfilter: the print server has taken the whole job and not closed the connection for 2 "
    "seconds\n";

const end_row end_rows[] = {
    // The print server's system takes the connection and the job into its listening queue.
    {"never_accepts",
     run_as::installed,
     {"--never-accept", "12"},
     2000,
     1,
     std::string(reset_after_whole_line),
     "; never-accept 12.00 s, dropped after the peer's end, 2000 bytes unread\n"},
    {"accepts_and_never_reads",
     run_as::installed,
     {"--never-read", "12"},
     2000,
     1,
     std::string(reset_after_whole_line),
     "; never-read 12.00 s, dropped after the peer's end, 2000 bytes unread\n"},
    // Its end comes before the filter's (the pause lets it arrive first, as it does on any
    // network but loopback).
    {"half_closes_at_once_and_never_reads",
     run_as::test_build,
     {"--half-close-at-once", "3"},
     2000,
     1,
     counted_line(ended_early_cause, 2000, 2000),
     "; half-close-at-once 3.00 s, reset by the peer, 2000 bytes unread\n",
     false,
     300},
    // It ends its side at once and drops the job unread while the filter still sends: the reset
    // after its end fails a send.
    {"half_closes_at_once_during_a_long_job",
     run_as::installed,
     {"--half-close-at-once", "3"},
     16u << 20,
     1,
     "",
     "; half-close-at-once 3.00 s, dropped",
     false,
     0,
     false,
     ended_early_cause},
    // It reads every byte a second late and then closes without waiting for the filter's end,
    // which the network drops: the end is never acknowledged.
    {"our_end_never_acknowledged",
     run_as::test_build,
     {"--stall-after", "0", "--stall-for", "1", "--close-after", "2000"},
     2000,
     1,
     end_unacknowledged_line,
     "\n",
     true,
     300,
     true},
    // It reads every byte and closes before the filter's end (which its system would answer with
    // a reset).
    {"reset_after_the_close",
     run_as::test_build,
     {"--close-after", "5000"},
     5000,
     1,
     counted_line(ended_early_cause, 5000, 5000),
     "\n",
     true,
     300},
    // It takes everything and the filter's end, then resets instead of closing.
    {"reset_instead_of_the_close",
     run_as::installed,
     {"--faults", "1", "--fault-kinds", "reset-at-end"},
     5000,
     1,
     std::string(reset_after_whole_line),
     "; fault reset-at-end, hit; accepted",
     true},
    // A late reader: it reads nothing for 3 seconds, then everything, and closes.
    {"late_reader",
     run_as::test_build,
     {"--stall-after", "0", "--stall-for", "3", "--receive-buffer", "1048576"},
     200000,
     0,
     awaiting_close_line_2,
     "\n",
     true},
};

class print_server_end : public testing::TestWithParam<end_row> {};

TEST_P(print_server_end, is_success_only_after_the_whole_job) {
    const end_row &row = GetParam();
    const std::string address = harness::test_address();
    std::vector<std::string> options = row.server;
    options.insert(options.end(), {"--count", "1"});
    harness::print_server emu(address, options);
    ASSERT_TRUE(emu.ready());
    std::unique_ptr<harness::fin_drop> rule;
    if (row.drop_our_end) {
        rule = std::make_unique<harness::fin_drop>(address, std::stoi(job_port));
        if (rule->not_isolated())
            GTEST_SKIP() << rule->error();
        ASSERT_EQ(rule->error(), "");
    }
    auto cmd = filter_command(row.how, address);
    cmd.input = random_bytes(row.size, static_cast<std::uint32_t>(row.size));
    if (row.pause_before_shutdown_ms > 0)
        cmd.env_extra = {"VORFILTER_TEST_PAUSE_BEFORE_SHUTDOWN_MS=" +
                         std::to_string(row.pause_before_shutdown_ms)};
    auto res = harness::run(cmd);
    if (rule)
        rule->remove();
    auto emu_res = emu.wait(30);

    EXPECT_EQ(res.exit_code, row.exit_code) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    if (row.counted_cause.empty()) {
        EXPECT_EQ(res.err, row.err);
    } else {
        const counts_said said = lost_counts(res.err, row.counted_cause);
        EXPECT_TRUE(said.matched) << harness::escaped(res.err);
        EXPECT_LE(said.taken, said.sent);
        EXPECT_LT(said.sent, row.size) << "every send succeeded";
    }
    EXPECT_TRUE(emu.received() == (row.received_whole ? cmd.input : ""))
        << "the print server read " << emu.received().size() << " bytes";
    const std::string start = size_line_start(row.received_whole ? row.size : 0);
    EXPECT_EQ(emu_res.out.rfind(start, 0), 0u) << emu_res.out;
    EXPECT_NE(emu_res.out.find(row.emulator_ending), std::string::npos) << emu_res.out;
}

INSTANTIATE_TEST_SUITE_P(fault, print_server_end, testing::ValuesIn(end_rows), row_name<end_row>);

// A print server that talks while the filter waits for its close (status data, as a
// bidirectional printer sends, or a flood): what it sends is read and dropped, at a bounded rate,
// and the job is delivered once it closes, what was still queued drained first. The print server
// here is written for the test: it reads the job to its end, then sends `status`, floods for
// flood_seconds as fast as the filter takes it, and closes.
struct talking_row {
    const char *name;
    std::string status;
    double flood_seconds;
};

void PrintTo(const talking_row &row, std::ostream *os) {
    *os << row.name;
}

const talking_row talking_rows[] = {
    {"a_few_status_bytes", "%%[ status: idle ]%%\r\n", 0},
    {"a_flood_then_the_close", "", 4},
};

// What the talking print server took and sent.
struct talked {
    std::string received;
    unsigned long long sent = 0;
    std::string error; // why it could not serve; empty once it closed after the job
};

// Serves one job connection on the listening socket, every wait bounded.
talked talk(int listener, const talking_row &row) {
    talked t;
    pollfd in{listener, POLLIN, 0};
    if (poll(&in, 1, 30000) != 1) {
        t.error = "no connection";
        return t;
    }
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
        t.error = "accept failed";
        return t;
    }
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) {
            t.error = "no end of the job";
            close(fd);
            return t;
        }
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0)
                t.error = "read failed";
            break;
        }
        t.received.append(buf, static_cast<std::size_t>(n));
    }
    if (!row.status.empty() && send(fd, row.status.data(), row.status.size(), MSG_NOSIGNAL) !=
                                   static_cast<ssize_t>(row.status.size()))
        t.error = "status not sent";
    std::memset(buf, 'x', sizeof buf);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(row.flood_seconds);
    while (t.error.empty() && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 50) == 1) {
            const ssize_t n = send(fd, buf, sizeof buf, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                t.sent += static_cast<unsigned long long>(n);
            else if (n < 0 && errno != EAGAIN)
                t.error = "flood failed";
        }
    }
    close(fd);
    return t;
}

class talking_print_server : public testing::TestWithParam<talking_row> {};

TEST_P(talking_print_server, gets_the_job_delivered) {
    const talking_row &row = GetParam();
    const std::string address = harness::test_address();
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(std::stoi(job_port)));
    ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &at.sin_addr), 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr *>(&at), sizeof at), 0)
        << std::strerror(errno);
    ASSERT_EQ(listen(listener, 4), 0);
    talked t;
    std::thread server([&] { t = talk(listener, row); });
    // The installed filter, whose report of a print server that has not closed comes after 60 s.
    auto cmd = filter_command(run_as::installed, address);
    cmd.input = random_bytes(300000, 77);
    cmd.timeout = 60;
    auto res = harness::run(cmd);
    server.join();
    close(listener);

    EXPECT_EQ(t.error, "");
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
    EXPECT_TRUE(t.received == cmd.input) << "the print server read " << t.received.size();
    // A flood that the filter did not read would stop at what the two sides' buffers hold (10
    // MiB at most on loopback); read at 6.4 MB a second, 4 seconds of it are more than twice that.
    if (row.flood_seconds > 0) {
        EXPECT_GT(t.sent, 20ull << 20) << "the print server's flood was not read";
    }
}

INSTANTIATE_TEST_SUITE_P(fault, talking_print_server, testing::ValuesIn(talking_rows),
                         row_name<talking_row>);

// A cancel (SIGTERM) in each phase of the job ends the filter by SIGTERM and
// ends the connection with a reset, never an ordered end that the print
// server could take for the job's: the print server here holds the job
// unread for 20 seconds, and its line says how the connection ended and how
// many bytes its system took. A cancel that comes once the print server has
// taken the whole job and the filter's end cannot take them back: the
// filter's last line says that the job may still print.
enum class cancel_phase {
    connecting,     // the print server refuses; the filter waits for its next attempt
    banner_command, // the banner command runs (and would run 30 seconds)
    page,           // the banner page's send waits (the command's output is 4 MiB)
    job,            // a send of the job waits (16 MiB)
    wait_for_close, // the whole job and the end are acknowledged (the test build says so)
    // The print server has read the whole job (a second late) and waits for the filter's end,
    // which the network drops: its bytes are all acknowledged and its end is not, 4 s in.
    end_unacknowledged,
};

struct cancel_row {
    const char *name;
    cancel_phase when;
    std::string err;                     // the lines beside the stall reports
    std::string emulator_out;            // "" in the connecting phase: no connection came
    std::vector<int> stall_seconds = {}; // the stall reports, when the row counts them
};

void PrintTo(const cancel_row &row, std::ostream *os) {
    *os << row.name;
}

const cancel_row cancel_rows[] = {
    {"connecting", cancel_phase::connecting, "", ""},
    // Nothing of the page has gone out yet: its first block is not full.
    {"banner_command", cancel_phase::banner_command, "",
     "job 1: 0 bytes, unrecognised, no banner; never-read 20.00 s, reset by the peer, 0 bytes "
     "unread\n"},
    {"page", cancel_phase::page, "", "; never-read 20.00 s, reset by the peer, "},
    {"job", cancel_phase::job, "", "; never-read 20.00 s, reset by the peer, "},
    {"wait_for_close", cancel_phase::wait_for_close,
     awaiting_close_line_2 + "vorfilter: cancelled after the print server had taken the whole job: "
                             "it may still print\n",
     "job 1: 0 bytes, unrecognised, no banner; never-read 20.00 s, reset by the peer, 2000 bytes "
     "unread\n"},
    // Not a late cancel: the job's end never reached the print server.
    {"end_unacknowledged",
     cancel_phase::end_unacknowledged,
     "",
     "job 1: 2000 bytes, unrecognised, no banner\n",
     {2}},
};

class cancel_in_a_phase : public testing::TestWithParam<cancel_row> {};

TEST_P(cancel_in_a_phase, resets_the_connection) {
    const cancel_row &row = GetParam();
    const std::string address = harness::test_address();
    const bool refusing = row.when == cancel_phase::connecting;
    const bool late_reader = row.when == cancel_phase::end_unacknowledged;
    harness::print_server emu(
        address, refusing      ? std::vector<std::string>{"--refuse-for", "60"}
                 : late_reader ? std::vector<std::string>{"--stall-after", "0", "--stall-for", "1",
                                                          "--count", "1"}
                               : std::vector<std::string>{"--never-read", "20", "--count", "1"});
    ASSERT_TRUE(emu.ready());
    std::unique_ptr<harness::fin_drop> rule;
    if (late_reader) {
        rule = std::make_unique<harness::fin_drop>(address, std::stoi(job_port));
        if (rule->not_isolated())
            GTEST_SKIP() << rule->error();
        ASSERT_EQ(rule->error(), "");
    }
    harness::temp_dir bin;
    const std::string command_pid = bin / "pid";
    const bool with_banner =
        row.when == cancel_phase::banner_command || row.when == cancel_phase::page;
    auto cmd =
        filter_command(with_banner ? run_as::test_build : run_as::banner_suppressed, address);
    const std::string printer = std::string("faultcx") + std::to_string(static_cast<int>(row.when));
    if (with_banner) {
        // The banner command notes its pid; in the page phase it writes 4 MiB at once, in the
        // banner command's phase it sleeps first.
        const std::string body = row.when == cancel_phase::page
                                     ? "head -c 4194304 /dev/zero | tr '\\0' 'x'\n"
                                     : "printf 'big\\n'\nexec sleep 30\n";
        harness::write_file(bin / "banner", "#!/bin/sh\necho $$ > '" + command_pid + "'\n" + body);
        chmod((bin / "banner").c_str(), 0755);
        cmd.path_prefix = bin.path();
        cmd.argv.insert(cmd.argv.end(), {"no", "ann", printer + "-1", "report.txt"});
        unlink((std::string(harness::test_printers_dir) + "/" + printer).c_str());
    }
    const std::size_t size = row.when == cancel_phase::job ? 16u << 20 : 2000;
    const std::string job = random_bytes(size, 90);
    harness::write_file(bin / "job", job);
    cmd.input_file = bin / "job";
    const auto started = std::chrono::steady_clock::now();
    harness::process filter(cmd);

    const pid_t pid = filter.pid();
    std::function<bool()> in_phase;
    switch (row.when) {
    case cancel_phase::connecting:
        in_phase = [&] { return filter.err_so_far().find("cannot connect") != std::string::npos; };
        break;
    case cancel_phase::banner_command:
        in_phase = [&] {
            return harness::file_exists(command_pid) && harness::waits_in_poll(pid, -1, POLLIN);
        };
        break;
    case cancel_phase::page:
    case cancel_phase::job:
        in_phase = [&] { return harness::waits_in_poll(pid, -1, POLLOUT); };
        break;
    case cancel_phase::wait_for_close:
        in_phase = [&] {
            return filter.err_so_far() == awaiting_close_line_2 &&
                   harness::waits_in_poll(pid, -1, POLLIN | POLLRDHUP);
        };
        break;
    case cancel_phase::end_unacknowledged:
        in_phase = [&] {
            return std::chrono::steady_clock::now() - started >= std::chrono::seconds(4) &&
                   emu.received().size() == size &&
                   harness::waits_in_poll(pid, -1, POLLIN | POLLRDHUP);
        };
        break;
    }
    ASSERT_TRUE(harness::wait_until([&] { return in_phase() || !filter.running(); }, 30))
        << filter.err_so_far();
    ASSERT_TRUE(filter.running()) << filter.err_so_far();
    filter.send_signal(SIGTERM);
    // A generous bound on ending at all; what the print server got is the measure.
    auto res = filter.wait(10);
    if (rule)
        rule->remove();
    auto emu_res = refusing ? emu.stop() : emu.wait(40);
    unlink((std::string(harness::test_printers_dir) + "/" + printer).c_str());

    EXPECT_FALSE(res.timed_out) << "the cancel was not taken";
    EXPECT_EQ(res.signal, SIGTERM) << "exit " << res.exit_code << ", stderr: " << res.err;
    const stall_said said = stall_reports(res.err);
    if (row.when == cancel_phase::connecting)
        EXPECT_EQ(res.err, cannot_connect_then_connected(address).substr(
                               0, cannot_connect_then_connected(address).find('\n') + 1));
    else
        EXPECT_EQ(said.rest, row.err) << harness::escaped(res.err);
    if (!row.stall_seconds.empty()) {
        EXPECT_EQ(said.seconds, row.stall_seconds) << harness::escaped(res.err);
        EXPECT_EQ(said.taken, std::vector<unsigned long long>(said.seconds.size(), size));
        EXPECT_TRUE(emu.received() == job) << "the print server read " << emu.received().size();
    }
    if (row.emulator_out.empty() || row.emulator_out.rfind("job", 0) == 0)
        EXPECT_EQ(emu_res.out, row.emulator_out);
    else
        EXPECT_NE(emu_res.out.find(row.emulator_out), std::string::npos) << emu_res.out;
    if (harness::file_exists(command_pid)) {
        const std::string command = harness::read_file(command_pid);
        EXPECT_FALSE(harness::file_exists("/proc/" + command.substr(0, command.find('\n'))))
            << "the banner command was left running";
    }
}

INSTANTIATE_TEST_SUITE_P(fault, cancel_in_a_phase, testing::ValuesIn(cancel_rows),
                         row_name<cancel_row>);

// ---- command line and standard descriptors -------------------------------

struct bad_port_row {
    const char *name;
    const char *port;
    const char *read_as; // the port an unchecked argument would reach; "" for none
};

void PrintTo(const bad_port_row &row, std::ostream *os) {
    *os << row.name;
}

const bad_port_row bad_port_rows[] = {
    {"letters", "abc", ""},
    {"empty", "", ""},
    {"zero", "0", ""},
    {"one_above_the_highest", "65536", ""},
    {"wraps_to_9103", "74639", "9103"},
    {"minus_one", "-1", "65535"},
    {"plus_sign", "+5", "5"},
    {"leading_blank", " 5", "5"},
    {"trailing_letter", "9100x", "9100"},
};

class bad_port : public testing::TestWithParam<bad_port_row> {};

// A print server listens where the argument, read as atoi does, would lead.
TEST_P(bad_port, is_a_usage_error_and_connects_nothing) {
    const bad_port_row &row = GetParam();
    const std::string address = harness::test_address();
    const std::string listen_port = *row.read_as != '\0' ? row.read_as : job_port;
    harness::print_server emu(address, {"--no-config", "--job-port", listen_port});
    ASSERT_TRUE(emu.ready());
    harness::command cmd;
    cmd.argv = {harness::vorfilter_path, address, row.port, "yes"};
    cmd.input = "data";
    cmd.timeout = 15;
    auto res = harness::run(cmd);
    auto emu_res = emu.stop();

    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.exit_code, 2) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "vorfilter: bad port \"" + std::string(row.port) +
                           "\": expected a number from 1 to 65535\n");
    EXPECT_EQ(emu_res.out, "") << "a connection was made";
}

INSTANTIATE_TEST_SUITE_P(fault, bad_port, testing::ValuesIn(bad_port_rows), row_name<bad_port_row>);

struct closed_fd_row {
    const char *name;
    int fd;
    bool job_arrives; // false: the job is empty, standard input being /dev/null
    bool stderr_seen; // false: the stall report goes to /dev/null
};

void PrintTo(const closed_fd_row &row, std::ostream *os) {
    *os << row.name;
}

// A print server that refuses the first attempt and then stalls for 3 s
// makes the filter write its connection lines, a stall report and the line
// that data flows again: on descriptor 2 they must never land on the
// connection.
const closed_fd_row closed_fd_rows[] = {
    {"stdin_closed", 0, false, true},
    {"stdout_closed", 1, true, true},
    {"stderr_closed", 2, true, false},
};

class closed_standard_descriptor : public testing::TestWithParam<closed_fd_row> {};

TEST_P(closed_standard_descriptor, is_opened_on_dev_null) {
    const closed_fd_row &row = GetParam();
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--refuse-for", "1", "--stall-after", "65536",
                                        "--stall-for", "3", "--count", "1"});
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    const std::string input = random_bytes(16u << 20, 70);
    harness::command cmd =
        started_by({"/bin/sh", "-c", "exec \"$0\" \"$@\" " + std::to_string(row.fd) + "<&-"},
                   {harness::vorfilter_test_path, address, job_port}, work, input);
    auto res = harness::run(cmd);
    emu.wait(30);

    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    const std::string stored = emu.received();
    EXPECT_TRUE(stored == (row.job_arrives ? input : ""))
        << "the print server took " << stored.size() << " bytes";
    if (!row.stderr_seen) {
        EXPECT_EQ(res.err, "");
    } else if (row.job_arrives) {
        const stall_said said = stall_reports(res.err);
        EXPECT_EQ(said.seconds, std::vector<int>{2}) << harness::escaped(res.err);
        EXPECT_EQ(said.rest, cannot_connect_then_connected(address) + std::string(resumed_line));
    } else {
        EXPECT_EQ(res.err, cannot_connect_then_connected(address));
    }
}

INSTANTIATE_TEST_SUITE_P(fault, closed_standard_descriptor, testing::ValuesIn(closed_fd_rows),
                         row_name<closed_fd_row>);

// Standard input that does not block gives the filter EAGAIN between the
// spooler's writes: the filter waits for the rest. Any other read error
// ends the job with status 1 and a line; nothing counts as the end of input
// but a read of 0 bytes.
enum class input_kind {
    non_blocking_pipe, // 3000 bytes, a pause while the filter waits, 3000 more
    directory,         // read fails with EISDIR
    write_only,        // read fails with EBADF
};

struct input_row {
    const char *name;
    input_kind kind;
    int exit_code;
    std::string err;
};

void PrintTo(const input_row &row, std::ostream *os) {
    *os << row.name;
}

const input_row input_rows[] = {
    {"non_blocking_pipe_is_waited_for", input_kind::non_blocking_pipe, 0, ""},
    {"directory_is_a_read_error", input_kind::directory, 1,
     "vorfilter: cannot read the job: Is a directory\n"},
    {"write_only_descriptor_is_a_read_error", input_kind::write_only, 1,
     "vorfilter: cannot read the job: Bad file descriptor\n"},
};

class standard_input : public testing::TestWithParam<input_row> {};

TEST_P(standard_input, is_read_to_its_end_or_fails_the_job) {
    const input_row &row = GetParam();
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--count", "1"});
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    const std::string input =
        row.kind == input_kind::non_blocking_pipe ? random_bytes(6000, 71) : std::string();
    // The pipe's read end reaches the filter as its standard input, O_NONBLOCK set on the
    // open file they share; the test keeps the write end.
    int fds[2] = {-1, -1};
    std::string redirect;
    if (row.kind == input_kind::non_blocking_pipe) {
        ASSERT_EQ(pipe(fds), 0);
        fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        redirect = "0<&" + std::to_string(fds[0]);
    } else if (row.kind == input_kind::directory) {
        redirect = "0<" + work.path();
    } else {
        redirect = "0>" + (work / "job");
    }
    harness::command cmd;
    cmd.argv = {"/bin/sh", "-c",    "exec \"$0\" \"$@\" " + redirect, harness::vorfilter_path,
                address,   job_port};
    cmd.timeout = 60;
    harness::process filter(cmd);
    if (fds[0] >= 0) {
        close(fds[0]);
        ASSERT_EQ(write(fds[1], input.data(), 3000), 3000);
        // The whole blocks have gone out, and the rest of the third is awaited.
        EXPECT_TRUE(harness::wait_until(
            [&] {
                return emu.received().size() >= 2 * block &&
                       (harness::waits_in_poll(filter.pid(), 0, POLLIN) || !filter.running());
            },
            30))
            << emu.received().size() << " bytes taken, in system call "
            << harness::read_file("/proc/" + std::to_string(filter.pid()) + "/syscall");
        EXPECT_EQ(write(fds[1], input.data() + 3000, 3000), 3000);
        close(fds[1]);
    }
    auto res = filter.wait(60);
    emu.stop();

    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.exit_code, row.exit_code) << "signal " << res.signal << ", stderr: " << res.err;
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, row.err);
    EXPECT_TRUE(emu.received() == input) << "the print server took " << emu.received().size();
}

INSTANTIATE_TEST_SUITE_P(fault, standard_input, testing::ValuesIn(input_rows), row_name<input_row>);

// ---- the spooler's signals -----------------------------------------------

struct signal_row {
    const char *name;
    run_as how;
    int sig;
    bool second;        // a second delivery of the same signal follows
    std::size_t before; // bytes of input read before the first delivery
    std::size_t then;   // bytes that follow it (before the second, if any)
    std::size_t size;   // of the whole input
};

void PrintTo(const signal_row &row, std::ostream *os) {
    *os << row.name;
}

// The signal arrives while the filter waits in its read of standard input:
// with part of a block already read, at a block boundary, or before a
// whole block has come.
const signal_row signal_rows[] = {
    {"first_sighup_absorbed", run_as::installed, SIGHUP, false, 3000, 2000, 7000},
    {"second_sighup_ends", run_as::installed, SIGHUP, true, 3000, 2000, 7000},
    {"first_sigint_absorbed", run_as::installed, SIGINT, false, 3000, 2000, 7000},
    {"second_sigint_ends", run_as::installed, SIGINT, true, 3000, 2000, 7000},
    {"first_sigpipe_absorbed", run_as::installed, SIGPIPE, false, 3000, 2000, 7000},
    {"second_sigpipe_ends", run_as::installed, SIGPIPE, true, 3000, 2000, 7000},
    {"sigint_at_a_block_boundary_absorbed", run_as::banner_suppressed, SIGINT, false, 1024, 1500,
     2524},
    {"sighup_at_a_block_boundary_absorbed", run_as::banner_suppressed, SIGHUP, false, 1024, 1500,
     2524},
    {"second_sigint_before_a_whole_block_ends", run_as::banner_suppressed, SIGINT, true, 3, 0, 3},
};

class spooler_signal : public testing::TestWithParam<signal_row> {};

TEST_P(spooler_signal, first_is_absorbed_second_ends_the_filter) {
    const signal_row &row = GetParam();
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--count", "1"});
    ASSERT_TRUE(emu.ready());
    const std::string input = random_bytes(row.size, static_cast<std::uint32_t>(row.sig));
    harness::feeder feed;
    auto cmd = filter_command(row.how, address);
    cmd.input_file = feed.path();
    harness::process filter(cmd);
    // The whole blocks of the first n bytes have reached the print server,
    // and the filter waits for more input.
    auto reading_after = [&](std::size_t n) {
        return harness::wait_until(
            [&] {
                return emu.received().size() >= n / block * block &&
                       harness::waits_in_poll(filter.pid(), 0, POLLIN);
            },
            30);
    };

    ASSERT_TRUE(feed.write(std::string_view(input).substr(0, row.before)));
    ASSERT_TRUE(reading_after(row.before));
    ASSERT_TRUE(harness::catches(filter.pid(), row.sig));
    filter.send_signal(row.sig);
    ASSERT_TRUE(harness::wait_until([&] { return !harness::catches(filter.pid(), row.sig); }, 10));
    ASSERT_TRUE(feed.write(std::string_view(input).substr(row.before, row.then)));
    ASSERT_TRUE(reading_after(row.before + row.then)) << "the filter did not read again";
    if (row.second) {
        filter.send_signal(row.sig);
        auto res = filter.wait(30);
        EXPECT_EQ(res.signal, row.sig) << "exit " << res.exit_code << ", stderr: " << res.err;
        EXPECT_EQ(res.err, "");
        emu.stop();
        EXPECT_TRUE(emu.received() == input.substr(0, (row.before + row.then) / block * block))
            << "the print server took " << emu.received().size();
        return;
    }
    ASSERT_TRUE(feed.write(std::string_view(input).substr(row.before + row.then)));
    feed.close();
    auto res = filter.wait(30);
    emu.wait(30);
    EXPECT_EQ(res.exit_code, 0) << "signal " << res.signal << ", stderr: " << res.err;
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
    EXPECT_TRUE(emu.received() == input) << "the print server took " << emu.received().size();
}

INSTANTIATE_TEST_SUITE_P(fault, spooler_signal, testing::ValuesIn(signal_rows),
                         row_name<signal_row>);

// The filter never outlives the program that started it: a shell that
// started it and is killed (SIGKILL, so that it passes nothing on) takes the
// filter with it, here while the filter waits for a print server that is not
// there. The filter stays in its parent's process group, which a spooler
// signals.
TEST(fault_job, killed_parent_leaves_no_filter) {
    const std::string address = harness::test_address();
    harness::command cmd;
    cmd.argv = {
        "/bin/sh", "-c",    "\"$0\" \"$@\" </dev/null & echo $!; wait", harness::vorfilter_path,
        address,   job_port};
    harness::process shell(cmd);
    ASSERT_TRUE(harness::wait_until([&] { return !shell.out_so_far().empty(); }, 10));
    const pid_t filter = static_cast<pid_t>(std::stol(shell.out_so_far()));
    auto state = [&] {
        std::ifstream in("/proc/" + std::to_string(filter) + "/stat");
        std::string line;
        std::getline(in, line);
        // pid (comm) state ppid pgrp: the fields after the command's closing parenthesis.
        const std::size_t at = line.rfind(')');
        return at == std::string::npos ? std::string() : line.substr(at + 2);
    };
    ASSERT_TRUE(harness::wait_until(
        [&] { return shell.err_so_far().find("cannot connect") != std::string::npos; }, 30))
        << shell.err_so_far();
    std::istringstream fields(state());
    char run_state = 0;
    pid_t parent = 0, group = 0;
    fields >> run_state >> parent >> group;
    EXPECT_EQ(parent, shell.pid());
    EXPECT_EQ(group, getpgid(shell.pid()));
    shell.send_signal(SIGKILL);
    shell.wait(10);
    EXPECT_TRUE(harness::wait_until(
        [&] {
            const std::string now = state();
            return now.empty() || now[0] == 'Z';
        },
        10))
        << "the filter outlived its parent: " << state();
}

// A spooler that starts the filter from a thread of its own, which ends
// while the spooler lives on: the filter carries on with its job (here one
// that a stalling print server makes last a few seconds) and delivers it
// whole; when the spooler's process ends, the filter ends with it, as on a
// cancel, here while it waits for a print server that refuses.
TEST(fault_job, the_filter_ends_with_the_process_that_started_it_not_its_thread) {
    const std::string address = harness::test_address();
    {
        harness::print_server emu(address,
                                  {"--stall-after", "65536", "--stall-for", "2", "--count", "1"});
        ASSERT_TRUE(emu.ready());
        harness::temp_dir work;
        const std::string input = random_bytes(4u << 20, 95);
        harness::command cmd =
            started_by({harness::spooler_standin_path, "--thread-ends-after", "0.3"},
                       {harness::vorfilter_path, address, job_port}, work, input);
        auto res = harness::run(cmd);
        emu.wait(30);
        const std::string started = res.out.substr(0, res.out.find('\n') + 1);
        EXPECT_EQ(res.out, started + "spooler: thread ended\n"
                                     "spooler: child exited with status 0\n")
            << harness::describe(cmd, res);
        EXPECT_EQ(res.err, "");
        EXPECT_TRUE(emu.received() == input) << "the print server took " << emu.received().size();
    }
    // The orphaned filter comes to this process, which sees how it ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    harness::command cmd;
    cmd.argv = {harness::spooler_standin_path,
                "--end-after",
                "1",
                "--",
                "/bin/sh",
                "-c",
                "exec \"$0\" \"$@\" </dev/null >/dev/null 2>&1",
                harness::vorfilter_path,
                address,
                job_port};
    auto res = harness::run(cmd);
    const std::string mark = "spooler: started ";
    const pid_t filter =
        res.out.rfind(mark, 0) == 0 ? std::atoi(res.out.c_str() + mark.size()) : -1;
    ASSERT_GT(filter, 0) << harness::describe(cmd, res);
    EXPECT_NE(res.out.find("spooler: ending with the child running\n"), std::string::npos)
        << harness::describe(cmd, res);
    int status = 0;
    const bool ended = ends_in_time(filter, status);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(ended) << "the filter outlived the process that started it";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

// A parent that starts the filter with SIGTERM blocked (a program that blocks signals around
// its fork) or with one already pending: the cancel still ends the filter, at once and by
// SIGTERM, here while a send waits on a print server that never reads; a pending one ends it
// as it starts, before a byte of the job has gone out.
struct masked_start_row {
    const char *name;
    const char *sigterm; // the stand-in's --sigterm
    bool pending;
};

void PrintTo(const masked_start_row &row, std::ostream *os) {
    *os << row.name;
}

const masked_start_row masked_start_rows[] = {
    {"sigterm_blocked", "blocked", false},
    {"sigterm_pending", "pending", true},
};

class cancel_after_a_masked_start : public testing::TestWithParam<masked_start_row> {};

TEST_P(cancel_after_a_masked_start, ends_the_filter) {
    const masked_start_row &row = GetParam();
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--never-read", "5", "--count", "1"});
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    harness::command cmd =
        started_by({harness::spooler_standin_path, "--sigterm", row.sigterm, "--"},
                   {harness::vorfilter_path, address, job_port, "yes", "user", "lpn-1", "job"},
                   work, random_bytes(16u << 20, 96));
    harness::process spooler(cmd);
    const std::string mark = "spooler: started ";
    ASSERT_TRUE(harness::wait_until(
        [&] { return spooler.out_so_far().find('\n') != std::string::npos; }, 10))
        << spooler.err_so_far();
    const std::string started = spooler.out_so_far().substr(0, spooler.out_so_far().find('\n'));
    ASSERT_EQ(started.rfind(mark, 0), 0u) << started;
    const pid_t filter = std::atoi(started.c_str() + mark.size());
    if (!row.pending) {
        ASSERT_TRUE(harness::wait_until(
            [&] { return harness::waits_in_poll(filter, -1, POLLOUT) || !spooler.running(); }, 30));
        kill(filter, SIGTERM);
    }
    auto res = spooler.wait(10);
    auto emu_res = row.pending ? emu.stop() : emu.wait(30);

    EXPECT_FALSE(res.timed_out) << "the cancel was not taken";
    EXPECT_EQ(res.out, started + "\nspooler: thread ended\nspooler: child killed by signal 15\n");
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(emu.received(), "");
    if (!row.pending) {
        EXPECT_NE(emu_res.out.find("; never-read 5.00 s, reset by the peer, "), std::string::npos)
            << emu_res.out;
    }
}

INSTANTIATE_TEST_SUITE_P(fault, cancel_after_a_masked_start, testing::ValuesIn(masked_start_rows),
                         row_name<masked_start_row>);

// The filter as the first process of a pid namespace, its parent outside it, as a container's
// runtime starts it: its parent's pid cannot be had there, yet the end of the process that
// started it (SIGKILL, so that it passes nothing on) still ends the filter, as a cancel, here
// while it waits for a print server that refuses. As the first process it cannot end itself
// by its own signal, and exits with the status that stands for it.
TEST(fault_job, the_first_process_of_a_pid_namespace_ends_with_its_starter) {
    harness::command can;
    can.argv = {"unshare", "-p", "-f", "true"};
    can.timeout = 10;
    if (harness::run(can).exit_code != 0)
        GTEST_SKIP() << "no pid namespace to be had";
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--refuse-for", "60"});
    ASSERT_TRUE(emu.ready());
    // The orphaned filter comes to this process, which sees how it ended.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    harness::command cmd;
    cmd.argv = {"unshare", "-p", "-f", "--", harness::vorfilter_path, address, job_port};
    harness::process starter(cmd);
    pid_t filter = -1;
    const bool connecting = harness::wait_until(
        [&] {
            filter = child_named(starter.pid(), "vorfilter");
            return filter > 0 && starter.err_so_far().find("cannot connect") != std::string::npos;
        },
        15);
    starter.send_signal(SIGKILL);
    starter.wait(10);
    int status = 0;
    const bool ended = filter > 0 && ends_in_time(filter, status);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(connecting) << starter.err_so_far();
    EXPECT_TRUE(ended) << "the filter outlived the process that started it";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << "status " << status;
    EXPECT_EQ(starter.err_so_far(), cannot_connect_then_connected(address).substr(
                                        0, cannot_connect_then_connected(address).find('\n') + 1));
}

// Standard error a pipe whose reader has gone: each line the filter writes fails, and costs
// that line alone, never the job. The print server stalls long enough for two stall reports
// and the line that data flows again; the job arrives whole and the filter ends with status 0.
TEST(fault_job, lines_to_a_standard_error_whose_reader_has_gone_cost_only_the_lines) {
    const std::string address = harness::test_address();
    harness::print_server emu(address,
                              {"--stall-after", "65536", "--stall-for", "8", "--count", "1"});
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    const std::string input = random_bytes(16u << 20, 97);
    // The reader, true, has ended long before the first report, due after 2 seconds.
    harness::command cmd = started_by(
        {"/bin/bash", "-c", "\"$0\" \"$@\" 2>&1 >/dev/null | true; exit \"${PIPESTATUS[0]}\""},
        {harness::vorfilter_test_path, address, job_port}, work, input);
    auto res = harness::run(cmd);
    emu.wait(30);

    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
    EXPECT_TRUE(emu.received() == input) << "the print server took " << emu.received().size();
}

// A cancel while a connection attempt hangs (the print server's system
// answers no SYN) ends the filter by SIGTERM without a word, and without
// waiting out the system's connection time-out.
TEST(fault_job, sigterm_ends_a_connection_attempt_that_hangs) {
    const std::string address = harness::test_address();
    harness::unanswered_port silent(address, std::stoi(job_port));
    ASSERT_TRUE(silent.ready());
    harness::process filter(filter_command(run_as::banner_suppressed, address));
    ASSERT_TRUE(harness::wait_until(
        [&] { return harness::waits_in_poll(filter.pid(), -1, POLLOUT) || !filter.running(); },
        15));
    ASSERT_TRUE(filter.running()) << filter.err_so_far();
    filter.send_signal(SIGTERM);
    auto res = filter.wait(10);
    EXPECT_FALSE(res.timed_out) << "the cancel waited for the connection attempt";
    EXPECT_EQ(res.signal, SIGTERM) << "exit " << res.exit_code << ", stderr: " << res.err;
    EXPECT_EQ(res.err, "");
}

struct blocked_send_row {
    const char *name;
    run_as how;
    int sig;
    const char *stall_for; // seconds
    std::size_t size;      // more than the socket buffers hold, so that the send blocks
};

void PrintTo(const blocked_send_row &row, std::ostream *os) {
    *os << row.name;
}

const blocked_send_row blocked_send_rows[] = {
    {"sigint", run_as::installed, SIGINT, "3", 16u << 20},
    {"sighup", run_as::banner_suppressed, SIGHUP, "4", 12u << 20},
};

class signal_during_a_blocked_send : public testing::TestWithParam<blocked_send_row> {};

// A first signal while a send is blocked: the send is taken up again and
// no byte of its block is lost.
TEST_P(signal_during_a_blocked_send, loses_nothing) {
    const blocked_send_row &row = GetParam();
    const std::string address = harness::test_address();
    harness::print_server emu(
        address, {"--stall-after", "65536", "--stall-for", row.stall_for, "--count", "1"});
    ASSERT_TRUE(emu.ready());
    const std::string input = random_bytes(row.size, static_cast<std::uint32_t>(row.sig));
    job_from_file job(row.how, address, input);
    harness::process &filter = *job.filter;
    ASSERT_TRUE(
        harness::wait_until([&] { return harness::waits_in_poll(filter.pid(), -1, POLLOUT); }, 30));
    filter.send_signal(row.sig);
    EXPECT_TRUE(harness::wait_until([&] { return !harness::catches(filter.pid(), row.sig); }, 10));
    auto res = filter.wait(60);
    emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << "signal " << res.signal << ", stderr: " << res.err;
    // The installed build says nothing; the test build may report the stall
    // and then that data flows again.
    const stall_said said = stall_reports(res.err);
    if (row.how == run_as::installed)
        EXPECT_EQ(res.err, "");
    else
        EXPECT_TRUE(said.rest == "" || said.rest == resumed_line) << harness::escaped(res.err);
    EXPECT_TRUE(emu.received() == input) << "the print server took " << emu.received().size();
}

INSTANTIATE_TEST_SUITE_P(fault, signal_during_a_blocked_send, testing::ValuesIn(blocked_send_rows),
                         row_name<blocked_send_row>);

} // namespace
