// The job transfer against a print server that is late, breaks the
// connection, or stops reading, and under the spooler's signals. Each row:
// the filter's status and streams, and exactly the bytes the print server
// took.
#include "expected_page.h"
#include "faults.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

constexpr const char *job_port = "9100";
constexpr std::string_view job_lost_line =
    "vorfilter: the job did not reach the print server completely\n";
constexpr std::size_t block = 1024;

// The filter with host and port only: no banner, nothing but the job.
harness::command filter_command(const char *program, const std::string &address) {
    harness::command cmd;
    cmd.argv = {program, address, job_port};
    cmd.timeout = 300;
    return cmd;
}

// The emulator's job service storing into dir, with further options.
std::vector<std::string> job_service(const std::string &dir, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--job-port", job_port, "--job-dir", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::string job_file(const std::string &dir) {
    return harness::read_file(dir + "/job-1");
}

std::size_t job_size(const std::string &dir) {
    return job_file(dir).size();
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
// stall report in order, the byte counts they gave, and the other lines.
struct stall_said {
    std::vector<int> seconds;
    std::vector<unsigned long long> sent;
    std::string rest;
};

stall_said stall_reports(const std::string &err) {
    const std::string start = "vorfilter: the print server has taken no data for ";
    stall_said said;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        int seconds = 0;
        unsigned long long sent = 0;
        char tail[64] = "";
        if (line.rfind(start, 0) == 0 &&
            std::sscanf(line.c_str() + start.size(), "%d seconds (%llu bytes sent so far%63[)]",
                        &seconds, &sent, tail) == 3 &&
            std::string(tail) == ")") {
            said.seconds.push_back(seconds);
            said.sent.push_back(sent);
        } else {
            said.rest += line + "\n";
        }
    }
    return said;
}

// ---- whole jobs of every size around the block boundaries ----------------

struct size_row {
    const char *name;
    const char *address;
    std::size_t size;
};

void PrintTo(const size_row &row, std::ostream *os) {
    *os << row.name;
}

const size_row size_rows[] = {
    {"empty", "127.0.6.1", 0},
    {"one_byte", "127.0.6.2", 1},
    {"block_less_one", "127.0.6.3", 1023},
    {"one_block", "127.0.6.4", 1024},
    {"block_and_one", "127.0.6.5", 1025},
    {"four_blocks_and_one", "127.0.6.6", 4097},
};

class job_sizes : public testing::TestWithParam<size_row> {};

TEST_P(job_sizes, arrive_whole) {
    const size_row &row = GetParam();
    harness::temp_dir jobs;
    harness::emulator emu(row.address, job_service(jobs.path(), {"--count", "1"}));
    ASSERT_TRUE(emu.ready());
    auto cmd = filter_command(harness::vorfilter_path, row.address);
    cmd.input = faults::random_bytes(row.size, static_cast<std::uint32_t>(row.size));
    auto res = harness::run(cmd);
    auto emu_res = emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
    EXPECT_TRUE(job_file(jobs.path()) == cmd.input) << "the job differs at the print server";
    EXPECT_EQ(emu_res.out.rfind(size_line_start(row.size), 0), 0u) << emu_res.out;
}

INSTANTIATE_TEST_SUITE_P(fault, job_sizes, testing::ValuesIn(size_rows),
                         [](const testing::TestParamInfo<size_row> &row_info) {
                             return std::string(row_info.param.name);
                         });

TEST(fault_job, sixty_four_mib_arrive_with_the_same_sha256) {
    const std::string address = "127.0.6.7";
    harness::temp_dir jobs;
    harness::emulator emu(address, job_service(jobs.path(), {"--count", "1"}));
    ASSERT_TRUE(emu.ready());
    auto cmd = filter_command(harness::vorfilter_path, address);
    cmd.input = faults::random_bytes(64u << 20, 64);
    const std::string sent = faults::sha256_hex(cmd.input);
    auto res = harness::run(cmd);
    auto emu_res = emu.wait(60);

    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(faults::sha256_hex(job_file(jobs.path())), sent);
    EXPECT_EQ(emu_res.out.rfind(size_line_start(64u << 20), 0), 0u) << emu_res.out;
}

