// The CUPS backend run directly, as CUPS runs it: its discovery line, its
// device URI checks, the runs of the filter's core it makes for a job, its
// exit codes, its waits, and its end when the job is cancelled or the
// backend is killed.
#include "deploy_support.h"
#include "fdio.h"
#include "harness.h"
#include "printout.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cups/sidechannel.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    // The emulator at ADDRESS would get the job if the host were cut at the NUL.
    {"host_with_nul", "vorprint://ADDRESS%00.evil.example:9100",
     "bad device URI \"vorprint://ADDRESS%00.evil.example:9100\": bad host name "
     "\"ADDRESS%00.evil.example\""},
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
    // The print server stops taking data for longer than the URI's
    // contimeout after the first 1000 bytes of a 4 MiB job, and then goes
    // on: contimeout limits the connecting only. The stall's lines, which
    // carry a byte count, are checked apart.
    bool stalls = false;
    // The job is PDF: no page goes ahead of it, a WARNING says so, and the request is recorded
    // all the same.
    bool pdf = false;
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
    {"unknown_options_are_ignored", "vorqn7", "/?colour=red&banner=no&snmp=no", "", "1", true,
     false, 1,
     "WARNING: the device URI's option \"colour=red\" is not known and is ignored\n"
     "WARNING: the device URI's option \"snmp=no\" is not known and is ignored\n"},
    // A queue name with '-' gets a last-request file of its own.
    {"queue_name_with_dash", "vorq-b", "", "", "1", true, true, 1},
    {"stall_longer_than_contimeout", "vorqn8", "/?contimeout=1&banner=no", "", "1", true, false, 1,
     "", true},
    {"pdf_gets_no_banner", "vorq-p", "", "", "2", true, true, 2, "", false, true},
    {"pdf_from_stdin_gets_no_banner", "vorqp2", "", "", "1", false, true, 1, "", false, true},
};

// The lines of a stall that the print server recovers from, taken out of
// err; "" when they are not all there.
std::string without_stall_lines(const std::string &err) {
    const std::string stall = "WARNING: the print server has taken no data for ";
    const std::string wanted[] = {"STATE: +offline-report\n", "STATE: -offline-report\n",
                                  "WARNING: the print server is taking data again\n"};
    std::string rest = err;
    for (const std::string &line : wanted) {
        size_t at = rest.find(line);
        if (at == std::string::npos)
            return "";
        rest.erase(at, line.size());
    }
    size_t at = rest.find(stall);
    if (at == std::string::npos)
        return "";
    for (; at != std::string::npos; at = rest.find(stall))
        rest.erase(at, rest.find('\n', at) + 1 - at);
    return rest;
}

