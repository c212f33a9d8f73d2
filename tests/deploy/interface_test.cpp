// The System V interface program run directly, as the spooler runs it, with
// host and port set at its top as an administrator sets them.
#include "deploy_support.h"
#include "harness.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// A copy of the interface program for the print server at address, in dir.
std::string interface_for(const harness::temp_dir &dir, const std::string &address,
                          const std::string &port = harness::job_port) {
    std::string script = harness::read_file(deploy::interface_path);
    const std::string host_line = "\nhost=printserver\n";
    const std::string port_line = "\nport=9100\n";
    size_t at = script.find(host_line);
    if (at == std::string::npos)
        throw std::runtime_error("no host line at the top of the interface program");
    script.replace(at, host_line.size(), "\nhost=" + address + "\n");
    at = script.find(port_line);
    if (at == std::string::npos)
        throw std::runtime_error("no port line at the top of the interface program");
    script.replace(at, port_line.size(), "\nport=" + port + "\n");
    std::string path = dir / "vorprint-interface";
    harness::write_file(path, script);
    chmod(path.c_str(), 0755);
    return path;
}

struct job_row {
    const char *name;
    const char *printer;
    const char *options;
    const char *copies;
    bool banner;
};

const job_row job_rows[] = {
    {"banner", "vorqi1", "", "1", true},
    {"banner_among_options", "vorqi2", "cpi=12 lpi=8", "1", true},
    {"two_copies_one_banner", "vorqi3", "", "2", true},
    {"nobanner", "vorqi4", "nobanner", "1", false},
    {"nobanner_among_options", "vorqi5", "cpi=12  nobanner lpi=8", "2", false},
};

TEST(interface, sends_the_files_as_one_job_per_copy) {
    const std::string first = deploy::postscript_job();
    const std::string second = deploy::binary_job();
    // One row after the other, each with a print server of its own at the
    // test's address.
    const std::string address = harness::test_address();
    for (const auto &row : job_rows) {
        SCOPED_TRACE(row.name);
        harness::temp_dir work;
        // File names that a shell would take apart, one beginning with '-'.
        const std::string file_a = work / "-first part.ps";
        const std::string file_b = work / "second;$(touch x)";
        harness::write_file(file_a, first);
        harness::write_file(file_b, second);
        deploy::forget_printer(row.printer);
        int copies = std::stoi(row.copies);
        harness::print_server emu(address, {"--no-config", "--count", row.copies});
        ASSERT_TRUE(emu.ready());

        const std::string request = std::string(row.printer) + "-12";
        harness::command cmd;
        cmd.argv = {interface_for(work, address),
                    request,
                    "bob",
                    "the title",
                    row.copies,
                    row.options,
                    file_a,
                    file_b};
        cmd.cwd = work.path();
        harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, "");
        harness::result emu_res = emu.wait(10);
        EXPECT_EQ(emu_res.exit_code, 0) << emu_res.err;

        for (int n = 1; n <= copies; ++n) {
            SCOPED_TRACE("copy " + std::to_string(n));
            std::string received = emu.received(n);
            std::string expected = first + second;
            if (row.banner && n == 1)
                expected = deploy::banner_page("bob", request, {file_a, file_b}, true,
                                               deploy::banner_date(received)) +
                           expected;
            EXPECT_EQ(harness::escaped(received), harness::escaped(expected));
        }
        EXPECT_FALSE(emu.has(copies + 1));
        EXPECT_EQ(deploy::last_request(row.printer), row.banner ? request : "");
        EXPECT_FALSE(harness::file_exists(work / "x")) << "a file name was evaluated";
    }
}

TEST(interface, refuses_a_request_it_cannot_send_before_connecting) {
    // The emulator at this address would store any job it got.
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config"});
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    const std::string file = work / "job";
    harness::write_file(file, deploy::postscript_job());
    const std::string good = interface_for(work, address);
    harness::temp_dir elsewhere;
    const std::string bad_host = interface_for(elsewhere, "print_server");
    harness::temp_dir elsewhere2;
    const std::string bad_port = interface_for(elsewhere2, address, "0");

    struct row {
        const char *name;
        std::vector<std::string> argv;
        std::string err;
    };
    const row rows[] = {
        {"no_file",
         {good, "vorqi6-1", "bob", "t", "1", ""},
         "vorprint-interface: usage: vorprint-interface request-id user title copies options "
         "file...\n"},
        {"unreadable_file",
         {good, "vorqi6-1", "bob", "t", "1", "", file, work / "missing"},
         "vorprint-interface: cannot read \"" + (work / "missing") + "\"\n"},
        {"copies_zero",
         {good, "vorqi6-1", "bob", "t", "0", "", file},
         "vorprint-interface: bad number of copies \"0\"\n"},
        {"copies_not_decimal",
         {good, "vorqi6-1", "bob", "t", "2x", "", file},
         "vorprint-interface: bad number of copies \"2x\"\n"},
        {"host_not_set_right",
         {bad_host, "vorqi6-1", "bob", "t", "1", "", file},
         "vorprint-interface: bad print server host \"print_server\" at the top of " + bad_host +
             "\n"},
        {"port_not_set_right",
         {bad_port, "vorqi6-1", "bob", "t", "1", "", file},
         "vorprint-interface: bad print server port \"0\" at the top of " + bad_port + "\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        harness::command cmd;
        cmd.argv = r.argv;
        cmd.timeout = 10;
        harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, 1) << harness::describe(cmd, res);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, r.err);
    }
    harness::result out = emu.stop();
    EXPECT_EQ(out.out, "") << "the emulator saw a job";
}