// ---- a print server that is not there yet --------------------------------

TEST(fault_job, print_server_not_listening_at_first) {
    const std::string address = "127.0.6.10";
    harness::temp_dir work;
    const std::string input = faults::random_bytes(3000, 10);
    harness::write_file(work / "job", input);
    auto cmd = filter_command(harness::vorfilter_path, address);
    cmd.input_file = work / "job";
    harness::process filter(cmd);
    // The first attempt finds nothing on the address; the emulator comes up
    // during the filter's pause, and the next attempt gets through.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_TRUE(filter.running()) << filter.err_so_far();
    harness::emulator emu(address, job_service(work.path(), {"--count", "1"}));
    ASSERT_TRUE(emu.ready());
    auto res = filter.wait(60);
    emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, cannot_connect_then_connected(address));
    EXPECT_TRUE(job_file(work.path()) == input);
}

TEST(fault_job, print_server_refusing_then_accepting) {
    const std::string address = "127.0.6.11";
    harness::temp_dir jobs;
    harness::emulator emu(address, job_service(jobs.path(), {"--refuse-for", "2", "--count", "1"}));
    ASSERT_TRUE(emu.ready());
    auto cmd = filter_command(harness::vorfilter_path, address);
    cmd.input = faults::random_bytes(5000, 11);
    auto res = harness::run(cmd);
    auto emu_res = emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.err, cannot_connect_then_connected(address));
    EXPECT_TRUE(job_file(jobs.path()) == cmd.input);
    EXPECT_EQ(emu_res.out.rfind(size_line_start(5000), 0), 0u) << emu_res.out;
}

// ---- a print server that breaks the connection ---------------------------

struct reset_row {
    const char *name;
    const char *address;
    std::vector<std::string> fault; // the emulator's fault option
    std::size_t k;                  // bytes the print server takes
    std::size_t after;              // bytes of input that follow the break
};

void PrintTo(const reset_row &row, std::ostream *os) {
    *os << row.name;
}

// The input up to the block holding byte k goes first; once the print
// server has broken the connection, `after` more bytes follow. The first
// send that fails ends the job: nothing more is sent, so no SIGPIPE ever
// ends the filter, and it says the job is lost: status 1. K runs from
// inside the socket buffers (every send of the first part succeeds) to
// beyond them (a send of the first part fails).
const reset_row reset_rows[] = {
    {"reset_after_0", "127.0.6.20", {"--reset-after", "0"}, 0, 100},
    {"reset_after_1", "127.0.6.21", {"--reset-after", "1"}, 1, 1500},
    {"reset_after_1000", "127.0.6.22", {"--reset-after", "1000"}, 1000, 5000},
    {"reset_after_1024", "127.0.6.23", {"--reset-after", "1024"}, 1024, 1024},
    {"reset_after_64k_and_7", "127.0.6.24", {"--reset-after", "65543"}, 65543, 3000},
    {"reset_after_3m_and_5", "127.0.6.25", {"--reset-after", "3145733"}, 3145733, 2048},
    {"reset_after_6m", "127.0.6.26", {"--reset-after", "6291456"}, 6291456, 10000},
    {"close_after_5000", "127.0.6.27", {"--close-after", "5000"}, 5000, 1000},
    {"close_after_5000_then_two_blocks", "127.0.6.29", {"--close-after", "5000"}, 5000, 2000},
    {"close_after_100000", "127.0.6.28", {"--close-after", "100000"}, 100000, 50000},
};

class broken_connection : public testing::TestWithParam<reset_row> {};

