// The CUPS backend run directly, as CUPS runs it: its discovery line, its
// device URI checks, the runs of vorfilter it makes for a job, its exit
// codes, and its end when the job is cancelled.
#include "deploy_support.h"
#include "fdio.h"
#include "harness.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

constexpr int backend_ok = 0;
constexpr int backend_failed = 1;
constexpr int backend_stop = 4;

harness::command backend(const std::string &uri, const std::vector<std::string> &args,
                         const std::string &printer = "vorqx") {
    harness::command cmd;
    cmd.argv = {deploy::backend_path};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.env_extra = {"DEVICE_URI=" + uri, "PRINTER=" + printer};
    return cmd;
}

std::string job_uri(const std::string &address, const std::string &rest = "") {
    return "vorprint://" + address + ":" + harness::job_port + rest;
}

// text with every ADDRESS in it replaced by address.
std::string with_address(std::string text, const std::string &address) {
    for (size_t at = text.find("ADDRESS"); at != std::string::npos;
         at = text.find("ADDRESS", at + address.size()))
        text.replace(at, 7, address);
    return text;
}

// The last-request file that the backend's request id for queue names.
std::string request_file(const std::string &queue) {
    std::string file;
    for (char c : queue)
        file += c == '-' ? "%2D" : c == '%' ? "%25" : std::string(1, c);
    return file;
}

TEST(backend, without_arguments_prints_its_discovery_line) {
    harness::command cmd;
    cmd.argv = {deploy::backend_path};
    harness::result res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, backend_ok) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "network vorprint \"Unknown\" \"Network print server (vorprint)\"\n");
    EXPECT_EQ(res.err, "");
}

// The run of the backend for a few bad URIs; the whole table of faults is
// in backend_unit_test.cpp. ADDRESS stands for the test's own address.
struct bad_uri_row {
    const char *name;
    const char *uri;
    const char *error; // the ERROR line's text after "ERROR: "
};

const bad_uri_row bad_uris[] = {
    {"no_uri", "", "no device URI: expected vorprint://HOST[:PORT][/?OPTIONS]"},
    {"other_scheme", "socket://ADDRESS:9100",
     "bad device URI \"socket://ADDRESS:9100\": expected vorprint://HOST[:PORT][/?OPTIONS]"},
    {"port_zero", "vorprint://ADDRESS:0",
     "bad device URI \"vorprint://ADDRESS:0\": bad port \"0\""},
    {"host_with_shell_text", "vorprint://h$(touch x);b:9100",
     "bad device URI \"vorprint://h$(touch x);b:9100\": bad host name \"h$(touch x);b\""},
    {"ipv6_literal", "vorprint://[::1]:9100",
     "bad device URI \"vorprint://[::1]:9100\": the print server speaks IPv4 only"},
    {"bad_banner_value", "vorprint://ADDRESS:9100/?banner=maybe",
     "bad device URI \"vorprint://ADDRESS:9100/?banner=maybe\": bad value of the option "
     "\"banner=maybe\""},
};

TEST(backend, a_bad_device_uri_stops_the_queue_without_a_connection) {
    // Every row names the test's address where it names a host, and the
    // emulator there would store any job it got.
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config"});
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    harness::write_file(work / "job", deploy::postscript_job());
    for (const auto &row : bad_uris) {
        SCOPED_TRACE(row.name);
        harness::command cmd =
            backend(with_address(row.uri, address), {"1", "ann", "report", "1", "", work / "job"});
        cmd.cwd = work.path();
        harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, backend_stop) << harness::describe(cmd, res);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "ERROR: " + with_address(row.error, address) + "\n");
        EXPECT_FALSE(harness::file_exists(work / "x")) << "the URI was evaluated";
    }
    harness::result out = emu.stop();
    EXPECT_EQ(out.out, "") << "the emulator saw a job";
}

