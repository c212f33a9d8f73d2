// The backend's parts one by one: the device URI and its options, the
// job's options and copies, the request id made of the queue name, the
// mapping of the filter's events to CUPS's message lines, and one copy's
// run of the filter's core in the backend's process: how it ends, a cancel,
// what the banner command gets of the backend, and what each copy leaves
// to the next.
#include "backend.h"
#include "device.h"
#include "expected_page.h"
#include "harness.h"
#include "lines.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The addresses in these tables are only text for the parsers and the line
// mapping: nothing here opens a socket, so they stay fixed instead of being
// each test's own.

struct good_uri_row {
    const char *uri;
    const char *host;
    int port;
    bool banner;
    int contimeout;
    std::vector<std::string> unknown;
    bool waiteof = true;
};

TEST(backend_uri, takes_a_host_a_port_and_the_options_apart) {
    const good_uri_row rows[] = {
        {"vorprint://127.0.4.1:9100", "127.0.4.1", 9100, true, 0, {}},
        // No port: the print server's first printer port, as for socket://.
        {"vorprint://ps1", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1/", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1:9101/", "ps1", 9101, true, 0, {}},
        // libcups reads the port as a decimal; leading zeros are allowed.
        {"vorprint://ps1:09100", "ps1", 9100, true, 0, {}},
        {"VORPRINT://PS1:9100", "PS1", 9100, true, 0, {}},
        {"vorprint://ps1:9100/?banner=no", "ps1", 9100, false, 0, {}},
        {"vorprint://ps1:9100?banner=no", "ps1", 9100, false, 0, {}},
        {"vorprint://ps1:9100/?BANNER=Off", "ps1", 9100, false, 0, {}},
        {"vorprint://ps1/?banner=FALSE", "ps1", 9100, false, 0, {}},
        {"vorprint://ps1/?banner=no&banner=yes", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1/?banner=On", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1/?banner=true", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1/?contimeout=30", "ps1", 9100, true, 30, {}},
        {"vorprint://ps1/?ConTimeout=5+banner=no", "ps1", 9100, false, 5, {}},
        // CUPS's name for a bounded wait for the print server's close.
        {"vorprint://ps1/?waiteof=false", "ps1", 9100, true, 0, {}, false},
        {"vorprint://ps1/?WaitEOF=No&banner=no", "ps1", 9100, false, 0, {}, false},
        {"vorprint://ps1/?waiteof=false&waiteof=true", "ps1", 9100, true, 0, {}, true},
        // Options of CUPS's other network backends are ignored, each reported.
        {"vorprint://ps1/?snmp=false&colour=red&banner=no",
         "ps1",
         9100,
         false,
         0,
         {"snmp=false", "colour=red"}},
        {"vorprint://ps1/?snmp", "ps1", 9100, true, 0, {"snmp"}},
        // An escape that decodes to a host name's letter is that letter.
        {"vorprint://p%731/", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1/?&&banner=no&", "ps1", 9100, false, 0, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.uri);
        device::uri got;
        char error[512] = "";
        ASSERT_EQ(device::parse_uri(row.uri, got, error, sizeof error), CUPS_BACKEND_OK) << error;
        EXPECT_STREQ(got.host, row.host);
        EXPECT_EQ(got.port, row.port);
        EXPECT_EQ(got.banner, row.banner);
        EXPECT_EQ(got.contimeout, row.contimeout);
        EXPECT_EQ(got.waiteof, row.waiteof);
        std::vector<std::string> unknown(got.unknown, got.unknown + got.unknown_count);
        EXPECT_EQ(unknown, row.unknown);
    }
}

struct bad_uri_row {
    const char *name;
    const char *uri;
    const char *error;
};

TEST(backend_uri, a_bad_one_is_named_with_its_fault) {
    const bad_uri_row rows[] = {
        {"no_uri", "", "no device URI: expected vorprint://HOST[:PORT][/?OPTIONS]"},
        {"other_scheme", "socket://127.0.4.1:9100",
         "bad device URI \"socket://127.0.4.1:9100\": expected vorprint://HOST[:PORT][/?OPTIONS]"},
        {"no_slashes", "vorprint:127.0.4.1",
         "bad device URI \"vorprint:127.0.4.1\": expected vorprint://HOST[:PORT][/?OPTIONS]"},
        {"empty_port", "vorprint://127.0.4.1:/",
         "bad device URI \"vorprint://127.0.4.1:/\": bad port \"\""},
        {"port_zero", "vorprint://127.0.4.1:0",
         "bad device URI \"vorprint://127.0.4.1:0\": bad port \"0\""},
        {"port_too_big", "vorprint://127.0.4.1:65536",
         "bad device URI \"vorprint://127.0.4.1:65536\": bad port \"65536\""},
        {"port_not_decimal", "vorprint://127.0.4.1:91a",
         "bad device URI \"vorprint://127.0.4.1:91a\": bad port \"91a\""},
        {"empty_host", "vorprint://:9100",
         "bad device URI \"vorprint://:9100\": bad host name \"\""},
        {"host_like_an_option", "vorprint://-x:9100",
         "bad device URI \"vorprint://-x:9100\": bad host name \"-x\""},
        {"host_with_shell_text", "vorprint://h$(touch x);b:9100",
         "bad device URI \"vorprint://h$(touch x);b:9100\": bad host name \"h$(touch x);b\""},
        {"host_with_user", "vorprint://ann@127.0.4.1:9100",
         "bad device URI \"vorprint://ann@127.0.4.1:9100\": bad host name \"ann@127.0.4.1\""},
        {"ipv6_literal", "vorprint://[::1]:9100",
         "bad device URI \"vorprint://[::1]:9100\": the print server speaks IPv4 only"},
        {"ipv6_literal_without_port", "vorprint://[fe80::1]/",
         "bad device URI \"vorprint://[fe80::1]/\": the print server speaks IPv4 only"},
        {"path", "vorprint://127.0.4.1:9100/lp",
         "bad device URI \"vorprint://127.0.4.1:9100/lp\": unexpected path \"/lp\""},
        {"bad_banner_value", "vorprint://127.0.4.1:9100/?banner=maybe",
         "bad device URI \"vorprint://127.0.4.1:9100/?banner=maybe\": bad value of the option "
         "\"banner=maybe\""},
        {"banner_without_value", "vorprint://127.0.4.1/?banner",
         "bad device URI \"vorprint://127.0.4.1/?banner\": bad value of the option \"banner\""},
        {"bad_waiteof_value", "vorprint://127.0.4.1/?waiteof=1",
         "bad device URI \"vorprint://127.0.4.1/?waiteof=1\": bad value of the option "
         "\"waiteof=1\""},
        {"contimeout_zero", "vorprint://127.0.4.1/?contimeout=0",
         "bad device URI \"vorprint://127.0.4.1/?contimeout=0\": bad value of the option "
         "\"contimeout=0\""},
        // Every byte of the host counts: libcups would cut it at the NUL.
        {"host_with_nul", "vorprint://127.0.0.5%00.evil.example:19100",
         "bad device URI \"vorprint://127.0.0.5%00.evil.example:19100\": bad host name "
         "\"127.0.0.5%00.evil.example\""},
        {"host_with_escaped_slash", "vorprint://a%2Fb:9100",
         "bad device URI \"vorprint://a%2Fb:9100\": bad host name \"a%2Fb\""},
        {"host_with_bad_escape", "vorprint://ho%zzst:9100",
         "bad device URI \"vorprint://ho%zzst:9100\": bad host name \"ho%zzst\""},
        {"two_ports", "vorprint://ps1:12:13",
         "bad device URI \"vorprint://ps1:12:13\": bad port \"12:13\""},
        // '+' separates options, as in CUPS's backends; the message quotes
        // the option as written.
        {"contimeout_with_sign", "vorprint://127.0.4.1/?contimeout=+5&banner=no",
         "bad device URI \"vorprint://127.0.4.1/?contimeout=+5&banner=no\": bad value of the "
         "option \"contimeout=+5\""},
        {"contimeout_not_decimal", "vorprint://127.0.4.1/?contimeout=5s",
         "bad device URI \"vorprint://127.0.4.1/?contimeout=5s\": bad value of the option "
         "\"contimeout=5s\""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        device::uri got;
        char error[512] = "";
        EXPECT_EQ(device::parse_uri(row.uri, got, error, sizeof error), CUPS_BACKEND_STOP);
        EXPECT_STREQ(error, row.error);
    }
}

TEST(backend_job, options_and_copies) {
    struct option_row {
        const char *options;
        bool nobanner;
    };
    const option_row options[] = {
        {"", false},
        {"finishings=3 number-up=1", false},
        {"nobanner", true},
        {"finishings=3 nobanner number-up=1", true},
        {"nobanner=true", true},
        {"nobanner=yes", true},
        {"nobanner=false", false},
        {"banner=false", true},
        {"banner=no", true},
        {"Banner=OFF", true},
        {"banner=yes", false},
        {"job-name=nobanner", false},
    };
    for (const auto &row : options) {
        SCOPED_TRACE(row.options);
        EXPECT_EQ(device::options_say_nobanner(row.options), row.nobanner);
    }

    struct copies_row {
        const char *text;
        int copies;
    };
    const copies_row copies[] = {
        {"1", 1},     {"03", 3}, {"9999", 9999}, {"0009999", 9999}, {"0", 0},  {"-1", 0},
        {"10000", 0}, {"", 0},   {"2x", 0},      {" 2", 0},         {"+2", 0},
    };
    for (const auto &row : copies) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(device::parse_copies(row.text), row.copies);
    }
}

TEST(backend_job, request_ids_keep_queues_apart_and_the_job_id_readable) {
    struct row {
        const char *queue;
        const char *request;
    };
    const row rows[] = {
        {"lab", "lab-42"},       {"lab-a", "lab%2Da-42"},
        {"lab-b", "lab%2Db-42"}, {"lab%2Da", "lab%252Da-42"},
        {"lab_a", "lab_a-42"},   {"-", "%2D-42"},
        {"%", "%25-42"},
    };
    std::set<std::string> files;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.queue);
        char request[256];
        ASSERT_TRUE(device::request_id(r.queue, "42", request, sizeof request));
        EXPECT_STREQ(request, r.request);
        // vorfilter names the last-request file after the part before the
        // first '-'; the job id is the part after the last one.
        std::string id = request;
        files.insert(id.substr(0, id.find('-')));
        EXPECT_EQ(id.substr(id.rfind('-') + 1), "42");
    }
    EXPECT_EQ(files.size(), std::size(rows)) << "two queues share a last-request file";
    char small[8];
    EXPECT_FALSE(device::request_id("lab-a", "42", small, sizeof small));
}

