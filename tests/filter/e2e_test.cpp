// The real vorfilter test build against the emulator's job side: the banner
// page ahead of the job, the usage text and host look-ups; the bytes that
// arrive, the exit status and standard error.
#include "expected_page.h"
#include "printout.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

using harness::job_port;

// The emulator's job side on the test's own address, taking count jobs.
std::vector<std::string> taking(int count) {
    return {"--no-config", "--count", std::to_string(count), "--timeout", "60"};
}

// The test build keeps its last-request files in one directory for all
// tests; each test has a printer name of its own and starts without a file.
void forget_printer(const std::string &printer) {
    // Neither result is checked: the directory may exist from an earlier test, and on a first run
    // there is no file to remove. A file left behind could hold the very request id the test is
    // about to use, and the banner would then be missing.
    mkdir(harness::test_printers_dir, 0755);
    unlink((std::string(harness::test_printers_dir) + "/" + printer).c_str());
}

// Host and port come first, then args in the order of the usage text: suppress, user, request-id,
// job names.
harness::command filter_command(const std::string &address, std::vector<std::string> args) {
    harness::command cmd;
    cmd.argv = {harness::vorfilter_test_path, address, job_port};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    return cmd;
}

// A stand-in banner command whose output the test knows: its argument count
// and argument on one line, and a last line without newline.
struct stand_in_banner {
    harness::temp_dir dir;
    stand_in_banner() {
        // The doubled backslashes leave \n for the shell's printf to interpret. For alice the
        // script prints "#1 alice", a newline, and "end" without one.
        harness::write_file(dir / "banner",
                            "#!/bin/sh\nprintf '#%s %s\\n' \"$#\" \"$1\"\nprintf 'end'\n");
        // The filter starts the script as a command, so it needs its execute bits.
        chmod((dir / "banner").c_str(), 0755);
    }
    // The banner text as the printer should get it: every newline becomes CR LF, and the
    // unfinished last line is ended too. The leading 1 proves that the user name arrived as a
    // single argument, even with blanks or shell characters in it.
    static std::string lines(const std::string &user) { return "#1 " + user + "\r\nend\r\n"; }
};

struct job_result {
    harness::result filter;
    harness::result emulator;
    std::string received;
};

// The emulator must be ready before the filter starts, and its bytes are read only after it was
// waited for. EXPECT is used for the readiness check because gtest's ASSERT macros return without
// a value and so don't compile in a function that returns a result.
job_result run_job(const std::string &address, harness::command cmd) {
    harness::print_server emu(address, taking(1));
    EXPECT_TRUE(emu.ready());
    job_result r;
    r.filter = harness::run(cmd);
    r.emulator = emu.wait(15);
    r.received = emu.received();
    return r;
}

// The job bytes without banner, a print server that is late, breaks the
// connection or stops reading, and the spooler's signals have their one
// table among the job faults (tests/faults/job_faults_test.cpp).

// --- the banner page ---------------------------------------------------------

struct banner_row {
    // Becomes part of the gtest test name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char *name;
    // The rows use "no", "YES" and an empty string, and the banner page is expected for all of
    // them.
    std::string suppress;
    std::string user;
    std::string printer;
    std::vector<std::string> jobs;
    std::string input;
    // Selects the form of the expected page; it is true for the rows whose input starts with %!.
    bool postscript;
};

// gtest finds this overload through the type's namespace and prints the row's name in messages
// instead of its raw bytes.
void PrintTo(const banner_row &row, std::ostream *os) {
    *os << row.name;
}

class banner_page : public ::testing::TestWithParam<banner_row> {};

TEST_P(banner_page, comes_before_the_job_bytes) {
    const banner_row &row = GetParam();
    forget_printer(row.printer);
    stand_in_banner banner;
    // The part before "-41" is the printer name, which also names the last-request file: request
    // e2eps-41 is kept in the file e2eps.
    const std::string request = row.printer + "-41";
    std::vector<std::string> args = {row.suppress, row.user, request};
    args.insert(args.end(), row.jobs.begin(), row.jobs.end());
    const std::string address = harness::test_address();
    harness::command cmd = filter_command(address, args);
    cmd.path_prefix = banner.dir.path();
    cmd.input = row.input;
    const job_result r = run_job(address, cmd);
    EXPECT_EQ(r.filter.exit_code, 0) << harness::describe(cmd, r.filter);
    EXPECT_EQ(r.filter.err, "");
    // The page carries a date that differs between runs, so it is masked before the comparison and
    // its presence checked separately.
    const expected::masked got = expected::mask_date(r.received);
    EXPECT_TRUE(got.date_found) << harness::escaped(r.received.substr(0, 2000));
    // The input must follow the page directly and unchanged, including form feeds, bare newlines
    // and random bytes.
    EXPECT_EQ(harness::escaped(got.bytes),
              harness::escaped(expected::page(row.user, request, row.jobs, row.postscript,
                                              stand_in_banner::lines(row.user)) +
                               row.input));
    // The file holds the whole request id and nothing else, not even a final newline.
    EXPECT_EQ(harness::read_file(std::string(harness::test_printers_dir) + "/" + row.printer),
              request);
}

