// The backend's parts one by one: the device URI and its options, the
// job's options and copies, the request id made of the queue name, the
// mapping of vorfilter's lines to CUPS's message lines, and one copy's run
// of a child (a stand-in for the filter's core here): its start, the relay
// of its lines, a cancel, and the outcome.
#include "backend.h"
#include "device.h"
#include "lines.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/signalfd.h>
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
    // Zero stands for a URI that sets no contimeout. It can't be mistaken for a given value, since
    // contimeout=0 is refused as a bad value.
    int contimeout;
    // The options that were not recognised, in the order and spelling of the URI. The test
    // compares both the count and the order.
    std::vector<std::string> unknown;
};

TEST(backend_uri, takes_a_host_a_port_and_the_options_apart) {
    // Option names and the values of banner match in any letter case, and a repeated option takes
    // its last value, so banner=no&banner=yes leaves the banner on. Empty pieces between
    // separators are skipped. In p%731 the escape is %73, an 's', and the 1 after it is plain
    // text, which gives ps1.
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
        // Options of CUPS's other network backends are ignored, each reported.
        {"vorprint://ps1/?waiteof=false&colour=red&banner=no",
         "ps1",
         9100,
         false,
         0,
         {"waiteof=false", "colour=red"}},
        {"vorprint://ps1/?snmp", "ps1", 9100, true, 0, {"snmp"}},
        // An escape that decodes to a host name's letter is that letter.
        {"vorprint://p%731/", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1/?&&banner=no&", "ps1", 9100, false, 0, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.uri);
        // Declared inside the loop, so a host or an unknown option of one row can't make a later
        // row pass.
        device::uri got;
        char error[512] = "";
        // The fields below mean nothing after a failed parse, so a failure here ends the whole
        // test, with the parser's message as its explanation.
        ASSERT_EQ(device::parse_uri(row.uri, got, error, sizeof error), CUPS_BACKEND_OK) << error;
        EXPECT_STREQ(got.host, row.host);
        EXPECT_EQ(got.port, row.port);
        EXPECT_EQ(got.banner, row.banner);
        EXPECT_EQ(got.contimeout, row.contimeout);
        std::vector<std::string> unknown(got.unknown, got.unknown + got.unknown_count);
        EXPECT_EQ(unknown, row.unknown);
    }
}

struct bad_uri_row {
    // The trace shows this label instead of the URI, because the URI may be empty.
    const char *name;
    const char *uri;
    const char *error;
};

TEST(backend_uri, a_bad_one_is_named_with_its_fault) {
    // The whole message is compared, so any change of wording in the parser has to be made here
    // too. The URI and the faulty part are quoted as written, with escapes undecoded. The host
    // ends at the first colon outside brackets, so ps1:12:13 is blamed on the port "12:13" and not
    // on the host.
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
        // CUPS_BACKEND_STOP tells the scheduler to stop the queue: another try or another job
        // would meet the same bad URI. The checks don't end the test, so the remaining rows still
        // run after one fails.
        EXPECT_EQ(device::parse_uri(row.uri, got, error, sizeof error), CUPS_BACKEND_STOP);
        EXPECT_STREQ(error, row.error);
    }
}

TEST(backend_job, options_and_copies) {
    struct option_row {
        const char *options;
        bool nobanner;
    };
    // A banner is suppressed by nobanner, alone or with a true value, or by banner with a false
    // one. The word counts as an option's name and not as a value, which is why job-name=nobanner
    // leaves the banner on.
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
    // Zero is the answer for any text that is not a plain decimal from 1 to 9999. The limit is on
    // the value and not on the number of digits: 0009999 is accepted while 10000 is not. Signs,
    // blanks and trailing letters are refused instead of being skipped.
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
    // A dash in the queue name becomes %2D, so the one before the job id is the only dash left.
    // The percent sign is escaped as well, to %25; without that, the queues lab-a and lab%2Da
    // would both give lab%2Da-42.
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
        // For lab%2Da-42 this keeps lab%2Da, and the next check takes 42 from the other end. With
        // an unescaped dash, lab-a and lab-b would both give lab here.
        files.insert(id.substr(0, id.find('-')));
        EXPECT_EQ(id.substr(id.rfind('-') + 1), "42");
    }
    // A set drops duplicates, so it is as large as the table only when every queue gave a
    // different name.
    EXPECT_EQ(files.size(), std::size(rows)) << "two queues share a last-request file";
    char small[8];
    // lab%2Da-42 needs 11 bytes with its end, and the buffer has 8. The call has to refuse, since
    // a shortened id would lose the job's number or name another queue's file.
    EXPECT_FALSE(device::request_id("lab-a", "42", small, sizeof small));
}