struct line_row {
    const char *name;
    lines::state before;
    events::kind what;
    const char *text; // the event's text
    const char *cups; // what the backend writes
    lines::state after;
};

bool operator==(const lines::state &a, const lines::state &b) {
    return a.connecting == b.connecting && a.stalled == b.stalled && a.waiting == b.waiting;
}

TEST(backend_lines, become_cups_message_lines_and_printer_state_reasons) {
    using events::kind;
    const lines::state none{};
    const lines::state connecting = {true, false, false};
    const lines::state stalled = {false, true, false};
    const lines::state waiting = {false, false, true};
    const line_row rows[] = {
        {"connect_fails", none, kind::cannot_connect,
         "cannot connect to 127.0.0.5:9100: Connection refused, trying again every 5 seconds",
         "STATE: +connecting-to-device\nWARNING: cannot connect to 127.0.0.5:9100: Connection "
         "refused, trying again every 5 seconds\n",
         connecting},
        {"host_not_found", none, kind::host_not_found,
         "host ps1 not found, trying again every 5 seconds",
         "STATE: +connecting-to-device\nWARNING: host ps1 not found, trying again every 5 "
         "seconds\n",
         connecting},
        {"not_found_after_refused", connecting, kind::host_not_found,
         "host ps1 not found, trying again every 5 seconds",
         "WARNING: host ps1 not found, trying again every 5 seconds\n", connecting},
        {"connected", connecting, kind::connected, "connected to 127.0.0.5:9100",
         "STATE: -connecting-to-device\nWARNING: connected to 127.0.0.5:9100\n", none},
        {"stalled", none, kind::stalled,
         "the print server has taken no data for 60 seconds (1024 bytes taken so far)",
         "STATE: +offline-report\nWARNING: the print server has taken no data for 60 seconds "
         "(1024 bytes taken so far)\n",
         stalled},
        {"stalled_again", stalled, kind::stalled,
         "the print server has taken no data for 660 seconds (1024 bytes taken so far)",
         "WARNING: the print server has taken no data for 660 seconds (1024 bytes taken so "
         "far)\n",
         stalled},
        {"flowing_again", stalled, kind::flowing, "the print server is taking data again",
         "STATE: -offline-report\nWARNING: the print server is taking data again\n", none},
        {"awaiting_close", none, kind::awaiting_close,
         "the print server has taken the whole job and not closed the connection for 60 seconds",
         "STATE: +cups-waiting-for-job-completed\nWARNING: Waiting for printer to finish: the "
         "print server has taken the whole job and not closed the connection for 60 seconds (for "
         "a print server that never closes it, the device URI can say ?waiteof=false)\n",
         waiting},
        {"awaiting_close_again", waiting, kind::awaiting_close,
         "the print server has taken the whole job and not closed the connection for 120 seconds",
         "WARNING: Waiting for printer to finish: the print server has taken the whole job and not "
         "closed the connection for 120 seconds (for a print server that never closes it, the "
         "device URI can say ?waiteof=false)\n",
         waiting},
        // At once, in CUPS's words alone, with no reason yet.
        {"all_taken", none, kind::all_taken, "the print server has taken the whole job and its end",
         "INFO: Waiting for printer to finish.\n", none},
        {"all_taken_while_stalled", stalled, kind::all_taken,
         "the print server has taken the whole job and its end",
         "INFO: Waiting for printer to finish.\n", stalled},
        {"cancelled_late", none, kind::late_cancel,
         "cancelled after the print server had taken the whole job: it may still print",
         "WARNING: cancelled after the print server had taken the whole job: it may still print\n",
         none},
        {"not_delivered", none, kind::job_lost, "the job did not reach the print server completely",
         "ERROR: the job did not reach the print server completely\n", none},
        {"not_read", none, kind::read_failed, "cannot read the job: Input/output error",
         "ERROR: cannot read the job: Input/output error\n", none},
        {"no_banner", none, kind::no_banner, "no banner: /usr/zel/printers/lab: Permission denied",
         "WARNING: no banner: /usr/zel/printers/lab: Permission denied\n", none},
        {"no_banner_for_an_unnamed_printer", none, kind::no_banner,
         "no banner: request ..-13: its printer name cannot name a file",
         "WARNING: no banner: request ..-13: its printer name cannot name a file\n", none},
        {"not_recorded", none, kind::cannot_record,
         "cannot record the request in /usr/zel/printers/lab: No space left on device",
         "WARNING: cannot record the request in /usr/zel/printers/lab: No space left on device\n",
         none},
        {"bad_port", none, kind::bad_port, "bad port \"x\": expected a number from 1 to 65535",
         "ERROR: bad port \"x\": expected a number from 1 to 65535\n", none},
        {"usage", none, kind::usage, "usage: vorfilter host port [suppress user request-id job...]",
         "ERROR: usage: vorfilter host port [suppress user request-id job...]\n", none},
        {"no_socket", none, kind::no_socket, "can't get socket: Too many open files",
         "ERROR: can't get socket: Too many open files\n", none},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        lines::state st = row.before;
        char out[4096];
        std::size_t n = lines::for_event(row.what, row.text, st, out, sizeof out);
        EXPECT_EQ(std::string(out, n), row.cups);
        EXPECT_TRUE(st == row.after);
        // What the backend counts as a warning is what it writes as one.
        const std::string cups = row.cups;
        EXPECT_EQ(lines::warns(row.what), cups.find("WARNING: ") != std::string::npos);
    }
}