TEST(backend, sends_the_job_once_per_copy) {
    const std::string user = "ann smith";
    const std::string title = "report; $(touch x) 'q'";
    const std::string postscript = deploy::postscript_job();
    const std::string big(4 << 20, 'x');
    const std::string pdf = printout::one_page_pdf("report");
    // One row after the other, each with a print server of its own at the
    // test's address.
    const std::string address = harness::test_address();
    for (const auto &row : job_rows) {
        SCOPED_TRACE(row.name);
        const std::string &job = row.stalls ? big : row.pdf ? pdf : postscript;
        harness::temp_dir work;
        harness::write_file(work / "job", job);
        deploy::forget_printer(request_file(row.printer));
        std::vector<std::string> emu_args = {"--no-config", "--count", std::to_string(row.runs)};
        if (row.stalls)
            emu_args.insert(emu_args.end(), {"--stall-after", "1000", "--stall-for", "3"});
        harness::print_server emu(address, emu_args);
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
        // Each copy's end said, a WARNING once the backend has warned (cupsd's job status takes
        // no INFO after a WARNING), then a PAGE line per copy of a job file; a job on standard
        // input has been counted by the filters before the backend.
        std::string info = row.warnings;
        bool warned = *row.warnings != '\0' || row.stalls;
        for (int copy = 1; copy <= row.runs; ++copy) {
            const std::string n = std::to_string(copy) + " of " + std::to_string(row.runs);
            const bool pdf_line = row.pdf && row.banner && copy == 1;
            warned = warned || pdf_line;
            info += "INFO: Sending copy " + n + " to " + address + ":9100\n" +
                    (pdf_line ? "WARNING: no banner page: the job is PDF, which not every printer "
                                "prints with a page ahead of it\n"
                              : "") +
                    "INFO: Waiting for printer to finish.\n" + (warned ? "WARNING: " : "INFO: ") +
                    "copy " + n +
                    " delivered: the print server has taken all of it and closed the "
                    "connection\n" +
                    (row.from_file ? "PAGE: 1 1\n" : "");
        }
        EXPECT_EQ(row.stalls ? without_stall_lines(res.err) : res.err, info) << res.err;
        harness::result emu_res = emu.wait(10);
        EXPECT_EQ(emu_res.exit_code, 0) << emu_res.err;

        // The page shows the queue as it is named; its last-request file is keyed by the
        // escaped form.
        const std::string request = request_file(row.printer) + "-7";
        for (int n = 1; n <= row.runs; ++n) {
            SCOPED_TRACE("connection " + std::to_string(n));
            std::string received = emu.received(n);
            std::string expected = job;
            if (row.banner && !row.pdf && n == 1)
                expected = deploy::banner_page(user, std::string(row.printer) + "-7", {title}, true,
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
    // The filter's words, with the cause: the bytes that the print server's TCP had taken and
    // those sent, of which the first block at least.
    const std::string last_start = "ERROR: the job did not reach the print server completely: it "
                                   "reset the connection after taking ";
    EXPECT_EQ(res.err.substr(0, first.size()), first) << harness::describe(cmd, res);
    ASSERT_GE(res.err.size(), 2u);
    const std::string last = res.err.substr(res.err.rfind('\n', res.err.size() - 2) + 1);
    unsigned long long taken = 0, sent = 0;
    ASSERT_EQ(last.rfind(last_start, 0), 0u) << harness::describe(cmd, res);
    ASSERT_EQ(std::sscanf(last.c_str() + last_start.size(), "%llu of the %llu", &taken, &sent), 2)
        << last;
    EXPECT_EQ(last, last_start + std::to_string(taken) + " of the " + std::to_string(sent) +
                        " bytes sent so far\n");
    EXPECT_LE(taken, sent);
    EXPECT_GE(sent, 1024u);
    EXPECT_EQ(res.err.find("copy 2"), std::string::npos) << "a second copy after a failure";
    emu.stop();
}

// A job of two copies whose first copy arrived whole, with its banner page,
// and whose second copy failed (refused, with contimeout ending the wait)
// or was cancelled while it waited: nothing is recorded before the last copy
// has arrived, so that CUPS's next attempt of the job, a retry or the run
// again after a restart, starts with the banner page again.
TEST(backend, a_job_whose_later_copy_failed_gets_its_banner_when_sent_again) {
    struct row {
        const char *name;
        const char *printer;
        bool cancel; // SIGTERM once copy 2 cannot connect; else contimeout ends it
    };
    const row rows[] = {
        {"second_copy_refused", "vorqr1", false},
        {"cancelled_at_the_second_copy", "vorqr2", true},
    };
    const std::string address = harness::test_address();
    const std::string job = deploy::postscript_job();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir work;
        harness::write_file(work / "job", job);
        deploy::forget_printer(request_file(r.printer));
        const std::string request = request_file(r.printer) + "-11";
        harness::command cmd = backend(job_uri(address, "/?contimeout=1"),
                                       {"11", "ann", "t", "2", "", work / "job"}, r.printer);
        {
            // One connection, and then no print server: copy 2 is refused.
            harness::print_server emu(address, {"--no-config", "--count", "1"});
            ASSERT_TRUE(emu.ready());
            harness::process proc(cmd);
            if (r.cancel) {
                ASSERT_TRUE(harness::wait_until(
                    [&] {
                        const std::string err = proc.err_so_far();
                        return err.find("WARNING: cannot connect", err.find("copy 2 of 2")) !=
                               std::string::npos;
                    },
                    15))
                    << proc.err_so_far();
                // Recorded only once the last copy has arrived.
                EXPECT_EQ(deploy::last_request(request_file(r.printer)), "")
                    << "copy 1 recorded its banner";
                proc.send_signal(SIGTERM);
            }
            harness::result res = proc.wait(20);
            if (r.cancel)
                EXPECT_EQ(res.signal, SIGTERM) << "exit " << res.exit_code << "\n" << res.err;
            else
                EXPECT_EQ(res.exit_code, backend_failed) << res.err;
            EXPECT_NE(res.err.find("INFO: Sending copy 2 of 2"), std::string::npos) << res.err;
            EXPECT_EQ(res.err.find("WARNING: cannot remove"), std::string::npos) << res.err;
            emu.wait(10);
            std::string received = emu.received(1);
            EXPECT_EQ(harness::escaped(received),
                      harness::escaped(deploy::banner_page("ann", request, {"t"}, true,
                                                           deploy::banner_date(received)) +
                                       job));
            EXPECT_EQ(deploy::last_request(request_file(r.printer)), "")
                << "the failed attempt's record is left";
        }
        harness::print_server emu(address, {"--no-config", "--count", "2"});
        ASSERT_TRUE(emu.ready());
        harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, backend_ok) << harness::describe(cmd, res);
        emu.wait(10);
        std::string received = emu.received(1);
        EXPECT_EQ(harness::escaped(received),
                  harness::escaped(deploy::banner_page("ann", request, {"t"}, true,
                                                       deploy::banner_date(received)) +
                                   job));
        EXPECT_EQ(harness::escaped(emu.received(2)), harness::escaped(job));
        EXPECT_EQ(deploy::last_request(request_file(r.printer)), request);
        deploy::forget_printer(request_file(r.printer));
    }
}

// The backend started as cupsd starts it: the job file as argument 6,
// DEVICE_URI, descriptor 4 a socket whose other end is closed (cupsd does not
// keep it open for a raw queue), or held by the filters of a queue that has
// them (side_channel, where the test gets that end), and descriptors 3 and 5
// left open by the scheduler; standard error to a file. In a process group of
// its own.
// Waits up to seconds for the file at path to hold text; says whether it came to.
bool comes_to_hold(const std::string &path, const std::string &text, double seconds) {
    return harness::wait_until(
        [&] { return harness::read_file(path).find(text) != std::string::npos; }, seconds);
}

class as_cupsd_runs {
  public:
    as_cupsd_runs(const std::string &uri, const std::string &job, const std::string &err_path,
                  int *side_channel = nullptr) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("no socket pair");
        const std::string device = "DEVICE_URI=" + uri;
        const std::string printer = "PRINTER=vorqk";
        const std::string printers =
            std::string("VORFILTER_TEST_PRINTERS_DIR=") + harness::test_printers_dir;
        const char *argv[] = {deploy::backend_path, "13",   "ann", "t", "1", "",
                              job.c_str(),          nullptr};
        const char *envp[] = {device.c_str(), printer.c_str(), printers.c_str(),
                              "PATH=/usr/bin:/bin", nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int null_fd = open("/dev/null", O_RDWR);
            int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The channel moved out of the way first: a dup2 onto itself (the pair made as 3 and
            // 4) would leave it to be closed at the exec.
            const int channel = fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
            if (null_fd < 0 || err_fd < 0 || channel < 0 || dup2(null_fd, 0) < 0 ||
                dup2(null_fd, 1) < 0 || dup2(err_fd, 2) < 0 || dup2(channel, 4) < 0 ||
                dup2(null_fd, 3) < 0 || dup2(null_fd, 5) < 0)
                _exit(126);
            execve(argv[0], const_cast<char **>(argv), const_cast<char **>(envp));
            _exit(127);
        }
        if (side_channel != nullptr)
            *side_channel = pair[0];
        else
            close(pair[0]);
        close(pair[1]);
        if (pid_ < 0)
            throw std::runtime_error("cannot fork");
    }
    ~as_cupsd_runs() {
        if (!reaped_) {
            kill(-pid_, SIGKILL);
            wait(1);
        }
    }
    as_cupsd_runs(const as_cupsd_runs &) = delete;
    as_cupsd_runs &operator=(const as_cupsd_runs &) = delete;

    pid_t pid() const { return pid_; }
    // The backend's own CPU time so far, in clock ticks.
    long cpu_ticks() const {
        std::string stat = harness::read_file("/proc/" + std::to_string(pid_) + "/stat");
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long user = 0, system = 0;
        for (int n = 3; n <= 15 && rest >> field; ++n) {
            if (n == 14)
                user = std::stol(field);
            if (n == 15)
                system = std::stol(field);
        }
        return user + system;
    }
    // Waits up to timeout seconds for the backend's end; its wait status,
    // or -1 when it did not end.
    int wait(double timeout) {
        int status = -1;
        harness::wait_until(
            [&] {
                reaped_ = reaped_ || waitpid(pid_, &status, WNOHANG) == pid_;
                return reaped_;
            },
            timeout);
        return reaped_ ? status : -1;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The descriptors a process holds, by number.
std::vector<int> descriptors_of(pid_t pid) {
    std::vector<int> fds;
    std::error_code ec;
    for (const auto &entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        fds.push_back(std::stoi(entry.path().filename()));
    std::sort(fds.begin(), fds.end());
    return fds;
}

// What the descriptors of a process are, by number, each as its target.
std::vector<std::string> descriptor_targets(pid_t pid) {
    std::vector<std::string> targets;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    std::error_code ec;
    for (int fd : descriptors_of(pid))
        targets.push_back(std::to_string(fd) + " " +
                          std::filesystem::read_symlink(dir + std::to_string(fd), ec).string());
    return targets;
}

TEST(backend, waits_asleep_and_a_cancel_is_seen_while_the_side_channel_is_ready) {
    // Nothing listens at the address: the filter's core tries again every 5
    // seconds, in the backend's own process, which sleeps meanwhile.
    const std::string address = harness::test_address();
    harness::temp_dir work;
    harness::write_file(work / "job", deploy::postscript_job());
    as_cupsd_runs backend(job_uri(address), work / "job", work / "err");
    ASSERT_TRUE(comes_to_hold(work / "err", "WARNING: cannot connect", 10))
        << harness::read_file(work / "err");
    // Between its attempts the backend holds what it was started with (the
    // side channel its one socket), the job file and its signal descriptor:
    // no attempt leaves its socket, and the next attempt leaves the same.
    const std::vector<std::string> held = descriptor_targets(backend.pid());
    // Each entry is "FD TARGET"; the targets that start with start.
    const auto count = [&](const std::string &start) {
        return std::count_if(held.begin(), held.end(), [&](const std::string &t) {
            return t.compare(t.find(' ') + 1, start.size(), start) == 0;
        });
    };
    EXPECT_EQ(count("anon_inode:[signalfd]"), 1) << testing::PrintToString(held);
    EXPECT_EQ(count(work / "job"), 1) << testing::PrintToString(held);
    EXPECT_EQ(count("socket:"), 1) << testing::PrintToString(held);

    // A busy loop would take a whole core; a tenth of the wall time is
    // generous for a backend that sleeps. The wait spans the next attempt.
    const long before = backend.cpu_ticks();
    const long long start = fdio::now_ms();
    usleep(6000000);
    const long used_ms = (backend.cpu_ticks() - before) * 1000 / sysconf(_SC_CLK_TCK);
    EXPECT_LT(used_ms, (fdio::now_ms() - start) / 10) << "the waiting backend uses CPU";
    EXPECT_EQ(descriptor_targets(backend.pid()), held) << "an attempt left a descriptor";

    // SIGTERM to the backend alone, while descriptor 4 is always ready.
    kill(backend.pid(), SIGTERM);
    const int status = backend.wait(10);
    ASSERT_NE(status, -1) << "the cancel was not seen";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    const std::string err = harness::read_file(work / "err");
    EXPECT_EQ(err.find("ERROR"), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("STATE: -connecting-to-device\n")) << err;
}

// A request on the side channel as a filter before the backend makes it, with libcups over its
// end of the channel as descriptor 4 (in a process of its own): the status, and the answer's
// bytes.
std::pair<cups_sc_status_t, std::string> side_channel_request(int channel,
                                                              cups_sc_command_t command) {
    int answer[2];
    if (pipe(answer) != 0)
        return {CUPS_SC_STATUS_IO_ERROR, "no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        close(answer[0]);
        if (dup2(channel, CUPS_SC_FD) != CUPS_SC_FD)
            _exit(1);
        char data[64];
        int length = sizeof data;
        const cups_sc_status_t status = cupsSideChannelDoRequest(command, data, &length, 5.0);
        const char head = static_cast<char>(status);
        const bool written =
            write(answer[1], &head, 1) == 1 &&
            write(answer[1], data, static_cast<std::size_t>(std::max(length, 0))) ==
                std::max(length, 0);
        _exit(written ? 0 : 1);
    }
    close(answer[1]);
    std::string said;
    char buf[128];
    for (ssize_t n; (n = read(answer[0], buf, sizeof buf)) > 0;)
        said.append(buf, static_cast<std::size_t>(n));
    close(answer[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0 || said.empty())
        return {CUPS_SC_STATUS_IO_ERROR, "the request failed"};
    return {static_cast<cups_sc_status_t>(said[0]), said.substr(1)};
}

// The side channel's questions about the print server, asked while the backend cannot reach
// it and once it is connected (the print server holds the job unread, so that the backend
// waits for its close): whether the device is online and connected, in CUPS's codes; what
// the backend does not answer is said to be so.
TEST(backend, answers_the_side_channel_as_the_print_server_is) {
    struct row {
        const char *name;
        bool connected;
        cups_sc_command_t command;
        cups_sc_status_t status;
        std::string data;
    };
    const row rows[] = {
        {"state_while_down", false, CUPS_SC_CMD_GET_STATE, CUPS_SC_STATUS_OK,
         std::string(1, CUPS_SC_STATE_OFFLINE)},
        {"connected_while_down", false, CUPS_SC_CMD_GET_CONNECTED, CUPS_SC_STATUS_OK,
         std::string(1, '\0')},
        {"device_id", false, CUPS_SC_CMD_GET_DEVICE_ID, CUPS_SC_STATUS_NOT_IMPLEMENTED, ""},
        {"state_once_connected", true, CUPS_SC_CMD_GET_STATE, CUPS_SC_STATUS_OK,
         std::string(1, CUPS_SC_STATE_ONLINE)},
        {"connected_once_connected", true, CUPS_SC_CMD_GET_CONNECTED, CUPS_SC_STATUS_OK,
         std::string(1, '\1')},
    };
    const std::string address = harness::test_address();
    harness::temp_dir work;
    harness::write_file(work / "job", deploy::postscript_job());
    int channel = -1;
    as_cupsd_runs backend(job_uri(address, "/?banner=no"), work / "job", work / "err", &channel);
    ASSERT_GE(channel, 0);
    const auto err_has = [&](const std::string &line) {
        return comes_to_hold(work / "err", line, 15);
    };
    ASSERT_TRUE(err_has("WARNING: cannot connect")) << harness::read_file(work / "err");
    std::unique_ptr<harness::print_server> emu;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.connected && !emu) {
            emu = std::make_unique<harness::print_server>(
                address, std::vector<std::string>{"--no-config", "--never-read", "30"});
            ASSERT_TRUE(emu->ready());
            ASSERT_TRUE(err_has("WARNING: connected to " + address + ":9100\n"))
                << harness::read_file(work / "err");
        }
        const auto [status, data] = side_channel_request(channel, r.command);
        EXPECT_EQ(status, r.status) << data;
        EXPECT_EQ(harness::escaped(data), harness::escaped(r.data));
    }
    close(channel);
}

// A filter's requests on the side channel, one message each way as backend(7)
// frames them, answered while the print server does not answer, by the
// backend alone: no part of libcups is loaded for them.
TEST(backend, answers_the_side_channel_s_requests_by_itself) {
    const std::string address = harness::test_address();
    harness::temp_dir work;
    harness::write_file(work / "job", deploy::postscript_job());
    int channel = -1;
    as_cupsd_runs backend(job_uri(address), work / "job", work / "err", &channel);
    ASSERT_GE(channel, 0);
    ASSERT_TRUE(comes_to_hold(work / "err", "WARNING: cannot connect", 10))
        << harness::read_file(work / "err");
    const auto bytes = [](std::initializer_list<int> values) {
        std::string out;
        for (int v : values)
            out += static_cast<char>(v);
        return out;
    };
    struct row {
        const char *name;
        std::string request, reply;
    };
    const row rows[] = {
        {"connected", bytes({CUPS_SC_CMD_GET_CONNECTED, CUPS_SC_STATUS_NONE, 0, 0}),
         bytes({CUPS_SC_CMD_GET_CONNECTED, CUPS_SC_STATUS_OK, 0, 1, 0})},
        {"state", bytes({CUPS_SC_CMD_GET_STATE, CUPS_SC_STATUS_NONE, 0, 0}),
         bytes({CUPS_SC_CMD_GET_STATE, CUPS_SC_STATUS_OK, 0, 1, CUPS_SC_STATE_OFFLINE})},
        {"device_id", bytes({CUPS_SC_CMD_GET_DEVICE_ID, CUPS_SC_STATUS_NONE, 0, 0}),
         bytes({CUPS_SC_CMD_GET_DEVICE_ID, CUPS_SC_STATUS_NOT_IMPLEMENTED, 0, 0})},
        {"snmp_get",
         bytes({CUPS_SC_CMD_SNMP_GET, CUPS_SC_STATUS_NONE, 0, 5, '.', '1', '.', '3', 0}),
         bytes({CUPS_SC_CMD_SNMP_GET, CUPS_SC_STATUS_NOT_IMPLEMENTED, 0, 0})},
    };
    const int fd = channel;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(fdio::write_all(fd, r.request.data(), r.request.size()));
        pollfd reply = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&reply, 1, 10000), 1) << "no reply";
        char got[64];
        const ssize_t n = read(fd, got, sizeof got);
        ASSERT_GT(n, 0);
        EXPECT_EQ(harness::escaped(std::string(got, static_cast<std::size_t>(n))),
                  harness::escaped(r.reply));
    }
    const std::string maps = harness::read_file("/proc/" + std::to_string(backend.pid()) + "/maps");
    EXPECT_EQ(maps.find("libcups"), std::string::npos) << maps;
    kill(backend.pid(), SIGTERM);
    const int status = backend.wait(10);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// A backend killed mid-job (cupsd stops its backends by SIGKILL) resets its
// connection: the stalled print server, reading again, gets no more than
// its TCP had taken, never the rest of what the backend's system held with
// an end that passes for the job's.
TEST(backend, a_killed_backend_resets_its_connection) {
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config", "--stall-after", "1000", "--stall-for", "6",
                                        "--receive-buffer", "16384", "--count", "1"});
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    harness::write_file(work / "job", std::string(4 << 20, 'x'));
    as_cupsd_runs backend(job_uri(address, "/?banner=no"), work / "job", work / "err");
    const std::string stall = "WARNING: the print server has taken no data for ";
    ASSERT_TRUE(comes_to_hold(work / "err", stall, 15)) << harness::read_file(work / "err");
    const std::string err = harness::read_file(work / "err");
    unsigned long long taken = 0;
    ASSERT_EQ(std::sscanf(err.c_str() + err.find(stall) + stall.size(),
                          "%*d seconds (%llu bytes taken so far)", &taken),
              1)
        << err;
    // SIGKILL to the backend alone, not to its group.
    kill(backend.pid(), SIGKILL);
    EXPECT_NE(backend.wait(10), -1);
    ASSERT_TRUE(emu.reported(1, 20)) << emu.out_so_far();
    EXPECT_GT(emu.received().size(), 0u);
    EXPECT_LE(emu.received().size(), taken) << "the killed backend's connection ended in order";
}