TEST_P(broken_connection, is_never_taken_for_success) {
    const reset_row &row = GetParam();
    harness::temp_dir jobs;
    harness::emulator emu(row.address, job_service(jobs.path(), row.fault));
    ASSERT_TRUE(emu.ready());
    const std::size_t first = (row.k + block - 1) / block * block;
    const std::string input =
        faults::random_bytes(first + row.after, static_cast<std::uint32_t>(row.k));

    faults::feeder feed;
    auto cmd = filter_command(harness::vorfilter_path, row.address);
    cmd.input_file = feed.path();
    harness::process filter(cmd);
    ASSERT_TRUE(feed.write(std::string_view(input).substr(0, first)));
    ASSERT_TRUE(harness::wait_until(
        [&] { return emu.out_so_far().find("job 1:") != std::string::npos; }, 60))
        << "the print server never broke the connection";
    ASSERT_TRUE(feed.write(std::string_view(input).substr(first)));
    feed.close();
    auto res = filter.wait(60);
    auto emu_res = emu.stop();

    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.signal, 0);
    EXPECT_EQ(res.exit_code, 1) << "signal " << res.signal << ", stderr: " << res.err;
    EXPECT_EQ(res.err, job_lost_line);
    EXPECT_EQ(res.out, "");
    EXPECT_TRUE(job_file(jobs.path()) == input.substr(0, row.k))
        << "the print server took " << job_size(jobs.path()) << " bytes, not " << row.k;
    EXPECT_EQ(emu_res.out.rfind(size_line_start(row.k), 0), 0u) << emu_res.out;
}

INSTANTIATE_TEST_SUITE_P(fault, broken_connection, testing::ValuesIn(reset_rows),
                         [](const testing::TestParamInfo<reset_row> &row_info) {
                             return std::string(row_info.param.name);
                         });

// A job small enough for the socket buffers: every send succeeds before the
// print server resets the connection with part of the job unread. Only the
// wait for the print server's own close at the end tells the loss.
TEST(fault_job, reset_after_every_send_succeeded_is_a_lost_job) {
    harness::temp_dir jobs;
    harness::emulator emu("127.0.6.30", job_service(jobs.path(), {"--reset-after", "5000"}));
    ASSERT_TRUE(emu.ready());
    auto cmd = filter_command(harness::vorfilter_path, "127.0.6.30");
    cmd.input = faults::random_bytes(8000, 30);
    auto res = harness::run(cmd);
    auto emu_res = emu.stop();

    EXPECT_EQ(res.exit_code, 1) << harness::describe(cmd, res);
    EXPECT_EQ(res.err, job_lost_line);
    EXPECT_TRUE(job_file(jobs.path()) == cmd.input.substr(0, 5000))
        << "the print server took " << job_size(jobs.path()) << " bytes";
    EXPECT_EQ(emu_res.out.rfind(size_line_start(5000), 0), 0u) << emu_res.out;
}

// A request that did not reach the print server keeps its banner: after a
// reset the last-request file holds what it held before, and the spooler's
// next attempt of the same request arrives with its banner page.
TEST(fault_job, request_sent_again_after_a_reset_gets_its_banner) {
    const std::string address = "127.0.6.31";
    const std::string file = std::string(harness::test_printers_dir) + "/faultrs";
    mkdir(harness::test_printers_dir, 0755);
    harness::write_file(file, "faultrs-1");
    harness::temp_dir bin;
    harness::write_file(bin / "banner", "#!/bin/sh\nprintf 'big\\n'\n");
    chmod((bin / "banner").c_str(), 0755);
    const std::string job = "A plain text job.\n";
    auto cmd = filter_command(harness::vorfilter_test_path, address);
    cmd.argv.insert(cmd.argv.end(), {"no", "ann", "faultrs-2", "report.txt"});
    cmd.path_prefix = bin.path();
    cmd.input = job;
    {
        harness::temp_dir jobs;
        harness::emulator emu(address, job_service(jobs.path(), {"--reset-after", "0"}));
        ASSERT_TRUE(emu.ready());
        auto res = harness::run(cmd);
        emu.stop();
        EXPECT_EQ(res.exit_code, 1) << harness::describe(cmd, res);
        EXPECT_EQ(res.err, job_lost_line);
        EXPECT_EQ(harness::read_file(file), "faultrs-1");
    }
    harness::temp_dir jobs;
    harness::emulator emu(address, job_service(jobs.path(), {"--count", "1"}));
    ASSERT_TRUE(emu.ready());
    auto res = harness::run(cmd);
    emu.wait(30);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(harness::escaped(expected::mask_date(job_file(jobs.path())).bytes),
              harness::escaped(
                  expected::page("ann", "faultrs-2", {"report.txt"}, false, "big\r\n") + job));
    EXPECT_EQ(harness::read_file(file), "faultrs-2");
    unlink(file.c_str());
}