TEST(backend_lines, the_reasons_still_set_are_withdrawn_at_the_end) {
    lines::state st = {true, true, true};
    char out[256];
    std::size_t n = lines::clear_reasons(st, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "STATE: -connecting-to-device\nSTATE: "
                                   "-cups-waiting-for-job-completed\nSTATE: -offline-report\n");
    EXPECT_EQ(lines::clear_reasons(st, out, sizeof out), 0u);
    // A line too long for the buffer is cut, and still ends in a newline.
    char small[16];
    n = lines::for_event(events::kind::job_lost,
                         "the job did not reach the print server completely", st, small,
                         sizeof small);
    EXPECT_EQ(std::string(small, n), "ERROR: the job\n");
}

// The descriptors this process holds, by number.
std::vector<int> own_descriptors() {
    std::vector<int> fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.push_back(std::stoi(entry.path().filename()));
    std::sort(fds.begin(), fds.end());
    // The directory's own descriptor is one of them while it is read: the
    // highest, as the lowest free one.
    fds.pop_back();
    return fds;
}

// The children of this process but the print servers, each as its name and
// state: a banner command left running, or ended and not reaped.
std::vector<std::string> other_children() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = harness::read_file(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        const std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        if (parent == getpid() && name != "voremu")
            found.push_back(name + " " + state);
    }
    return found;
}