// The filter's core in the backend finds no socket to be had: the line
// says so, and the job fails.
TEST(backend, says_why_the_job_did_not_go_out) {
    const std::string address = harness::test_address();
    // The lowest limit of descriptors that leaves room for the loader, the
    // job file and the signal descriptor (the backend then goes as far as
    // its first copy) leaves none for the connection. Without a banner page, so that the
    // record of the request is not looked at (which the limit fails too).
    harness::temp_dir work;
    harness::write_file(work / "job", deploy::postscript_job());
    harness::result res;
    for (int limit = 4; limit < 32; ++limit) {
        harness::command cmd =
            backend(job_uri(address, "/?banner=no"), {"10", "ann", "t", "1", "", work / "job"});
        cmd.argv.insert(cmd.argv.begin(), {"prlimit", "--nofile=" + std::to_string(limit), "--"});
        res = harness::run(cmd);
        if (res.err.find("INFO: Sending copy") != std::string::npos)
            break;
    }
    EXPECT_EQ(res.exit_code, backend_failed) << res.err;
    EXPECT_EQ(res.err, "INFO: Sending copy 1 of 1 to " + address +
                           ":9100\nERROR: can't get socket: Too many open files\n");
}

// A print server that never answers (its host cannot be found in the
// tests' network namespace, or it refuses the first attempt and a later one
// hangs, its SYNs dropped): the backend gives up after contimeout, counted
// from the copy's start, and soon after it, or, for a job of a class, after
// a pause hands the job back to the class, as CUPS's network backends do, so
// that it does not hop from member to member without pause. ADDRESS stands
// for the test's own address.
struct giving_up_row {
    const char *name;
    const char *uri;
    const char *job_id;
    const char *class_name;   // CLASS, or null
    bool later_attempts_hang; // SYNs are dropped once the first attempt was refused
    const char *err;
    long long at_least_ms;
};