// ---- a print server that stops reading -----------------------------------

// The test build reports a stall after 2 seconds without progress, then every 4.

TEST(fault_job, stalled_reader_that_resumes_gets_the_whole_job_and_one_report) {
    const std::string address = "127.0.6.40";
    harness::temp_dir jobs;
    // Stalled for 5 s: the first report is due after 2 s without progress,
    // the next only after 6.
    harness::emulator emu(address, job_service(jobs.path(), {"--stall-after", "65536",
                                                             "--stall-for", "5", "--count", "1"}));
    ASSERT_TRUE(emu.ready());
    auto cmd = filter_command(harness::vorfilter_test_path, address);
    // More than the socket buffers hold, so that the filter's send blocks.
    cmd.input = faults::random_bytes(16u << 20, 40);
    auto res = harness::run(cmd);
    emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    const stall_said said = stall_reports(res.err);
    EXPECT_EQ(said.seconds, std::vector<int>{2}) << harness::escaped(res.err);
    ASSERT_EQ(said.sent.size(), 1u);
    EXPECT_GE(said.sent[0], 65536u);
    EXPECT_LT(said.sent[0], 16u << 20);
    EXPECT_EQ(said.rest, resumed_line);
    EXPECT_TRUE(job_file(jobs.path()) == cmd.input);
}

// A job that fits the filter's socket buffers but never reaches a print
// server that reads nothing: every send succeeds, yet the filter waits for
// the print server's acknowledgements and reports the stall; the spooler
// ends it.
TEST(fault_job, small_receive_buffer_never_read_is_reported_and_never_taken_for_success) {
    const std::string address = "127.0.6.41";
    harness::temp_dir jobs;
    harness::emulator emu(
        address, job_service(jobs.path(), {"--stall-after", "0", "--receive-buffer", "16384"}));
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    const std::string input = faults::random_bytes(1u << 20, 41);
    harness::write_file(work / "job", input);
    auto cmd = filter_command(harness::vorfilter_test_path, address);
    cmd.input_file = work / "job";
    harness::process filter(cmd);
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
    EXPECT_EQ(said.sent, std::vector<unsigned long long>{1u << 20}) << harness::escaped(res.err);
    EXPECT_EQ(said.rest, "");
    EXPECT_EQ(job_size(jobs.path()), 0u);
    EXPECT_EQ(emu_res.out, "job 1: 0 bytes, unrecognised, no banner\n");
}

// A print server that stops reading for longer than the old wait for its
// close and the close's linger together (10 s + 10 s), then reads the
// rest: the filter reports the stall every 4 seconds, says when data flows
// again, and ends with status 0 only after the print server has read all
// but its receive buffer's worth.
TEST(fault_job, slow_reader_pausing_21_seconds_is_waited_for) {
    const std::string address = "127.0.6.42";
    constexpr std::size_t receive_buffer = 16384;
    harness::temp_dir jobs;
    harness::emulator emu(
        address,
        job_service(jobs.path(), {"--stall-after", "65536", "--stall-for", "21", "--receive-buffer",
                                  std::to_string(receive_buffer), "--count", "1"}));
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    const std::size_t size = 1u << 20;
    const std::string input = faults::random_bytes(size, 42);
    harness::write_file(work / "job", input);
    auto cmd = filter_command(harness::vorfilter_test_path, address);
    cmd.input_file = work / "job";
    harness::process filter(cmd);
    // The order of events: what the print server had read when the filter ended.
    ASSERT_TRUE(harness::wait_until([&] { return !filter.running(); }, 60));
    const std::size_t read_at_exit = job_size(jobs.path());
    auto res = filter.wait(5);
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
    EXPECT_TRUE(job_file(jobs.path()) == input);
}

