// The configuration tool in a hostile setting. The exchange against a print
// server that fails at every step: refused, reset, closed, silent, odd
// acknowledgement bytes, a slow reader and a reader that gives up part way;
// each row: what vorset prints, its status and exactly the bytes the print
// server took. A settings file that is no regular file, and standard
// descriptors that are closed.
#include "config_texts.h"
#include "harness.h"
#include "sample_wire.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using conf_test::ack_read_failed;
using conf_test::bad_ack;
using conf_test::basic_success;
using conf_test::cant_connect;
using conf_test::lpd_not_supported;
using conf_test::reconfigured;
using conf_test::server_failed;

std::string error_report(const std::string &message) {
    return conf_test::report_of(message);
}

using conf_test::basic_size;
using conf_test::exchange_size;
using conf_test::full_exchange;

// A count of bytes as an option's value.
std::string count(std::size_t bytes) {
    return std::to_string(bytes);
}

enum class expect_out {
    connect_error,   // the connection is refused
    read_error,      // the first acknowledgement cannot be read
    bad_first_ack,   // end of stream or a byte other than 0 and 1
    server_error,    // the first acknowledgement is 0
    success,         // ... 1 and then 1 or the end of the stream
    lpd_unsupported, // ... 1 and then the second cannot be read
    second_server_error,
    second_bad_ack,
};

enum class bound {
    none,       // vorset, which gets every answer it waits for, or none at all
    test_build, // vorset_test, whose bound is test_wait_seconds
    installed,  // vorset, whose bound is installed_wait_seconds
};

struct exchange_row {
    const char *name;
    std::vector<std::string> emulator_args; // with --no-config: nothing listens
    // Which time-out, if any, runs out before vorset gives up: one of the test build's short
    // ones, or the installed program's.
    bound waits;
    expect_out out;
    int status;
    int received; // bytes the print server took; -1 for no connection at all
};

void PrintTo(const exchange_row &row, std::ostream *os) {
    *os << row.name;
}

std::string expected_stdout(expect_out out, const std::string &host) {
    switch (out) {
    case expect_out::connect_error:
        return error_report(cant_connect);
    case expect_out::read_error:
        return error_report(ack_read_failed);
    case expect_out::bad_first_ack:
        return error_report(bad_ack);
    case expect_out::server_error:
        return error_report(server_failed);
    case expect_out::success:
        return basic_success(host) + reconfigured(host);
    case expect_out::lpd_unsupported:
        return basic_success(host) + lpd_not_supported(host);
    case expect_out::second_server_error:
        return basic_success(host) + error_report(server_failed);
    case expect_out::second_bad_ack:
        return basic_success(host) + error_report(bad_ack);
    }
    return {};
}