const char *const host_not_found_lines =
    "INFO: Sending copy 1 of 1 to no-such-host.invalid:9100\n"
    "STATE: +connecting-to-device\n"
    "WARNING: host no-such-host.invalid not found, trying again every 5 seconds\n"
    "STATE: -connecting-to-device\n";

const giving_up_row giving_up_rows[] = {
    {"contimeout", "vorprint://no-such-host.invalid/?contimeout=2", "11", nullptr, false,
     "ERROR: the print server no-such-host.invalid:9100 did not answer within 2 seconds\n", 2000},
    {"class_job", "vorprint://no-such-host.invalid/", "12", "labs", false,
     "WARNING: the print server no-such-host.invalid:9100 does not answer: the job goes to the "
     "next printer of class labs\n",
     5000},
    // Past the first retry pause (5 seconds), so that the hanging attempt's wait is the one
    // that contimeout must cut short. Last, since it skips outside the suite's own namespace.
    {"contimeout_while_an_attempt_hangs", "vorprint://ADDRESS/?contimeout=7", "13", nullptr, true,
     "INFO: Sending copy 1 of 1 to ADDRESS:9100\n"
     "STATE: +connecting-to-device\n"
     "WARNING: cannot connect to ADDRESS:9100: Connection refused, trying again every 5 seconds\n"
     "STATE: -connecting-to-device\n"
     "ERROR: the print server ADDRESS:9100 did not answer within 7 seconds\n",
     7000},
};