INSTANTIATE_TEST_SUITE_P(
    jobs, banner_page,
    ::testing::Values(banner_row{"postscript_preamble_and_end_of_job_byte",
                                 "no",
                                 "alice",
                                 "e2eps",
                                 {"chart.ps"},
                                 "%!PS-Adobe-3.0\n/Times-Roman findfont\nshowpage\n",
                                 true},
                      banner_row{"text_job_names_a_b_c",
                                 "YES",
                                 "bob",
                                 "e2etext",
                                 {"a", "b", "c"},
                                 "plain text\r\nsecond line\f",
                                 false},
                      banner_row{"empty_flag_and_strange_names",
                                 "",
                                 "-n ; rm -f * $(id) 'q\"",
                                 "e2estrange",
                                 {"-x", "job with blanks"},
                                 harness::random_bytes(3000, 12),
                                 false},
                      banner_row{"percent_bang_and_a_long_opening_comment_is_postscript",
                                 "no",
                                 "dan",
                                 "e2ebang",
                                 {"setup.ps"},
                                 "%!\n% " + std::string(1500, 'c') + "\n90 rotate\n",
                                 true},
                      banner_row{"percent_bang_after_a_driver_s_end_of_job_byte_is_postscript",
                                 "no",
                                 "fay",
                                 "e2ectrld",
                                 {"driver.ps"},
                                 "\x04\r\n%!\n/a 1 def\nshowpage\n",
                                 true},
                      banner_row{"text_that_mentions_percent_bang_is_text",
                                 "no",
                                 "eve",
                                 "e2emention",
                                 {"notes.txt"},
                                 "A PostScript file begins with %!, this one does not.\n",
                                 false}),
    [](const auto &row_info) { return std::string(row_info.param.name); });

TEST(banner_page_real_command, big_letters_arrive_with_cr_lf) {
    forget_printer("e2ereal");
    harness::command banner_cmd;
    banner_cmd.argv = {"/usr/bin/banner", "ab"};
    const harness::result big = harness::run(banner_cmd);
    // The command's own output is the expected value below, so the test stops here if it failed
    // or, as checked next, drew no # at all.
    ASSERT_EQ(big.exit_code, 0) << harness::describe(banner_cmd, big);
    ASSERT_NE(big.out.find('#'), std::string::npos);
    std::string big_crlf;
    for (char c : big.out)
        big_crlf += c == '\n' ? "\r\n"s : std::string(1, c);

    const std::string address = harness::test_address();
    harness::command cmd = filter_command(address, {"no", "ab", "e2ereal-7", "memo"});
    cmd.path_prefix = "/usr/bin";
    cmd.input = "Dear ab,\n";
    const job_result r = run_job(address, cmd);
    EXPECT_EQ(r.filter.exit_code, 0) << harness::describe(cmd, r.filter);
    const expected::masked got = expected::mask_date(r.received);
    // Only the banner's lines get CR LF; the job text "Dear ab," keeps its bare newline.
    EXPECT_EQ(
        harness::escaped(got.bytes),
        harness::escaped(expected::page("ab", "e2ereal-7", {"memo"}, false, big_crlf) + cmd.input));
}

TEST(banner_page_once, second_run_of_a_request_sends_no_banner) {
    forget_printer("e2eonce");
    stand_in_banner banner;
    const std::string address = harness::test_address();
    // One emulator takes both jobs, so received(1) and received(2) tell the runs apart.
    harness::print_server emu(address, taking(2));
    ASSERT_TRUE(emu.ready());
    harness::command cmd = filter_command(address, {"no", "carol", "e2eonce-3", "j"});
    cmd.path_prefix = banner.dir.path();
    cmd.input = "hello\n";
    // The printer's file is not removed between the runs: the first leaves e2eonce-3 in it, and
    // the second, with the same request id, must send the bare input.
    for (int run = 0; run < 2; ++run) {
        const harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    }
    emu.wait(15);
    const expected::masked first = expected::mask_date(emu.received(1));
    EXPECT_EQ(harness::escaped(first.bytes),
              harness::escaped(expected::page("carol", "e2eonce-3", {"j"}, false,
                                              stand_in_banner::lines("carol")) +
                               "hello\n"));
    EXPECT_EQ(emu.received(2), "hello\n");
}