const exchange_row exchange_rows[] = {
    // No configuration service on the address.
    {"refused", {"--no-config"}, bound::none, expect_out::connect_error, 1, -1},
    // In place of the first acknowledgement.
    {"reset_before_first_ack",
     {"--ack1", "reset"},
     bound::none,
     expect_out::read_error,
     1,
     basic_size},
    {"close_before_first_ack",
     {"--ack1", "close"},
     bound::none,
     expect_out::bad_first_ack,
     1,
     basic_size},
    {"silent_before_first_ack",
     {"--ack1", "silent"},
     bound::test_build,
     expect_out::read_error,
     1,
     basic_size},
    // The installed vorset's own bound, 30 seconds.
    {"silent_before_first_ack_to_the_installed_vorset",
     {"--ack1", "silent"},
     bound::installed,
     expect_out::read_error,
     1,
     basic_size},
    {"first_ack_0", {"--ack1", "0"}, bound::none, expect_out::server_error, 1, basic_size},
    {"first_ack_1", {"--ack1", "1"}, bound::none, expect_out::success, 0, exchange_size},
    {"first_ack_2", {"--ack1", "2"}, bound::none, expect_out::bad_first_ack, 1, basic_size},
    {"first_ack_255", {"--ack1", "255"}, bound::none, expect_out::bad_first_ack, 1, basic_size},
    // After the first acknowledgement, before the LPD bytes: an orderly
    // close reads as the end of the stream where the second should be.
    {"close_after_echo",
     {"--config-close-after", count(basic_size + 1)},
     bound::none,
     expect_out::success,
     0,
     basic_size + 1},
    {"close_within_lpd_bytes",
     {"--config-close-after", count(basic_size + 4)},
     bound::none,
     expect_out::success,
     0,
     basic_size + 4},
    // In place of the second acknowledgement, after the LPD bytes.
    {"reset_after_lpd",
     {"--ack2", "reset"},
     bound::none,
     expect_out::lpd_unsupported,
     0,
     exchange_size},
    {"close_after_lpd", {"--ack2", "close"}, bound::none, expect_out::success, 0, exchange_size},
    {"silent_after_lpd",
     {"--ack2", "silent"},
     bound::test_build,
     expect_out::lpd_unsupported,
     0,
     exchange_size},
    {"second_ack_0",
     {"--ack2", "0"},
     bound::none,
     expect_out::second_server_error,
     1,
     exchange_size},
    {"second_ack_2", {"--ack2", "2"}, bound::none, expect_out::second_bad_ack, 1, exchange_size},
    {"second_ack_255",
     {"--ack2", "255"},
     bound::none,
     expect_out::second_bad_ack,
     1,
     exchange_size},
    // A print server that takes the basic settings one byte at a time.
    {"slow_reader", {"--config-slow"}, bound::none, expect_out::success, 0, exchange_size},
    // A print server that closes after k bytes of the basic settings: every write
    // still succeeds, and the acknowledgement read meets the end.
    {"close_after_0", {"--config-close-after", "0"}, bound::none, expect_out::bad_first_ack, 1, 0},
    {"close_after_1", {"--config-close-after", "1"}, bound::none, expect_out::bad_first_ack, 1, 1},
    {"close_after_4", {"--config-close-after", "4"}, bound::none, expect_out::bad_first_ack, 1, 4},
    {"close_after_18",
     {"--config-close-after", "18"},
     bound::none,
     expect_out::bad_first_ack,
     1,
     18},
    {"close_after_137",
     {"--config-close-after", "137"},
     bound::none,
     expect_out::bad_first_ack,
     1,
     137},
    {"close_before_the_last_basic_byte",
     {"--config-close-after", count(basic_size - 1)},
     bound::none,
     expect_out::bad_first_ack,
     1,
     basic_size - 1},
    {"close_after_the_basic_settings",
     {"--config-close-after", count(basic_size)},
     bound::none,
     expect_out::bad_first_ack,
     1,
     basic_size},
    {"slow_close_after_100",
     {"--config-slow", "--config-close-after", "100"},
     bound::none,
     expect_out::bad_first_ack,
     1,
     100},
};

class config_exchange : public testing::TestWithParam<exchange_row> {};

TEST_P(config_exchange, ends_as_the_row_says) {
    const exchange_row &row = GetParam();
    const std::string host = harness::test_address();
    std::vector<std::string> args = row.emulator_args;
    if (row.received >= 0)
        args.insert(args.end(), {"--count", "1"});
    harness::print_server emu(host, args);
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();

    harness::command cmd;
    const std::string settings = conf_test::full_settings_text();
    const auto started = std::chrono::steady_clock::now();
    auto res = harness::run_vorset(row.waits == bound::test_build ? harness::vorset_test_path
                                                                  : harness::vorset_path,
                                   {host}, &settings, &cmd);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    auto emu_res = row.received >= 0 ? emu.wait(20) : emu.stop();

    EXPECT_EQ(res.out, expected_stdout(row.out, host)) << harness::describe(cmd, res);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.exit_code, row.status) << harness::describe(cmd, res);
    EXPECT_EQ(res.signal, 0);
    EXPECT_FALSE(emu_res.timed_out) << emu_res.out;
    // A silent print server is given up on only once the bound has passed, and soon after: the
    // one wait that runs out, and as much again (at most 3 seconds) for a loaded machine, so that
    // the installed program's bound is held to its 30 seconds within 3.
    if (row.waits != bound::none) {
        const double wait = row.waits == bound::test_build ? conf_test::test_wait_seconds
                                                           : conf_test::installed_wait_seconds;
        EXPECT_GE(took.count(), wait) << harness::describe(cmd, res);
        EXPECT_LT(took.count(), wait + std::min(wait, 3.0)) << harness::describe(cmd, res);
    }
    if (row.received < 0) {
        EXPECT_EQ(emu_res.out, "") << "no connection may reach the print server";
        return;
    }
    const std::string all = full_exchange();
    EXPECT_EQ(harness::escaped(emu.recorded()),
              harness::escaped(all.substr(0, static_cast<std::size_t>(row.received))))
        << emu_res.out;
}