TEST(backend, gives_up_on_a_print_server_that_does_not_answer) {
    const std::string address = harness::test_address();
    for (const giving_up_row &row : giving_up_rows) {
        SCOPED_TRACE(row.name);
        harness::temp_dir work;
        harness::write_file(work / "job", deploy::postscript_job());
        harness::command cmd = backend(with_address(row.uri, address),
                                       {row.job_id, "ann", "t", "1", "", work / "job"});
        if (row.class_name != nullptr)
            cmd.env_extra.push_back(std::string("CLASS=") + row.class_name);
        const long long start = fdio::now_ms();
        harness::process proc(cmd);
        std::unique_ptr<harness::syn_drop> rule;
        if (row.later_attempts_hang) {
            ASSERT_TRUE(harness::wait_until(
                [&] {
                    return proc.err_so_far().find("WARNING: cannot connect") != std::string::npos;
                },
                4))
                << proc.err_so_far();
            rule = std::make_unique<harness::syn_drop>(address, std::stoi(harness::job_port));
            if (rule->not_isolated())
                GTEST_SKIP() << rule->error();
            ASSERT_EQ(rule->error(), "");
        }
        harness::result res = proc.wait(20);
        const long long took = fdio::now_ms() - start;
        EXPECT_EQ(res.exit_code, backend_failed) << res.err;
        const std::string err = with_address(row.err, address);
        EXPECT_EQ(res.err, row.later_attempts_hang ? err : host_not_found_lines + err);
        EXPECT_GE(took, row.at_least_ms);
        EXPECT_LT(took, row.at_least_ms + 1000) << "not given up on soon after its time";
    }
}