// A copy's run with SIGTERM blocked and watched and SIGPIPE ignored, as the
// backend runs it: the filter's core in this process, with the test
// build's stall timing (2 s, then every 4), a last-request directory of the
// test's own and a banner command of the test's own on PATH.
class backend_copy : public ::testing::Test {
  protected:
    void SetUp() override {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        signal(SIGPIPE, SIG_IGN);
        signal_fd_ = signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC);
        ASSERT_GE(signal_fd_, 0);
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (bin_.path() + ":" + saved_path_).c_str(), 1);
        banner_command("#!/bin/sh\nprintf 'big\\n'\n");
        harness::write_file(work_ / "job", job_);
        job_fd_ = open((work_ / "job").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(job_fd_, 0);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        close(job_fd_);
        // No cancel of a row stays pending for the next.
        backend::cancel_seen({signal_fd_, -1, 0, nullptr});
        close(signal_fd_);
        signal(SIGPIPE, SIG_DFL);
    }

    // The stand-in banner command.
    void banner_command(const std::string &script) {
        harness::write_file(bin_ / "banner", script);
        chmod((bin_ / "banner").c_str(), 0755);
    }

    struct copy_run {
        backend::outcome got;
        std::string err;
    };
    // One copy to the print server at address (refused when none listens
    // there) for request, with a banner page unless suppressed.
    copy_run copy(const std::string &address, const std::string &uri_rest, backend::watch w,
                  const std::string &request = "vorqu-3", bool banner = false, int job_fd = -1,
                  bool record_after = false) {
        w.signal_fd = signal_fd_;
        char error[256];
        device::uri dev{};
        EXPECT_EQ(device::parse_uri(("vorprint://" + address + ":9100" + uri_rest).c_str(), dev,
                                    error, sizeof error),
                  CUPS_BACKEND_OK);
        w.contimeout = dev.contimeout;
        std::string port = "9100", suppress = banner ? "no" : "yes", user = "ann", title = "t";
        std::string host = address, req = request;
        char *const jobs[] = {title.data(), nullptr};
        const ::run::description what = {
            host.data(), port.data(), suppress.data(), user.data(), req.data(), nullptr, jobs};
        const ::run::variant config = {printers_.path().c_str(), connection::test_stall, 0, 0,
                                       false};
        if (job_fd < 0) {
            lseek(job_fd_, 0, SEEK_SET);
            job_fd = job_fd_;
        }
        testing::internal::CaptureStderr();
        backend::outcome got = backend::run_copy(*run_, what, job_fd, config, w, dev, {1, 1});
        // As the backend records the request once its last copy has arrived.
        if (record_after && got.code == CUPS_BACKEND_OK && got.page)
            backend::record(*run_, what, config);
        return {got, testing::internal::GetCapturedStderr()};
    }

    // The lines of a refused connection, and their withdrawal.
    static std::string refused(const std::string &address) {
        return "STATE: +connecting-to-device\nWARNING: cannot connect to " + address +
               ":9100: Connection refused, trying again every 5 seconds\n"
               "STATE: -connecting-to-device\n";
    }

    const std::string job_ = "%!PS-Adobe-3.0\nshowpage\n";
    harness::temp_dir bin_, work_, printers_;
    std::string saved_path_;
    int signal_fd_ = -1;
    int job_fd_ = -1;
    // The copies' record, as the backend's main holds it.
    std::unique_ptr<::run::job> run_ = std::make_unique<::run::job>();
};