struct line_row {
    const char *name;
    lines::state before;
    const char *line;
    const char *cups; // what the backend writes
    lines::state after;
};

// Compares field by field. A flag added to lines::state has to be added here too, or the table
// below won't notice when it is wrong.
bool operator==(const lines::state &a, const lines::state &b) {
    return a.connecting == b.connecting && a.stalled == b.stalled &&
           a.undelivered == b.undelivered && a.failure == b.failure;
}

TEST(backend_lines, become_cups_message_lines_and_printer_state_reasons) {
    const lines::state none{};
    const lines::state connecting = {true, false, false, false};
    const lines::state stalled = {false, true, false, false};
    // A job that did not arrive sets both of the last two flags, while the other errors set just
    // the last one. The two cases therefore stay distinguishable after the line has been written.
    const lines::state lost = {false, false, true, true};
    const lines::state failed = {false, false, false, true};
    // A STATE line is written when a reason changes, not for each message: a second connection
    // warning while connecting is already set gives the WARNING alone. When a reason does change,
    // its STATE line comes first. Recognised lines lose their vorfilter prefix; the others are
    // kept whole behind DEBUG, so a child's text that starts with ERROR can't reach CUPS as an
    // error.
    const line_row rows[] = {
        {"connect_fails", none,
         "vorfilter: cannot connect to 127.0.0.5:9100: Connection refused, trying again every 5 "
         "seconds",
         "STATE: +connecting-to-device\nWARNING: cannot connect to 127.0.0.5:9100: Connection "
         "refused, trying again every 5 seconds\n",
         connecting},
        {"host_not_found", none, "vorfilter: host ps1 not found, trying again every 5 seconds",
         "STATE: +connecting-to-device\nWARNING: host ps1 not found, trying again every 5 "
         "seconds\n",
         connecting},
        {"not_found_after_refused", connecting,
         "vorfilter: host ps1 not found, trying again every 5 seconds",
         "WARNING: host ps1 not found, trying again every 5 seconds\n", connecting},
        {"connected", connecting, "vorfilter: connected to 127.0.0.5:9100",
         "STATE: -connecting-to-device\nINFO: connected to 127.0.0.5:9100\n", none},
        {"stalled", none,
         "vorfilter: the print server has taken no data for 60 seconds (1024 bytes sent so far)",
         "STATE: +offline-report\nWARNING: the print server has taken no data for 60 seconds "
         "(1024 bytes sent so far)\n",
         stalled},
        {"stalled_again", stalled,
         "vorfilter: the print server has taken no data for 660 seconds (1024 bytes sent so far)",
         "WARNING: the print server has taken no data for 660 seconds (1024 bytes sent so far)\n",
         stalled},
        {"flowing_again", stalled, "vorfilter: the print server is taking data again",
         "STATE: -offline-report\nINFO: the print server is taking data again\n", none},
        {"not_delivered", none, "vorfilter: the job did not reach the print server completely",
         "ERROR: the job did not reach the print server completely\n", lost},
        {"no_banner", none, "vorfilter: no banner: /usr/zel/printers/lab: Permission denied",
         "WARNING: no banner: /usr/zel/printers/lab: Permission denied\n", none},
        {"not_recorded", none,
         "vorfilter: cannot record the request in /usr/zel/printers/lab: No space left on device",
         "WARNING: cannot record the request in /usr/zel/printers/lab: No space left on device\n",
         none},
        {"not_restored", none,
         "vorfilter: cannot restore the last request in /usr/zel/printers/lab: Read-only file "
         "system",
         "WARNING: cannot restore the last request in /usr/zel/printers/lab: Read-only file "
         "system\n",
         none},
        {"bad_port", none, "vorfilter: bad port \"x\": expected a number from 1 to 65535",
         "ERROR: bad port \"x\": expected a number from 1 to 65535\n", failed},
        {"usage", none, "vorfilter: usage: vorfilter host port [suppress user request-id job...]",
         "ERROR: usage: vorfilter host port [suppress user request-id job...]\n", failed},
        {"no_socket", none, "can't get socket: Too many open files",
         "ERROR: can't get socket: Too many open files\n", failed},
        // Anything else goes to the debug log, never read as a CUPS line.
        {"other", none, "ERROR: something", "DEBUG: ERROR: something\n", none},
        {"other_of_vorfilter", none, "vorfilter: connected", "DEBUG: vorfilter: connected\n", none},
        {"cut_connect_line", none, "vorfilter: cannot connect to 127.0.0.5:9100",
         "DEBUG: vorfilter: cannot connect to 127.0.0.5:9100\n", none},
        {"empty", none, "", "DEBUG: \n", none},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // map_line changes the state in place, so it works on a copy and the row keeps its
        // starting value.
        lines::state st = row.before;
        char out[4096];
        std::size_t n = lines::map_line(row.line, st, out, sizeof out);
        EXPECT_EQ(std::string(out, n), row.cups);
        // The comparison is written out inside EXPECT_TRUE because EXPECT_EQ would look for the
        // operator from within gtest's own namespace and not find the one defined in this unnamed
        // namespace.
        EXPECT_TRUE(st == row.after);
    }
}