// A print server whose name is not found at first and is found later (the hosts file, one of
// the test's own in a mount namespace of the backend's, gains it): the connection ends the
// warning with a WARNING, and the copy's end is one too, so that cupsd, which takes no line less
// severe than the last as the job's status, does not keep "not found" once the job has printed.
TEST(backend, a_host_found_later_ends_its_warning) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a hosts file of the test's own needs root (a mount namespace)";
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config", "--count", "1"});
    ASSERT_TRUE(emu.ready());
    harness::temp_dir work;
    harness::write_file(work / "hosts", "127.0.0.1 localhost\n");
    harness::write_file(work / "job", deploy::postscript_job());
    const std::string host = "vorprint-found-later";
    harness::command cmd = backend("vorprint://" + host + ":" + harness::job_port + "/?banner=no",
                                   {"13", "ann", "t", "1", "", work / "job"});
    cmd.argv.insert(cmd.argv.begin(),
                    {"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                     work / "hosts"});
    harness::process proc(cmd);
    const std::string not_found =
        "WARNING: host " + host + " not found, trying again every 5 seconds\n";
    ASSERT_TRUE(harness::wait_until(
        [&] { return proc.err_so_far().find(not_found) != std::string::npos; }, 10))
        << proc.err_so_far();
    {
        // Appended in place: the bind mount shows the file's own contents.
        std::ofstream hosts(work / "hosts", std::ios::app);
        hosts << address << " " << host << "\n";
    }
    harness::result res = proc.wait(20);
    EXPECT_EQ(res.exit_code, backend_ok) << res.err;
    EXPECT_EQ(res.err, "INFO: Sending copy 1 of 1 to " + host +
                           ":9100\nSTATE: +connecting-to-device\n" + not_found +
                           "STATE: -connecting-to-device\nWARNING: connected to " + host +
                           ":9100\nINFO: Waiting for printer to finish.\nWARNING: copy 1 of 1 "
                           "delivered: the print server has taken all of it and closed the "
                           "connection\nPAGE: 1 1\n");
    ASSERT_TRUE(emu.reported(1));
    EXPECT_EQ(emu.received(), deploy::postscript_job());
}

TEST(backend, a_cancel_ends_the_job_and_withdraws_the_reasons_without_an_error) {
    // SIGTERM to the backend alone, or to its whole group as cupsd sends
    // it: while the print server is down, while a connection attempt hangs
    // (the system's own time-out is not waited out), and while it stalls.
    enum class server { down, hangs, stalls };
    struct row {
        const char *name;
        server at;
        bool group;
        const char *wait_for;  // the line seen before the cancel; null: the wait to connect
        const char *withdrawn; // the last line; null: the first copy's
    };
    const row rows[] = {
        {"down", server::down, false, "WARNING: cannot connect", "STATE: -connecting-to-device\n"},
        {"down_group", server::down, true, "WARNING: cannot connect",
         "STATE: -connecting-to-device\n"},
        {"connect_hangs", server::hangs, false, nullptr, nullptr},
        {"stalled", server::stalls, false, "WARNING: the print server has taken no data",
         "STATE: -offline-report\n"},
        {"stalled_group", server::stalls, true, "WARNING: the print server has taken no data",
         "STATE: -offline-report\n"},
    };
    const std::string address = harness::test_address();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<harness::print_server> emu;
        std::unique_ptr<harness::unanswered_port> silent;
        if (r.at == server::stalls) {
            emu = std::make_unique<harness::print_server>(
                address, std::vector<std::string>{"--no-config", "--stall-after", "1000",
                                                  "--stall-for", "60"});
            ASSERT_TRUE(emu->ready());
        }
        if (r.at == server::hangs) {
            silent = std::make_unique<harness::unanswered_port>(address, 9100);
            ASSERT_TRUE(silent->ready());
        }
        harness::temp_dir work;
        harness::write_file(work / "job", r.at == server::stalls ? std::string(4 << 20, 'x')
                                                                 : deploy::postscript_job());
        harness::process proc(
            backend(job_uri(address, "/?banner=no"), {"9", "ann", "t", "1", "", work / "job"}));
        ASSERT_TRUE(harness::wait_until(
            [&] {
                return r.wait_for != nullptr
                           ? proc.err_so_far().find(r.wait_for) != std::string::npos
                           : harness::waits_in_poll(proc.pid(), -1, POLLOUT);
            },
            15))
            << proc.err_so_far();
        if (r.group)
            kill(-proc.pid(), SIGTERM);
        else
            proc.send_signal(SIGTERM);
        harness::result res = proc.wait(10);
        EXPECT_EQ(res.signal, SIGTERM) << "exit " << res.exit_code << "\n" << res.err;
        EXPECT_EQ(res.err.find("ERROR"), std::string::npos) << res.err;
        const std::string last = r.withdrawn != nullptr
                                     ? r.withdrawn
                                     : "INFO: Sending copy 1 of 1 to " + address + ":9100\n";
        EXPECT_TRUE(res.err.ends_with(last)) << res.err;
    }
}