// Sends this process SIGTERM, as CUPS's cancel, after ms.
std::thread cancel_after(int ms) {
    return std::thread([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        kill(getpid(), SIGTERM);
    });
}

TEST_F(backend_copy, ends_as_its_run_and_its_events_say) {
    enum class server { none, whole, reset, stalls };
    enum class cancel { no, before, during };
    struct row {
        const char *name;
        server at;
        const char *uri_rest;
        const char *class_name;
        cancel when;
        const char *err; // ADDRESS stands for the print server's address
        int code;
        bool to_class;
        bool cancelled;
        bool warned = false; // the backend has written a WARNING before the copy
    };
    const row rows[] = {
        // The wait for the close is said at once, and the copy's end.
        {"delivered", server::whole, "", nullptr, cancel::no,
         "INFO: Waiting for printer to finish.\n"
         "INFO: copy 1 of 1 delivered: the print server has taken all of it and closed the "
         "connection\n",
         CUPS_BACKEND_OK, false, false},
        // cupsd's job status takes no INFO after a WARNING: the end of the copy is one too.
        {"delivered_after_a_warning", server::whole, "", nullptr, cancel::no,
         "INFO: Waiting for printer to finish.\n"
         "WARNING: copy 1 of 1 delivered: the print server has taken all of it and closed the "
         "connection\n",
         CUPS_BACKEND_OK, false, false, true},
        {"delivered_with_a_bounded_wait", server::whole, "/?waiteof=false", nullptr, cancel::no,
         "INFO: Waiting for printer to finish.\n"
         "INFO: copy 1 of 1 delivered: the print server has taken all of it (waiteof=false: its "
         "close was waited for 10 seconds at most)\n",
         CUPS_BACKEND_OK, false, false},
        // COUNTS: the bytes taken and sent, which depend on when the reset came.
        {"lost", server::reset, "", nullptr, cancel::no,
         "ERROR: the job did not reach the print server completely: it reset the connection after "
         "taking COUNTS bytes sent so far\n",
         CUPS_BACKEND_FAILED, false, false},
        {"contimeout_while_connecting", server::none, "/?contimeout=1", nullptr, cancel::no,
         "REFUSED"
         "ERROR: the print server ADDRESS:9100 did not answer within 1 seconds\n",
         CUPS_BACKEND_FAILED, false, false},
        {"a_class_member_that_does_not_answer", server::none, "", "labs", cancel::no,
         "REFUSED"
         "WARNING: the print server ADDRESS:9100 does not answer: the job goes to the next printer "
         "of class labs\n",
         CUPS_BACKEND_FAILED, true, false},
        {"cancelled_before_anything", server::whole, "", nullptr, cancel::before, "",
         CUPS_BACKEND_FAILED, false, true},
        {"cancelled_while_refused", server::none, "", nullptr, cancel::during, "REFUSED",
         CUPS_BACKEND_FAILED, false, true},
        {"cancelled_while_the_print_server_stalls", server::stalls, "", nullptr, cancel::during, "",
         CUPS_BACKEND_FAILED, false, true},
    };
    const std::string address = harness::test_address();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<harness::print_server> emu;
        std::vector<std::string> args = {"--no-config"};
        if (r.at == server::reset)
            args.insert(args.end(), {"--reset-after", "0"});
        if (r.at == server::stalls) {
            args.insert(args.end(),
                        {"--stall-after", "0", "--stall-for", "30", "--receive-buffer", "16384"});
            harness::write_file(work_ / "big", std::string(1 << 20, 'x'));
        }
        if (r.at != server::none) {
            emu = std::make_unique<harness::print_server>(address, args);
            ASSERT_TRUE(emu->ready());
        }
        const int big = r.at == server::stalls ? open((work_ / "big").c_str(), O_RDONLY) : -1;
        if (r.when == cancel::before)
            kill(getpid(), SIGTERM);
        std::thread canceller;
        if (r.when == cancel::during)
            canceller = cancel_after(500);
        copy_run res =
            copy(address, r.uri_rest, {-1, -1, 0, r.class_name, r.warned}, "vorqu-3", false, big);
        if (canceller.joinable())
            canceller.join();
        if (big >= 0)
            close(big);
        std::string expected = r.err;
        if (expected.starts_with("REFUSED"))
            expected = refused(address) + expected.substr(7);
        for (size_t at; (at = expected.find("ADDRESS")) != std::string::npos;)
            expected.replace(at, 7, address);
        if (const size_t at = expected.find("COUNTS"); at != std::string::npos) {
            unsigned long long taken = 0, sent = 0;
            EXPECT_EQ(std::sscanf(res.err.c_str() + std::min(at, res.err.size()),
                                  "%llu of the %llu", &taken, &sent),
                      2)
                << res.err;
            EXPECT_LE(taken, sent);
            EXPECT_LE(sent, job_.size());
            expected.replace(at, 6, std::to_string(taken) + " of the " + std::to_string(sent));
        }
        EXPECT_EQ(res.err, expected);
        EXPECT_EQ(res.got.code, r.code);
        EXPECT_EQ(res.got.to_class, r.to_class);
        EXPECT_EQ(res.got.cancelled, r.cancelled);
        EXPECT_EQ(other_children(), std::vector<std::string>{}) << "a child left";
        if (r.at == server::whole && !r.cancelled) {
            emu->reported(1);
            EXPECT_EQ(emu->received(), job_);
        }
        if (r.at == server::whole && r.cancelled) {
            emu->stop();
            EXPECT_EQ(emu->received(), "") << "a cancelled copy sent its job";
        }
    }
}