// A copy that vorfilter did not deliver, or whose files cat could not read
// whole (a stand-in cat that fails after part of the file), fails the
// request with a line that says which.
struct failure_row {
    const char *name;
    std::vector<std::string> fault; // the emulator's options
    const char *cat;                // a stand-in for cat, or null
    std::string last;               // the last line, the address in place of an @
};

const failure_row failure_rows[] = {
    {"vorfilter_fails",
     {"--reset-after", "1000"},
     nullptr,
     "vorprint-interface: vorfilter did not deliver copy 1 of vorqi7-3 to @:9100\n"},
    {"cat_fails",
     {"--count", "1"},
     "#!/bin/sh\nprintf 'part of it'\nexit 1\n",
     "vorprint-interface: cannot read the files of copy 1 of vorqi7-3: cat failed\n"},
};

TEST(interface, an_undelivered_copy_fails_the_request) {
    const std::string address = harness::test_address();
    for (const auto &row : failure_rows) {
        SCOPED_TRACE(row.name);
        harness::temp_dir work;
        const std::string file = work / "big";
        harness::write_file(file, std::string(4 << 20, 'x'));
        std::vector<std::string> args = {"--no-config"};
        args.insert(args.end(), row.fault.begin(), row.fault.end());
        harness::print_server server(address, args);
        ASSERT_TRUE(server.ready());
        harness::command cmd;
        cmd.argv = {interface_for(work, address), "vorqi7-3", "bob", "t", "2", "nobanner", file};
        if (row.cat != nullptr) {
            harness::write_file(work / "cat", row.cat);
            chmod((work / "cat").c_str(), 0755);
            cmd.path_prefix = work.path();
        }
        harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, 1) << harness::describe(cmd, res);
        std::string last = row.last;
        if (const std::size_t at = last.find('@'); at != std::string::npos)
            last.replace(at, 1, address);
        ASSERT_GE(res.err.size(), last.size()) << harness::describe(cmd, res);
        EXPECT_EQ(res.err.substr(res.err.size() - last.size()), last);
        server.stop();
    }
}

// SIGKILL of the interface program, which passes nothing on, leaves no
// vorfilter either: vorfilter ends with the program that started it.
TEST(interface, killing_it_leaves_no_vorfilter) {
    // No print server listens, so vorfilter waits for one.
    const std::string address = harness::test_address();
    harness::temp_dir work;
    const std::string file = work / "job";
    harness::write_file(file, deploy::postscript_job());
    harness::command cmd;
    cmd.argv = {interface_for(work, address), "vorqi9-1", "bob", "t", "1", "", file};
    // The FIFO's directory, which a killed program cannot remove, goes with the test's.
    cmd.env_extra = {"TMPDIR=" + work.path()};
    harness::process proc(cmd);
    ASSERT_TRUE(harness::wait_until(
        [&] {
            return !deploy::processes_with_argument(address, harness::vorfilter_test_path).empty();
        },
        10))
        << "vorfilter did not start";
    proc.send_signal(SIGKILL);
    proc.wait(10);
    EXPECT_TRUE(deploy::no_process_with_argument(address, 10, harness::vorfilter_test_path))
        << "vorfilter left running";
}

TEST(interface, cancelling_the_request_ends_its_vorfilter) {
    // No print server listens, so vorfilter is still waiting for one.
    const std::string address = harness::test_address();
    harness::temp_dir work;
    const std::string file = work / "job";
    harness::write_file(file, deploy::postscript_job());
    harness::command cmd;
    cmd.argv = {interface_for(work, address), "vorqi8-1", "bob", "t", "1", "", file};
    deploy::expect_sigterm_leaves_nothing_running(cmd, address);
}

} // namespace