INSTANTIATE_TEST_SUITE_P(fault, config_exchange, testing::ValuesIn(exchange_rows),
                         [](const testing::TestParamInfo<exchange_row> &row_info) {
                             return std::string(row_info.param.name);
                         });

// ---- a settings file that is no regular file ----------------------------------

struct settings_file_row {
    const char *name;
    int (*make)(const char *path);
    std::vector<std::string> args; // after the program's name; "@" is the print server's address
};

void PrintTo(const settings_file_row &row, std::ostream *os) {
    *os << row.name;
}

int make_fifo(const char *path) {
    return mkfifo(path, 0600);
}

int make_directory(const char *path) {
    return mkdir(path, 0700);
}

int make_device_link(const char *path) {
    return symlink("/dev/zero", path);
}

// Each is refused at once, before the arguments are looked at, with the
// message of a file that cannot be opened.
const settings_file_row settings_file_rows[] = {
    // No writer ever opens the FIFO.
    {"fifo", make_fifo, {"@"}},
    {"fifo_before_the_usage_text", make_fifo, {"-h", "@"}},
    {"directory", make_directory, {"@"}},
    // A device that never ends.
    {"endless_device", make_device_link, {"@"}},
};

class settings_file_kind : public testing::TestWithParam<settings_file_row> {};

TEST_P(settings_file_kind, is_refused_at_once) {
    const settings_file_row &row = GetParam();
    const std::string address = harness::test_address(); // that nothing may reach
    harness::print_server emu(address);
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    harness::temp_dir dir;
    ASSERT_EQ(row.make((dir / "vorprint.conf").c_str()), 0);

    harness::command cmd;
    cmd.argv = {harness::vorset_path};
    for (const std::string &arg : row.args)
        cmd.argv.push_back(arg == "@" ? address : arg);
    cmd.cwd = dir.path();
    cmd.timeout = 10;
    auto res = harness::run(cmd);
    auto emu_res = emu.stop();

    EXPECT_FALSE(res.timed_out) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, error_report(conf_test::open_failed)) << harness::describe(cmd, res);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.exit_code, 1);
    EXPECT_FALSE(emu.was_configured()) << "the print server was contacted";
    EXPECT_EQ(emu_res.out, "");
}

INSTANTIATE_TEST_SUITE_P(fault, settings_file_kind, testing::ValuesIn(settings_file_rows),
                         [](const testing::TestParamInfo<settings_file_row> &row_info) {
                             return std::string(row_info.param.name);
                         });

// ---- closed standard descriptors -----------------------------------------------

struct closed_row {
    const char *name;
    const char *redirection; // the shell's, before it starts vorset
    bool output_seen;        // whether standard output still reaches the test
};

void PrintTo(const closed_row &row, std::ostream *os) {
    *os << row.name;
}

// No file or socket of vorset may take a closed descriptor's number: had the
// connection become descriptor 1, the progress texts would reach the print
// server.
const closed_row closed_rows[] = {
    {"stdin_closed", "<&-", true},
    {"stdout_closed", ">&-", false},
    {"stderr_closed", "2>&-", true},
};

class closed_descriptor : public testing::TestWithParam<closed_row> {};

TEST_P(closed_descriptor, changes_nothing_on_the_wire) {
    const closed_row &row = GetParam();
    const std::string host = harness::test_address();
    harness::print_server emu(host, {"--count", "1"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    harness::temp_dir dir;
    harness::write_file(dir / "vorprint.conf", conf_test::full_settings_text());

    harness::command cmd;
    cmd.argv = {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" ") + row.redirection,
                harness::vorset_path, host};
    cmd.cwd = dir.path();
    cmd.timeout = 20;
    auto res = harness::run(cmd);
    auto emu_res = emu.wait(20);

    EXPECT_EQ(res.out, row.output_seen ? basic_success(host) + reconfigured(host) : "")
        << harness::describe(cmd, res);
    EXPECT_EQ(res.err, "");
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_FALSE(emu_res.timed_out) << emu_res.out;
    EXPECT_EQ(harness::escaped(emu.recorded()), harness::escaped(full_exchange()));
}

INSTANTIATE_TEST_SUITE_P(fault, closed_descriptor, testing::ValuesIn(closed_rows),
                         [](const testing::TestParamInfo<closed_row> &row_info) {
                             return std::string(row_info.param.name);
                         });

} // namespace