// A cancel while the banner command runs ends the command and the copy at
// once: the command is killed and reaped, and nothing of the page is sent.
TEST_F(backend_copy, a_cancel_ends_the_banner_command_and_sends_nothing_more) {
    banner_command("#!/bin/sh\nprintf 'top\\n'\nexec sleep 30\n");
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config"});
    ASSERT_TRUE(emu.ready());
    const auto start = std::chrono::steady_clock::now();
    std::thread canceller = cancel_after(500);
    copy_run res = copy(address, "", {-1, -1, 0, nullptr}, "vorqc-4", true);
    canceller.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(res.got.cancelled) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_LT(took.count(), 10) << "the copy waited for the banner command";
    EXPECT_EQ(other_children(), std::vector<std::string>{}) << "the banner command left";
    emu.stop();
    EXPECT_EQ(emu.received(), "");
    EXPECT_FALSE(harness::file_exists(printers_ / "vorqc")) << "the cancelled banner is recorded";
}

// The banner command gets its argument and nothing of the backend's: no
// descriptor beyond its input (/dev/null), its output and standard error,
// and its signals unblocked and at their defaults, though the backend blocks
// SIGTERM, ignores SIGPIPE and holds descriptors it inherited.
TEST_F(backend_copy, the_banner_command_gets_nothing_of_the_backend) {
    banner_command("#!/bin/sh\nexec " + std::string(VORPRINT_BANNER_DESCRIBER) + " \"$@\"\n");
    const int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config"});
    ASSERT_TRUE(emu.ready());
    copy_run res = copy(address, "", {-1, -1, 0, nullptr}, "vorqd-5", true);
    close(inherited);
    EXPECT_EQ(res.got.code, CUPS_BACKEND_OK) << res.err;
    ASSERT_TRUE(emu.reported(1));
    EXPECT_EQ(harness::escaped(expected::mask_date(emu.received()).bytes),
              harness::escaped(expected::page("ann", "vorqd-5", {"t"}, true,
                                              "ann: fds 0 1 2 blocked none ignored none input "
                                              "/dev/null\r\n") +
                               job_));
}