// A PDF job with a banner wanted arrives as it was, with no page ahead of it, and one line says
// so; Ghostscript as the printer prints it as the PDF itself, no garbage before %PDF-. The
// request is recorded as a page's run records it: its later file gets no page either, and
// says nothing.
TEST(banner_page_once, a_pdf_job_gets_none_and_prints_as_itself) {
    forget_printer("e2epdf");
    stand_in_banner banner;
    const std::string address = harness::test_address();
    harness::print_server emu(address, taking(2));
    ASSERT_TRUE(emu.ready());
    const std::string pdf = "\x04\r\n" + printout::one_page_pdf("PDF ALPHA page");
    const std::string text = "the notes after it\n";
    for (const std::string &input : {pdf, text}) {
        harness::command cmd = filter_command(address, {"no", "gail", "e2epdf-5", "j"});
        cmd.path_prefix = banner.dir.path();
        cmd.input = input;
        const harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(res.err, input == pdf ? "vorfilter: no banner page: the job is PDF, which not "
                                          "every printer prints with a page ahead of it\n"
                                        : "");
        EXPECT_EQ(harness::read_file(std::string(harness::test_printers_dir) + "/e2epdf"),
                  "e2epdf-5");
    }
    const harness::result emu_res = emu.wait(15);
    EXPECT_EQ(emu_res.out, "job 1: " + std::to_string(pdf.size()) +
                               " bytes, PDF, no banner\njob 2: " + std::to_string(text.size()) +
                               " bytes, ASCII text, no banner\n");
    const std::string received = emu.received(1);
    EXPECT_EQ(harness::escaped(received), harness::escaped(pdf));
    EXPECT_EQ(emu.received(2), text);
    if (!printout::ghostscript_installed())
        GTEST_SKIP() << "no Ghostscript (gs)";
    const printout::pages printed = printout::print(received);
    EXPECT_EQ(printed.run.exit_code, 0) << printed.transcript;
    EXPECT_EQ(printed.run.out + printed.run.err, "") << printed.transcript;
    EXPECT_EQ(printed.inked, 1) << printed.transcript;
    EXPECT_EQ(printed.texts, std::vector<std::string>{"PDFALPHApage"}) << printed.transcript;
}

// --- connecting --------------------------------------------------------------

TEST(connecting, missing_host_or_port_is_a_usage_error) {
    const std::string address = harness::test_address();
    // The emulator listens only so that a connection made in spite of the usage error would be
    // noticed.
    harness::print_server emu(address, taking(1));
    ASSERT_TRUE(emu.ready());
    // First no argument at all, then a host without a port.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{harness::vorfilter_test_path},
          std::vector<std::string>{harness::vorfilter_test_path, address}}) {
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
    EXPECT_FALSE(emu.has(1)) << "a connection was made";
}

// Every way of writing a dotted address that the name service reads is the same address: the
// usual form, a part in octal (a leading zero) and the shorter forms whose last number fills
// the remaining bytes.
TEST(connecting, every_dotted_form_of_the_address_reaches_the_print_server) {
    const std::string address = harness::test_address();
    unsigned parts[4] = {};
    ASSERT_EQ(
        std::sscanf(address.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]), 4);
    // The first part is 127, which octal writes with other digits.
    char octal[8];
    std::snprintf(octal, sizeof octal, "0%o", parts[0]);
    const std::string last_three =
        std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." + std::to_string(parts[3]);
    const std::vector<std::string> forms = {
        address,
        octal + ("." + last_three),
        std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
            std::to_string(parts[2] * 256 + parts[3]),
        std::to_string(parts[0]) + "." +
            std::to_string(parts[1] * 65536 + parts[2] * 256 + parts[3]),
    };
    for (const std::string &form : forms) {
        harness::command cmd = filter_command(form, {"yes"});
        cmd.input = "data";
        cmd.timeout = 10;
        const job_result r = run_job(address, cmd);
        EXPECT_EQ(r.filter.exit_code, 0) << form << ": " << harness::describe(cmd, r.filter);
        EXPECT_EQ(r.filter.err, "") << form;
        EXPECT_EQ(r.received, "data") << form;
    }
}

TEST(connecting, unknown_host_is_reported_once_and_looked_up_again) {
    // A label longer than 63 characters: the resolver refuses the name
    // itself, so no query leaves the machine.
    const std::string host = "no-such-host-" + std::string(60, 'x') + ".invalid";
    // The first label has 13 + 60 = 73 characters.
    harness::command cmd;
    cmd.argv = {harness::vorfilter_test_path, host, job_port, "yes"};
    // Started in the background, because the filter keeps trying and would not end by itself.
    harness::process proc(cmd);
    const std::string line =
        "vorfilter: host " + host + " not found, trying again every 5 seconds\n";
    EXPECT_TRUE(harness::wait_until([&] { return proc.err_so_far() == line; }, 10))
        << proc.err_so_far();
    // After the next look-up, still one line and still trying.
    sleep(6);
    // The 6 seconds slept exceed the 5 second interval, so a repeated message would show up in the
    // comparison below.
    EXPECT_TRUE(proc.running());
    EXPECT_EQ(proc.err_so_far(), line);
    proc.send_signal(SIGKILL);
    proc.wait(5);
}

} // namespace