// ---- command line and standard descriptors -------------------------------

struct bad_port_row {
    const char *name;
    const char *address;
    const char *port;
    const char *read_as; // the port an unchecked argument would reach; "" for none
};

void PrintTo(const bad_port_row &row, std::ostream *os) {
    *os << row.name;
}

const bad_port_row bad_port_rows[] = {
    {"letters", "127.0.6.80", "abc", ""},
    {"empty", "127.0.6.81", "", ""},
    {"zero", "127.0.6.82", "0", ""},
    {"one_above_the_highest", "127.0.6.83", "65536", ""},
    {"wraps_to_9103", "127.0.6.84", "74639", "9103"},
    {"minus_one", "127.0.6.85", "-1", "65535"},
    {"plus_sign", "127.0.6.86", "+5", "5"},
    {"leading_blank", "127.0.6.87", " 5", "5"},
    {"trailing_letter", "127.0.6.88", "9100x", "9100"},
};

class bad_port : public testing::TestWithParam<bad_port_row> {};

// A print server listens where the argument, read as atoi does, would lead.
TEST_P(bad_port, is_a_usage_error_and_connects_nothing) {
    const bad_port_row &row = GetParam();
    harness::temp_dir jobs;
    const std::string listen_port = *row.read_as != '\0' ? row.read_as : job_port;
    harness::emulator emu(row.address,
                          {"--no-config", "--job-port", listen_port, "--job-dir", jobs.path()});
    ASSERT_TRUE(emu.ready());
    harness::command cmd;
    cmd.argv = {harness::vorfilter_path, row.address, row.port, "yes"};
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

INSTANTIATE_TEST_SUITE_P(fault, bad_port, testing::ValuesIn(bad_port_rows),
                         [](const testing::TestParamInfo<bad_port_row> &row_info) {
                             return std::string(row_info.param.name);
                         });

struct closed_fd_row {
    const char *name;
    const char *address;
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
    {"stdin_closed", "127.0.6.90", 0, false, true},
    {"stdout_closed", "127.0.6.91", 1, true, true},
    {"stderr_closed", "127.0.6.92", 2, true, false},
};

class closed_standard_descriptor : public testing::TestWithParam<closed_fd_row> {};

TEST_P(closed_standard_descriptor, is_opened_on_dev_null) {
    const closed_fd_row &row = GetParam();
    harness::temp_dir jobs;
    harness::emulator emu(row.address,
                          job_service(jobs.path(), {"--refuse-for", "1", "--stall-after", "65536",
                                                    "--stall-for", "3", "--count", "1"}));
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    const std::string input = faults::random_bytes(16u << 20, 70);
    harness::write_file(work / "job", input);
    harness::command cmd;
    cmd.argv = {"/bin/sh",
                "-c",
                "exec \"$0\" \"$@\" " + std::to_string(row.fd) + "<&-",
                harness::vorfilter_test_path,
                row.address,
                job_port};
    cmd.input_file = work / "job";
    cmd.timeout = 60;
    auto res = harness::run(cmd);
    emu.wait(30);

    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    const std::string stored = job_file(jobs.path());
    EXPECT_TRUE(stored == (row.job_arrives ? input : ""))
        << "the print server took " << stored.size() << " bytes";
    if (!row.stderr_seen) {
        EXPECT_EQ(res.err, "");
    } else if (row.job_arrives) {
        const stall_said said = stall_reports(res.err);
        EXPECT_EQ(said.seconds, std::vector<int>{2}) << harness::escaped(res.err);
        EXPECT_EQ(said.rest,
                  cannot_connect_then_connected(row.address) + std::string(resumed_line));
    } else {
        EXPECT_EQ(res.err, cannot_connect_then_connected(row.address));
    }
}

INSTANTIATE_TEST_SUITE_P(fault, closed_standard_descriptor, testing::ValuesIn(closed_fd_rows),
                         [](const testing::TestParamInfo<closed_fd_row> &row_info) {
                             return std::string(row_info.param.name);
                         });

// ---- the spooler's signals -----------------------------------------------

struct signal_row {
    const char *name;
    const char *address;
    int sig;
    bool second; // a second delivery of the same signal follows
};

void PrintTo(const signal_row &row, std::ostream *os) {
    *os << row.name;
}

const signal_row signal_rows[] = {
    {"first_sighup_absorbed", "127.0.6.50", SIGHUP, false},
    {"second_sighup_ends", "127.0.6.51", SIGHUP, true},
    {"first_sigint_absorbed", "127.0.6.52", SIGINT, false},
    {"second_sigint_ends", "127.0.6.53", SIGINT, true},
    {"first_sigpipe_absorbed", "127.0.6.54", SIGPIPE, false},
    {"second_sigpipe_ends", "127.0.6.55", SIGPIPE, true},
};

class spooler_signal : public testing::TestWithParam<signal_row> {};

// The input comes in three parts; the signal arrives while the filter waits
// for the rest of a block, with part of that block already read.
TEST_P(spooler_signal, first_is_absorbed_second_ends_the_filter) {
    const signal_row &row = GetParam();
    harness::temp_dir jobs;
    harness::emulator emu(row.address, job_service(jobs.path(), {"--count", "1"}));
    ASSERT_TRUE(emu.ready());
    const std::string input = faults::random_bytes(7000, static_cast<std::uint32_t>(row.sig));
    faults::feeder feed;
    auto cmd = filter_command(harness::vorfilter_path, row.address);
    cmd.input_file = feed.path();
    harness::process filter(cmd);
    auto sent_reaches = [&](std::size_t n) {
        return harness::wait_until([&] { return job_size(jobs.path()) >= n; }, 30);
    };

    ASSERT_TRUE(feed.write(std::string_view(input).substr(0, 3000)));
    ASSERT_TRUE(sent_reaches(2048));
    filter.send_signal(row.sig);
    ASSERT_TRUE(feed.write(std::string_view(input).substr(3000, 2000)));
    ASSERT_TRUE(sent_reaches(4096));
    if (row.second) {
        filter.send_signal(row.sig);
        auto res = filter.wait(30);
        EXPECT_EQ(res.signal, row.sig) << "exit " << res.exit_code << ", stderr: " << res.err;
        EXPECT_EQ(res.err, "");
        emu.wait(30);
        EXPECT_TRUE(job_file(jobs.path()) == input.substr(0, 4096));
        return;
    }
    ASSERT_TRUE(feed.write(std::string_view(input).substr(5000)));
    feed.close();
    auto res = filter.wait(30);
    emu.wait(30);
    EXPECT_EQ(res.exit_code, 0) << "signal " << res.signal << ", stderr: " << res.err;
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
    EXPECT_TRUE(job_file(jobs.path()) == input)
        << "the print server took " << job_size(jobs.path());
}

INSTANTIATE_TEST_SUITE_P(fault, spooler_signal, testing::ValuesIn(signal_rows),
                         [](const testing::TestParamInfo<signal_row> &row_info) {
                             return std::string(row_info.param.name);
                         });

TEST(fault_job, sigint_during_a_blocked_send_loses_nothing) {
    const std::string address = "127.0.6.56";
    harness::temp_dir jobs;
    harness::emulator emu(address, job_service(jobs.path(), {"--stall-after", "65536",
                                                             "--stall-for", "3", "--count", "1"}));
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    // More than the socket buffers hold, so that the filter's send blocks.
    const std::string input = faults::random_bytes(16u << 20, 56);
    harness::write_file(work / "job", input);
    auto cmd = filter_command(harness::vorfilter_path, address);
    cmd.input_file = work / "job";
    harness::process filter(cmd);
    ASSERT_TRUE(harness::wait_until([&] { return job_size(jobs.path()) >= 65536; }, 30));
    // Give the filter time to fill the buffers and block in its send.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    filter.send_signal(SIGINT);
    auto res = filter.wait(60);
    emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << "signal " << res.signal << ", stderr: " << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_TRUE(job_file(jobs.path()) == input)
        << "the print server took " << job_size(jobs.path());
}

} // namespace