// What each copy's run leaves for the next in the same process: no
// descriptor, no child, no reason and no failure of its own; only the
// last-request file, which the backend writes once a copy with the page has
// arrived (here after each such copy), and which gives the request one
// banner page. A copy's run records nothing itself.
TEST_F(backend_copy, each_copy_starts_afresh_and_leaves_no_descriptor) {
    const std::string address = harness::test_address();
    const std::string nobody = harness::test_address(1);
    const std::string request = "vorqf-6";
    const std::string record = printers_ / "vorqf";
    const std::vector<int> before = own_descriptors();
    struct step {
        const char *name;
        bool server_there; // else the copy is refused and contimeout ends it
        bool resets;       // the print server resets the connection at once
        int code;
        bool banner;        // the page goes ahead of this copy's job
        const char *stored; // the last-request file after it
    };
    const step steps[] = {
        // Nothing recorded yet; the reason the refusals set is withdrawn.
        {"refused", false, false, CUPS_BACKEND_FAILED, false, ""},
        // contimeout would have run out long ago had the reason stayed set.
        {"delivered_with_its_banner", true, false, CUPS_BACKEND_OK, true, "vorqf-6"},
        // A refused copy before any page takes back nothing of the one before.
        {"refused_after_the_banner", false, false, CUPS_BACKEND_FAILED, false, "vorqf-6"},
        {"delivered_without_a_second_banner", true, false, CUPS_BACKEND_OK, false, "vorqf-6"},
        // A copy lost after one that failed: sent whole, not failed at once.
        {"lost", true, true, CUPS_BACKEND_FAILED, false, "vorqf-6"},
        {"delivered_after_a_lost_one", true, false, CUPS_BACKEND_OK, false, "vorqf-6"},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        std::unique_ptr<harness::print_server> emu;
        if (s.server_there) {
            std::vector<std::string> args = {"--no-config", "--count", "1"};
            if (s.resets)
                args.insert(args.end(), {"--reset-after", "0"});
            emu = std::make_unique<harness::print_server>(address, args);
            ASSERT_TRUE(emu->ready());
        }
        copy_run res = copy(s.server_there ? address : nobody, "/?contimeout=1",
                            {-1, -1, 1, nullptr}, request, true, -1, true);
        EXPECT_EQ(res.got.code, s.code) << res.err;
        EXPECT_EQ(res.got.page, s.banner);
        EXPECT_EQ(own_descriptors(), before) << "a copy left a descriptor open";
        EXPECT_EQ(other_children(), std::vector<std::string>{}) << "a copy left a child";
        EXPECT_EQ(harness::file_exists(record) ? harness::read_file(record) : "", s.stored);
        if (emu && !s.resets) {
            ASSERT_TRUE(emu->reported(1));
            const std::string expected =
                s.banner ? expected::page("ann", request, {"t"}, true, "big\r\n") + job_ : job_;
            EXPECT_EQ(harness::escaped(expected::mask_date(emu->received()).bytes),
                      harness::escaped(expected));
        }
    }
}

// A job that comes through a pipe, a piece at a time, is waited for and
// sent whole: the backend's job on standard input.
TEST_F(backend_copy, reads_a_job_from_a_pipe_as_it_comes) {
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config", "--count", "1"});
    ASSERT_TRUE(emu.ready());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const std::string job = harness::random_bytes(5000, 5);
    std::thread writer([&] {
        if (write(fds[1], job.data(), 1500) != 1500)
            ADD_FAILURE() << "short write";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (write(fds[1], job.data() + 1500, job.size() - 1500) !=
            static_cast<ssize_t>(job.size() - 1500))
            ADD_FAILURE() << "short write";
        close(fds[1]);
    });
    copy_run res = copy(address, "", {-1, -1, 0, nullptr}, "vorqp-7", false, fds[0]);
    writer.join();
    close(fds[0]);
    EXPECT_EQ(res.got.code, CUPS_BACKEND_OK) << res.err;
    ASSERT_TRUE(emu.reported(1));
    EXPECT_TRUE(emu.received() == job) << emu.received().size() << " bytes arrived";
}

} // namespace