TEST(backend_lines, the_reasons_still_set_are_withdrawn_at_the_end) {
    lines::state st = {true, true, false, false};
    char out[256];
    std::size_t n = lines::clear_reasons(st, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "STATE: -connecting-to-device\nSTATE: -offline-report\n");
    // The first call also reset both flags, so a second one has nothing to withdraw and writes no
    // bytes. Calling it again at the end of a job therefore does no harm.
    EXPECT_EQ(lines::clear_reasons(st, out, sizeof out), 0u);
    // A line too long for the buffer is cut, and still ends in a newline.
    char small[16];
    n = lines::map_line("vorfilter: the job did not reach the print server completely", st, small,
                        sizeof small);
    // The text is cut to 14 characters so that the newline still fits: 15 bytes of the 16. Without
    // the newline, CUPS would join the next message to this one.
    EXPECT_EQ(std::string(small, n), "ERROR: the job\n");
}

// Stand-ins for the filter's core, each a child's whole run.
void say(const char *text) {
    if (write(2, text, std::strlen(text)) < 0)
        _exit(100);
}

[[noreturn]] void lines_and_success(char **) {
    say("vorfilter: connected to 127.0.4.1:9100\nERROR: not mine\n");
    _exit(0);
}

// Says nothing, so the parent has to make up the error line from the exit status.
[[noreturn]] void silent_status_3(char **) {
    _exit(3);
}

// Has already reported its failure, so the parent must not add a second error for the status.
[[noreturn]] void own_error_and_status_1(char **) {
    say("vorfilter: the job did not reach the print server completely\n");
    _exit(1);
}

[[noreturn]] void ended_by_sigpipe(char **) {
    // The default action ends the process here. If the child had SIGPIPE blocked or ignored, it
    // would go on to exit with 0, and the row would fail because it expects a failure with an
    // error line.
    raise(SIGPIPE);
    _exit(0);
}

[[noreturn]] void last_line_without_newline(char **) {
    // Without the final newline the relay can't wait for a complete line: it has to pass on what
    // is left when the child's output ends.
    say("vorfilter: connected to 127.0.4.1:9100");
    _exit(0);
}

[[noreturn]] void connecting_for_ever(char **) {
    say("vorfilter: cannot connect to 127.0.4.1:9100: Connection refused, trying again every 5 "
        "seconds\n");
    // This child does not end by itself, so its rows finish only if run_copy ends it. The loop is
    // there because pause returns after a signal that was handled.
    for (;;)
        pause();
}

// Connects, then CUPS cancels the job (the backend gets SIGTERM).
[[noreturn]] void connected_then_cancelled(char **) {
    say("vorfilter: connected to 127.0.4.1:9100\n");
    // Gives the parent time to relay the line above, which the expected output contains. The
    // second sleep keeps the child alive after the signal, so that the parent meets the cancel
    // before an ordinary exit with status 0.
    usleep(500000);
    kill(getppid(), SIGTERM);
    usleep(500000);
    _exit(0);
}