TEST(backend, a_wrong_command_line_fails_the_job) {
    struct row {
        const char *name;
        std::vector<std::string> args;
        const char *err;
    };
    const row rows[] = {
        {"too_few",
         {"1", "ann", "report", "1"},
         "Usage: vorprint job-id user title copies options [file]\n"},
        {"too_many",
         {"1", "ann", "report", "1", "", "/dev/null", "extra"},
         "Usage: vorprint job-id user title copies options [file]\n"},
        {"copies_zero", {"1", "ann", "report", "0", ""}, "ERROR: bad number of copies \"0\"\n"},
        {"copies_signed", {"1", "ann", "report", "-1", ""}, "ERROR: bad number of copies \"-1\"\n"},
        {"copies_huge",
         {"1", "ann", "report", "100000", ""},
         "ERROR: bad number of copies \"100000\"\n"},
        {"no_such_file",
         {"1", "ann", "report", "1", "", "/nonexistent/job"},
         "ERROR: cannot read the job file \"/nonexistent/job\"\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // No print server listens at this address: a connection attempt
        // would make the run hang until its time limit.
        harness::command cmd = backend(job_uri(harness::test_address()), r.args);
        cmd.timeout = 10;
        harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, backend_failed) << harness::describe(cmd, res);
        EXPECT_EQ(res.err, r.err);
    }
}

struct job_row {
    const char *name;
    const char *printer;
    const char *uri_rest; // after HOST:PORT
    const char *options;
    const char *copies;
    bool from_file;            // the job as argv[6], or on standard input
    bool banner;               // a banner page ahead of the first copy
    int runs;                  // connections the print server sees
    const char *warnings = ""; // lines ahead of the first INFO line
};

const job_row job_rows[] = {
    {"banner", "vorqb1", "", "finishings=3 number-up=1", "1", true, true, 1},
    {"banner_from_stdin", "vorqb2", "/", "", "3", false, true, 1},
    {"banner_asked_in_uri", "vorqb3", "/?banner=yes", "", "1", true, true, 1},
    {"two_copies_one_banner", "vorqb4", "", "", "2", true, true, 2},
    {"copies_with_leading_zero", "vorqb5", "", "", "03", true, true, 3},
    {"nobanner_option", "vorqn1", "", "nobanner", "1", true, false, 1},
    {"nobanner_among_options", "vorqn2", "", "finishings=3 nobanner number-up=1", "1", true, false,
     1},
    {"banner_false_option", "vorqn3", "", "banner=false", "1", true, false, 1},
    {"banner_no_in_uri", "vorqn4", "/?banner=no", "", "2", true, false, 2},
    {"banner_no_in_uri_without_slash", "vorqn5", "?banner=no", "", "1", false, false, 1},
    {"banner_off_in_any_case", "vorqn6", "/?BANNER=Off", "", "1", true, false, 1},
    {"no_port_means_9100", "vorqb6", nullptr, "", "1", true, true, 1},
    {"unknown_options_are_ignored", "vorqn7", "/?waiteof=false&banner=no&snmp=no", "", "1", true,
     false, 1,
     "WARNING: the device URI's option \"waiteof=false\" is not known and is ignored\n"
     "WARNING: the device URI's option \"snmp=no\" is not known and is ignored\n"},
    // A queue name with '-' gets a last-request file of its own.
    {"queue_name_with_dash", "vorq-b", "", "", "1", true, true, 1},
};