// The end of a copy: by default the backend waits for the print server's
// close for as long as it takes, so that a print server that holds the job
// unread and drops it (a reset, after 12 seconds) fails the job; with
// waiteof=false, CUPS's name for it, a print server that has taken
// everything gets 10 seconds to close, and the copy then counts as
// delivered. The backend says the wait in CUPS's words as soon as the print server has taken
// everything; once it lasts past the stall threshold (2 seconds in the test build) it says so
// with CUPS's reason, naming waiteof=false, and again every 2 seconds with the count of that
// time, so that the line that stays up is never stale; a cancel then ends the copy with the
// warning that it may still print.
TEST(backend, waits_for_the_print_servers_close) {
    enum class then { nothing, cancel };
    struct row {
        const char *name;
        const char *options;
        then act;
        int exit_code; // or -1: ended by SIGTERM
        const char *tail;
    };
    // The first of the lines that say so; the later ones (at 4, 6, ... seconds) are checked apart.
    const std::string waiting_start = "WARNING: Waiting for printer to finish: ";
    const std::string advice =
        " (for a print server that never closes it, the device URI can say ?waiteof=false)";
    const std::string waiting =
        "INFO: Waiting for printer to finish.\nSTATE: +cups-waiting-for-job-completed\n" +
        waiting_start +
        "the print server has taken the whole job and not closed the connection for 2 seconds" +
        advice + "\n";
    // err without the later lines that say so, each of which must count 2 seconds more than
    // the one before.
    auto without_later_waits = [&](const std::string &err) {
        std::string kept;
        int next = 2;
        std::istringstream lines(err);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(waiting_start, 0) == 0) {
                const std::string count = "the whole job and not closed the connection for " +
                                          std::to_string(next) + " seconds" + advice;
                next += 2;
                if (next > 4) {
                    EXPECT_NE(line.find(count), std::string::npos) << line;
                    continue;
                }
            }
            kept += line + "\n";
        }
        return kept;
    };
    const row rows[] = {
        {"lost_when_dropped_unread", "/?banner=no", then::nothing, backend_failed,
         "ERROR: the print server reset the connection after taking the whole job: it may not "
         "have printed it\n"
         "STATE: -cups-waiting-for-job-completed\n"},
        {"bounded_with_waiteof_false", "/?banner=no&waiteof=false", then::nothing, backend_ok,
         "STATE: -cups-waiting-for-job-completed\n"
         "WARNING: copy 1 of 1 delivered: the print server has taken all of it (waiteof=false: "
         "its close was waited for 10 seconds at most)\nPAGE: 1 1\n"},
        {"cancelled_while_waiting", "/?banner=no", then::cancel, -1,
         "STATE: -cups-waiting-for-job-completed\n"
         "WARNING: cancelled after the print server had taken the whole job: it may still "
         "print\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string address = harness::test_address();
        harness::print_server emu(address, {"--no-config", "--never-read", "12", "--count", "1"});
        ASSERT_TRUE(emu.ready());
        harness::temp_dir work;
        harness::write_file(work / "job", deploy::postscript_job());
        harness::process proc(
            backend(job_uri(address, r.options), {"9", "ann", "t", "1", "", work / "job"}));
        // At once: long before the first stall report.
        ASSERT_TRUE(harness::wait_until(
            [&] {
                return proc.err_so_far().find("INFO: Waiting for printer to finish.\n") !=
                       std::string::npos;
            },
            1.5))
            << proc.err_so_far();
        EXPECT_EQ(proc.err_so_far().find("STATE: +cups-waiting"), std::string::npos)
            << proc.err_so_far();
        if (r.act == then::cancel) {
            ASSERT_TRUE(harness::wait_until(
                [&] { return proc.err_so_far().find(waiting_start) != std::string::npos; }, 15))
                << proc.err_so_far();
            proc.send_signal(SIGTERM);
        }
        harness::result res = proc.wait(30);
        auto emu_res = emu.wait(30);
        if (r.exit_code < 0)
            EXPECT_EQ(res.signal, SIGTERM) << "exit " << res.exit_code << "\n" << res.err;
        else
            EXPECT_EQ(res.exit_code, r.exit_code) << res.err;
        EXPECT_EQ(without_later_waits(res.err),
                  "INFO: Sending copy 1 of 1 to " + address + ":9100\n" + waiting + r.tail);
        // The print server's line: the copy was reset, unless the bounded wait let it be.
        EXPECT_NE(emu_res.out.find(r.act == then::cancel ? "reset by the peer"
                                                         : "dropped after the peer's end"),
                  std::string::npos)
            << emu_res.out;
    }
}

} // namespace