// What the child holds: its descriptors, its blocked signals, SIGTERM's
// disposition, its process group and its standard input, as one line.
[[noreturn]] void describe_itself(char **argv) {
    std::string fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds += entry.path().filename().string() + " ";
    // The directory's own descriptor is one of them while it is read.
    sigset_t mask;
    // With a null new set this only reads the mask, and the sigaction call below likewise only
    // reads the disposition. A SIGTERM left blocked or ignored would keep a cancel from ending the
    // child.
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    struct sigaction term;
    sigaction(SIGTERM, nullptr, &term);
    char input[64] = "";
    ssize_t got = read(0, input, sizeof input - 1);
    // argv[1] carries the test process's group as text. The group must be the same, since cupsd
    // cancels a job by signalling the backend's whole process group.
    std::string line = "fds " + fds + "blocked " + (sigisemptyset(&mask) ? "none" : "some") +
                       " term " + (term.sa_handler == SIG_DFL ? "default" : "other") + " group " +
                       (getpgrp() == std::atoi(argv[1]) ? "same" : "other") + " input " +
                       std::string(input, got > 0 ? got : 0) + "\n";
    say(line.c_str());
    _exit(0);
}

// A copy's run with SIGTERM blocked and watched, as the backend runs it.
class backend_copy : public ::testing::Test {
  protected:
    void SetUp() override {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        // Blocking has to come first: a signalfd delivers only signals that are held back, and an
        // unblocked SIGTERM would end the test program itself.
        sigprocmask(SIG_BLOCK, &term, nullptr);
        signal_fd_ = signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC);
        ASSERT_GE(signal_fd_, 0);
        char error[256];
        // No connection is made to this address; it is the host and port that the expected
        // messages quote.
        ASSERT_EQ(
            device::parse_uri("vorprint://127.0.4.1:9100/?contimeout=1", dev_, error, sizeof error),
            CUPS_BACKEND_OK);
    }
    void TearDown() override { close(signal_fd_); }

    struct run {
        backend::outcome got;
        std::string err;
    };
    run copy(backend::child_body body, int job_fd, backend::watch w) {
        // The watch is passed by value, so the fixture's descriptor goes into a copy and the
        // constant table rows stay as they are.
        w.signal_fd = signal_fd_;
        char name[] = "vorfilter";
        std::string group = std::to_string(getpgrp());
        char *argv[] = {name, group.data(), nullptr};
        // gtest allows one capture of stderr at a time, so each capture is closed by the matching
        // GetCapturedStderr below before the next row starts.
        testing::internal::CaptureStderr();
        backend::outcome got = backend::run_copy(argv, job_fd, body, w, dev_);
        return {got, testing::internal::GetCapturedStderr()};
    }

    int signal_fd_ = -1;
    device::uri dev_{};
};