TEST(backend, hands_the_job_to_vorfilter_once_per_copy) {
    const std::string user = "ann smith";
    const std::string title = "report; $(touch x) 'q'";
    const std::string job = deploy::postscript_job();
    // One row after the other, each with a print server of its own at the
    // test's address.
    const std::string address = harness::test_address();
    for (const auto &row : job_rows) {
        SCOPED_TRACE(row.name);
        harness::temp_dir work;
        harness::write_file(work / "job", job);
        deploy::forget_printer(request_file(row.printer));
        harness::print_server emu(address, {"--no-config", "--count", std::to_string(row.runs)});
        ASSERT_TRUE(emu.ready());

        std::vector<std::string> args = {"7", user, title, row.copies, row.options};
        if (row.from_file)
            args.push_back(work / "job");
        const std::string uri =
            row.uri_rest ? job_uri(address, row.uri_rest) : "vorprint://" + address;
        harness::command cmd = backend(uri, args, row.printer);
        cmd.cwd = work.path();
        if (!row.from_file)
            cmd.input = job;
        harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, backend_ok) << harness::describe(cmd, res);
        EXPECT_EQ(res.out, "");
        std::string info = row.warnings;
        for (int copy = 1; copy <= row.runs; ++copy)
            info += "INFO: Sending copy " + std::to_string(copy) + " of " +
                    std::to_string(row.runs) + " to " + address + ":9100\nPAGE: 1 1\n";
        EXPECT_EQ(res.err, info);
        harness::result emu_res = emu.wait(10);
        EXPECT_EQ(emu_res.exit_code, 0) << emu_res.err;

        const std::string request = request_file(row.printer) + "-7";
        for (int n = 1; n <= row.runs; ++n) {
            SCOPED_TRACE("connection " + std::to_string(n));
            std::string received = emu.received(n);
            std::string expected = job;
            if (row.banner && n == 1)
                expected = deploy::banner_page(user, request, {title}, true,
                                               deploy::banner_date(received)) +
                           job;
            EXPECT_EQ(harness::escaped(received), harness::escaped(expected));
        }
        EXPECT_FALSE(emu.has(row.runs + 1));
        EXPECT_EQ(deploy::last_request(request_file(row.printer)), row.banner ? request : "");
        EXPECT_FALSE(harness::file_exists(work / "x")) << "the title was evaluated";
    }
}

TEST(backend, a_job_that_does_not_reach_the_print_server_fails) {
    // The print server resets the connection early in a long job, so that
    // vorfilter reports the job undelivered or is ended by the second SIGPIPE.
    const std::string address = harness::test_address();
    harness::temp_dir work;
    harness::write_file(work / "job", std::string(4 << 20, 'x'));
    harness::print_server emu(address, {"--no-config", "--reset-after", "1000"});
    ASSERT_TRUE(emu.ready());
    harness::command cmd =
        backend(job_uri(address, "/?banner=no"), {"8", "ann", "big", "2", "", work / "job"});
    harness::result res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, backend_failed) << harness::describe(cmd, res);
    const std::string first = "INFO: Sending copy 1 of 2 to " + address + ":9100\n";
    // vorfilter says so, or is ended by SIGPIPE and the backend says so.
    const std::string last = "the job did not reach the print server completely\n";
    EXPECT_EQ(res.err.substr(0, first.size()), first) << harness::describe(cmd, res);
    ASSERT_GE(res.err.size(), last.size());
    EXPECT_EQ(res.err.substr(res.err.size() - last.size()), last);
    EXPECT_EQ(res.err.substr(res.err.rfind('\n', res.err.size() - 2) + 1, 7), "ERROR: ");
    EXPECT_EQ(res.err.find("copy 2"), std::string::npos) << "a second copy after a failure";
    emu.stop();
}