TEST_F(backend_copy, ends_as_its_child_and_its_lines_say) {
    struct row {
        const char *name;
        backend::child_body body;
        backend::watch w;  // signal_fd is the fixture's
        bool cancel_first; // SIGTERM is pending before the child starts
        const char *err;
        int code;
        bool to_class;
        bool cancelled;
    };
    // A refused child's warning and the setting and withdrawing of its reason, in that order. The
    // loop removes this text only where it is present, because a cancel that is already pending
    // may end the child before its warning is relayed.
    const char *refused = "STATE: +connecting-to-device\nWARNING: cannot connect to "
                          "127.0.4.1:9100: Connection refused, trying again every 5 seconds\n"
                          "STATE: -connecting-to-device\n";
    const row rows[] = {
        {"lines_then_success",
         lines_and_success,
         {-1, -1, 0, nullptr},
         false,
         "INFO: connected to 127.0.4.1:9100\nDEBUG: ERROR: not "
         "mine\n",
         CUPS_BACKEND_OK,
         false,
         false},
        {"exit_status_without_a_word",
         silent_status_3,
         {-1, -1, 0, nullptr},
         false,
         "ERROR: vorfilter ended with status 3: the job did not reach 127.0.4.1:9100\n",
         CUPS_BACKEND_FAILED,
         false,
         false},
        {"its_own_error_is_the_only_one",
         own_error_and_status_1,
         {-1, -1, 0, nullptr},
         false,
         "ERROR: the job did not reach the print server completely\n",
         CUPS_BACKEND_FAILED,
         false,
         false},
        {"ended_by_sigpipe",
         ended_by_sigpipe,
         {-1, -1, 0, nullptr},
         false,
         "ERROR: the print server 127.0.4.1:9100 broke the connection: the job did not reach the "
         "print server completely\n",
         CUPS_BACKEND_FAILED,
         false,
         false},
        {"a_last_line_without_newline",
         last_line_without_newline,
         {-1, -1, 0, nullptr},
         false,
         "INFO: connected to 127.0.4.1:9100\n",
         CUPS_BACKEND_OK,
         false,
         false},
        {"contimeout_while_connecting",
         connecting_for_ever,
         {-1, -1, 1, nullptr},
         false,
         "ERROR: the print server 127.0.4.1:9100 did not answer within 1 seconds\n",
         CUPS_BACKEND_FAILED,
         false,
         false},
        {"a_class_member_that_does_not_answer",
         connecting_for_ever,
         {-1, -1, 0, "labs"},
         false,
         "INFO: the print server 127.0.4.1:9100 does not answer: the job goes to the next "
         "printer of class labs\n",
         CUPS_BACKEND_FAILED,
         true,
         false},
        {"cancelled_before_anything",
         connecting_for_ever,
         {-1, -1, 0, nullptr},
         true,
         "",
         CUPS_BACKEND_FAILED,
         false,
         true},
        {"a_job_file_is_cancelled_after_connecting",
         connected_then_cancelled,
         {-1, -1, 0, nullptr},
         false,
         "INFO: connected to 127.0.4.1:9100\n",
         CUPS_BACKEND_FAILED,
         false,
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // SIGTERM is blocked, so it stays pending until the run reads it from the signal
        // descriptor. A run that left it unread would make the next row look cancelled.
        if (r.cancel_first)
            kill(getpid(), SIGTERM);
        run res = copy(r.body, -1, r.w);
        std::string err = res.err;
        // The reasons' lines of a refused connection come ahead of the
        // ending's line.
        if (err.starts_with(refused))
            err.erase(0, std::strlen(refused));
        EXPECT_EQ(err, r.err) << res.err;
        EXPECT_EQ(res.got.code, r.code);
        EXPECT_EQ(res.got.to_class, r.to_class);
        EXPECT_EQ(res.got.cancelled, r.cancelled);
        // waitpid returns -1 only when there is no child at all. A child still running would give
        // 0 and an ended but unreaped one its process id, so both kinds of leftover are caught.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child left unreaped";
    }
}

TEST_F(backend_copy, the_child_gets_its_job_and_nothing_else_of_the_backend) {
    // A descriptor the backend inherited, and SIGTERM blocked, as in the
    // backend.
    const int inherited = open("/dev/null", O_RDONLY);
    // Below 3 it would be taken for one of the standard streams, which the child is supposed to
    // have, and a leak would go unseen.
    ASSERT_GE(inherited, 3);
    const std::string job = "job bytes";
    char path[] = "/tmp/vorprint-unit-XXXXXX";
    const int job_fd = mkstemp(path);
    ASSERT_GE(job_fd, 0);
    ASSERT_EQ(write(job_fd, job.data(), job.size()), static_cast<ssize_t>(job.size()));
    // The child reads through the same file offset. Left at 9 after the write, it would give the
    // child an immediate end of file and an empty input.
    lseek(job_fd, 0, SEEK_SET);
    // The open descriptor keeps the file's contents available, and no file is left behind if a
    // later check ends the test.
    unlink(path);
    run res = copy(describe_itself, job_fd, {-1, -1, 0, nullptr});
    close(job_fd);
    close(inherited);
    // Descriptor 3 is the one the child opened to read the directory. If the inherited descriptor,
    // the signal descriptor or the original job descriptor had stayed open, the list would be
    // longer. The line comes out as DEBUG because it is not one of vorfilter's messages.
    EXPECT_EQ(res.err, "DEBUG: fds 0 1 2 3 blocked none term default group same input job bytes\n");
    EXPECT_EQ(res.got.code, CUPS_BACKEND_OK);
}

} // namespace