TEST(backend, says_why_vorfilter_could_not_run_or_deliver) {
    // Stand-ins for vorfilter, for the ends that the real one cannot be
    // made to take cheaply; each ends as the row says.
    struct row {
        const char *name;
        const char *script; // "" for no file at all
        mode_t mode;
        const char *last; // the backend's last line
    };
    const row rows[] = {
        {"missing", "", 0, "ERROR: cannot run vorfilter (FILTER): No such file or directory\n"},
        {"not_executable", "#!/bin/sh\nexit 0\n", 0644,
         "ERROR: cannot run vorfilter (FILTER): Permission denied\n"},
        {"killed_by_a_signal", "#!/bin/sh\nkill -SEGV $$\n", 0755,
         "ERROR: vorfilter was killed by signal 11 (Segmentation fault)\n"},
        {"out_of_sockets",
         "#!/bin/sh\necho \"can't get socket: Too many open files\" >&2\nexit 255\n", 0755,
         "ERROR: can't get socket: Too many open files\n"},
        {"exit_status_without_a_word", "#!/bin/sh\nexit 3\n", 0755,
         "ERROR: vorfilter ended with status 3: the job did not reach ADDRESS:9100\n"},
        {"other_lines_go_to_the_debug_log", "#!/bin/sh\necho 'ERROR: not mine' >&2\nexit 0\n", 0755,
         "DEBUG: ERROR: not mine\nPAGE: 1 1\n"},
    };
    // Nothing listens at the address: the stand-ins never connect.
    const std::string address = harness::test_address();
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir work;
        harness::write_file(work / "job", deploy::postscript_job());
        const std::string filter = work / "vorfilter";
        if (*r.script) {
            harness::write_file(filter, r.script);
            chmod(filter.c_str(), r.mode);
        }
        harness::command cmd = backend(job_uri(address), {"10", "ann", "t", "1", "", work / "job"});
        cmd.env_extra.push_back("VORPRINT_FILTER=" + filter);
        harness::result res = harness::run(cmd);
        std::string last = with_address(r.last, address);
        if (size_t at = last.find("FILTER"); at != std::string::npos)
            last.replace(at, 6, filter);
        const bool ok = std::string(r.name) == "other_lines_go_to_the_debug_log";
        EXPECT_EQ(res.exit_code, ok ? backend_ok : backend_failed) << harness::describe(cmd, res);
        EXPECT_EQ(res.err, "INFO: Sending copy 1 of 1 to " + address + ":9100\n" + last);
    }
}

// A print server that never answers (its host cannot be found in the
// tests' network namespace): the backend gives up after contimeout, or,
// for a job of a class, after a pause hands the job back to the class, as
// CUPS's network backends do, so that it does not hop from member to
// member without pause.
struct giving_up_row {
    const char *name;
    const char *uri;
    const char *job_id;
    const char *class_name; // CLASS, or null
    const char *last_line;
    long long at_least_ms;
};

const giving_up_row giving_up_rows[] = {
    {"contimeout", "vorprint://no-such-host.invalid/?contimeout=2", "11", nullptr,
     "ERROR: the print server no-such-host.invalid:9100 did not answer within 2 seconds\n", 2000},
    {"class_job", "vorprint://no-such-host.invalid/", "12", "labs",
     "INFO: the print server no-such-host.invalid:9100 does not answer: the job goes to the next "
     "printer of class labs\n",
     5000},
};

TEST(backend, gives_up_on_a_print_server_that_does_not_answer) {
    for (const giving_up_row &row : giving_up_rows) {
        SCOPED_TRACE(row.name);
        harness::temp_dir work;
        harness::write_file(work / "job", deploy::postscript_job());
        harness::command cmd = backend(row.uri, {row.job_id, "ann", "t", "1", "", work / "job"});
        if (row.class_name != nullptr)
            cmd.env_extra.push_back(std::string("CLASS=") + row.class_name);
        cmd.timeout = 20;
        long long start = fdio::now_ms();
        harness::result res = harness::run(cmd);
        long long took = fdio::now_ms() - start;
        EXPECT_EQ(res.exit_code, backend_failed) << harness::describe(cmd, res);
        EXPECT_EQ(res.err, std::string("INFO: Sending copy 1 of 1 to no-such-host.invalid:9100\n"
                                       "STATE: +connecting-to-device\n"
                                       "WARNING: host no-such-host.invalid not found, trying again "
                                       "every 5 seconds\n"
                                       "STATE: -connecting-to-device\n") +
                               row.last_line);
        EXPECT_GE(took, row.at_least_ms);
        EXPECT_TRUE(deploy::no_process_with_argument("no-such-host.invalid", 5,
                                                     harness::vorfilter_test_path));
    }
}

TEST(backend, cancelling_the_job_ends_its_vorfilter) {
    // No print server listens, so vorfilter waits for one when the job is
    // cancelled; SIGTERM goes to the backend alone, not to its group.
    const std::string address = harness::test_address();
    harness::temp_dir work;
    harness::write_file(work / "job", deploy::postscript_job());
    harness::command cmd = backend(job_uri(address), {"9", "ann", "t", "1", "", work / "job"});
    deploy::expect_sigterm_leaves_nothing_running(cmd, address);
}

} // namespace
