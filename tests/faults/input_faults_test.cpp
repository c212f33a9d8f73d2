// Bad input: settings files with NUL bytes, megabyte lines and words, many
// comment lines, CR LF line ends, no final newline and non-ASCII bytes; and
// user names and request ids with '/', "..", blanks, newlines and 1 KiB of
// length. Each row is a clear message or a correct run, never a crash.
#include "config_texts.h"
#include "expected_page.h"
#include "harness.h"
#include "sample_wire.h"

#include <ctime>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using conf_test::report_of;

// Replaces the first occurrence of from in text by to.
std::string with(std::string text, const std::string &from, const std::string &to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos)
        throw std::logic_error("fixture has no " + from);
    return text.replace(at, from.size(), to);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ---- settings files ----------------------------------------------------------

struct settings_row {
    const char *name;
    std::string conf;
    std::string_view message; // empty: a correct run
    // For a refused file: the line on standard error that says where, shown
    // safely (control characters as '?') and cut.
    std::string err = "";
    std::string description = ""; // for a correct run: the description sent, when not the fixture's
};

void PrintTo(const settings_row &row, std::ostream *os) {
    *os << row.name;
}

std::vector<settings_row> settings_rows() {
    const std::string conf = conf_test::full_settings_text();
    std::string comments;
    for (int i = 0; i < 10000; ++i)
        comments += "# comment line " + std::to_string(i) + " before the first entry\n";
    std::string hashes;
    while (hashes.size() < (1u << 20))
        hashes += "# ";
    const std::string megabyte(1u << 20, 'x');

    return {
        // A NUL as the first character of a yes/no value is neither.
        {"nul_starts_a_value", with(conf, "Forwarding Y", std::string("Forwarding \0Y", 13)),
         conf_test::forwarding_message,
         "vorset: vorprint.conf:4: the value of entry 3 (Forwarding) was read from \"Forwarding "
         "?Y\"\n"},
        // A file of NULs holds no address: entry 1 is empty.
        {"file_of_nuls", std::string(4096, '\0'), conf_test::address_null_message,
         "vorset: vorprint.conf:1: the value of entry 1 (IPAddress) was read from \"" +
             std::string(100, '?') + "\" (the first 100 of its 4096 bytes)\n"},
        // Every 79-character piece of a megabyte comment line holds '#'.
        {"megabyte_comment_line", hashes + "\n" + conf, ""},
        // The address line's 79 characters end inside a megabyte word, which
        // becomes entry 2's name; entry 2's value is then "SubnetMask".
        {"megabyte_word_after_the_address",
         with(conf, "IPAddress 10.1.2.3", "IPAddress 10.1.2.3 " + megabyte),
         conf_test::netmask_message,
         "vorset: vorprint.conf:3: the value of entry 2 (SubnetMask) was read from \"SubnetMask "
         "255.255.255.0\"\n"},
        // A value word longer than its room is refused with its entry's message.
        {"megabyte_value_word",
         with(conf, "255.255.255.0", "255.255.255.0" + std::string(1u << 20, '0')),
         conf_test::netmask_message,
         "vorset: vorprint.conf:3: the value of entry 2 (SubnetMask) was read from \"SubnetMask "
         "255.255.255.0" +
             std::string(76, '0') + "\" (the first 100 of its 1048600 bytes)\n"},
        // A name word of any length is read whole.
        {"megabyte_name_word", with(conf, "Forwarding Y", std::string(1u << 20, 'F') + " Y"), ""},
        // The description keeps 79 characters; the rest of its line is entry
        // 9's name, "SysObjectID" its value, and entry 10 reads the old id
        // and "Ethernet".
        {"megabyte_description", with(conf, "Printer server, room 12", std::string(1u << 20, 'd')),
         conf_test::ethernet_message,
         "vorset: vorprint.conf:11: the value of entry 10 (Ethernet) was read from \"Ethernet "
         "Y\"\n"},
        {"ten_thousand_comment_lines", comments + conf, ""},
        // CR is white space to the words; the description keeps its CR LF.
        {"crlf_line_ends", replace_all(conf, "\n", "\r\n"), "", "", "Printer server, room 12\r\n"},
        // The CR of the line end is not shown as part of the line.
        {"crlf_line_ends_refused_value",
         replace_all(with(conf, "BaudRate 19200", "BaudRate 9601"), "\n", "\r\n"),
         conf_test::baud_message,
         "vorset: vorprint.conf:14: the value of entry 13 (BaudRate) was read from \"BaudRate "
         "9601\"\n"},
        {"no_final_newline", conf.substr(0, conf.size() - 1), ""},
        // Names are free, and the description is stored byte for byte.
        {"non_ascii_names_and_description",
         with(with(with(conf, "IPAddress", "Adresse\xc3\xa9"), "Forwarding", "Weiterleitung\xff"),
              "Printer server, room 12", "Drucker \xe4\xf6\xfc, Raum 12"),
         "", "", "Drucker \xe4\xf6\xfc, Raum 12\n"},
        // Upper-casing leaves bytes above 127 alone: this is no "OUT".
        {"non_ascii_value", with(conf, "SerialDirection OUT", "SerialDirection \xe4UT"),
         conf_test::direction_message,
         "vorset: vorprint.conf:13: the value of entry 12 (SerialDirection) was read from "
         "\"SerialDirection \xe4UT\"\n"},
        // Escape sequences, BEL and a C1 control never reach the terminal as they are.
        {"control_characters_in_a_refused_line",
         with(conf, "SerialDirection OUT",
              "SerialDirection \x1b]0;title\x07\xc2\x9b"
              "2J"),
         conf_test::direction_message,
         "vorset: vorprint.conf:13: the value of entry 12 (SerialDirection) was read from "
         "\"SerialDirection ?]0;title??2J\"\n"},
    };
}

class bad_settings : public testing::TestWithParam<settings_row> {};

TEST_P(bad_settings, give_a_clear_message_or_a_correct_run) {
    const settings_row &row = GetParam();
    const std::string host = harness::test_address();
    harness::print_server emu(host);
    ASSERT_TRUE(emu.ready());
    harness::command cmd;
    auto res = harness::run_vorset(harness::vorset_path, {host}, &row.conf, &cmd);
    auto emu_res = emu.stop();
    EXPECT_EQ(res.err, row.err) << harness::describe(cmd, res);
    EXPECT_EQ(res.signal, 0) << harness::describe(cmd, res);

    if (!row.message.empty()) {
        EXPECT_EQ(res.out, report_of(std::string(row.message))) << harness::describe(cmd, res);
        EXPECT_EQ(res.exit_code, 1);
        EXPECT_FALSE(emu.was_configured()) << "a refused file reached the print server";
        EXPECT_EQ(emu_res.out, "");
        return;
    }
    EXPECT_EQ(res.out, conf_test::basic_success(host) + conf_test::reconfigured(host))
        << harness::describe(cmd, res);
    EXPECT_EQ(res.exit_code, 0);
    std::string basic = conf_test::as_string(conf_test::full_basic_settings());
    if (!row.description.empty()) {
        std::string field = row.description;
        field.resize(80, '\0');
        basic.replace(18, 80, field);
    }
    EXPECT_EQ(harness::escaped(emu.recorded()),
              harness::escaped(basic + conf_test::as_string(conf_test::full_echo_and_lpd())));
}

INSTANTIATE_TEST_SUITE_P(fault, bad_settings, testing::ValuesIn(settings_rows()),
                         [](const testing::TestParamInfo<settings_row> &row_info) {
                             return std::string(row_info.param.name);
                         });

// ---- user names and request ids ----------------------------------------------

using harness::job_port;
const std::string job_data = "A plain text job.\n";

// A stand-in for the banner command whose output shows how many arguments
// it got and the first one exactly.
constexpr std::string_view stand_in_banner =
    "#!/bin/sh\nprintf 'argc %s\\n' \"$#\"\nprintf '[%s]\\n' \"$1\"\n";

// The banner page of a job that is not PostScript, its date masked, as the stand-in makes it.
std::string text_page(const std::string &user, const std::string &request, const std::string &job) {
    const std::string shown = expected::as_shown(user);
    const std::string big = replace_all("argc 1\n[" + shown + "]\n", "\n", "\r\n");
    return expected::page(shown, expected::as_shown(request), {job}, false, big);
}

// Whether text is ctime's rendering of a second between from and to.
bool is_ctime_between(const std::string &text, std::time_t from, std::time_t to) {
    for (std::time_t t = from; t <= to; ++t) {
        char buf[32];
        if (ctime_r(&t, buf) && text == buf)
            return true;
    }
    return false;
}

struct name_row {
    const char *name;
    std::string user;
    std::string request;
    std::string printer; // the last-request file's name; empty: no banner, no file, one line
};

void PrintTo(const name_row &row, std::ostream *os) {
    *os << row.name;
}

std::vector<name_row> name_rows() {
    return {
        {"user_with_slashes_and_dots", "../x/../y", "faultqa-1", "faultqa"},
        {"user_with_blanks_and_shell_characters", "-n $(touch x); `id` | * \"q\"", "faultqb-1",
         "faultqb"},
        {"user_with_newlines", "ann\nbob\n", "faultqc-1", "faultqc"},
        {"user_of_1_kib", std::string(1024, 'u'), "faultqd-1", "faultqd"},
        {"request_reaching_outside", "ann", "../../etc/passwd-3", ""},
        {"request_printer_dot_dot", "ann", "..-3", ""},
        {"request_printer_dot", "ann", ".-3", ""},
        {"request_printer_empty", "ann", "-3", ""},
        {"request_printer_with_a_slash", "ann", "a/b-5", ""},
        {"request_with_blanks", "ann", "faultqe room 2-7", "faultqe room 2"},
        {"request_with_newline", "ann", "faultqf\nx-7", "faultqf\nx"},
        {"request_of_1_kib", "ann", "faultqg-" + std::string(1016, 'r'), "faultqg"},
        {"request_printer_of_109", "ann", "faultqh" + std::string(102, 'p') + "-1",
         "faultqh" + std::string(102, 'p')},
        // Too long for a file name as it stands: its first 92 bytes, '~' and its hash, a name
        // that stays the same from one version to the next.
        {"request_printer_of_110", "ann", "faultqi" + std::string(103, 'p') + "-1",
         "faultqi" + std::string(85, 'p') + "~9527bc11ca673413"},
        // A dash-heavy queue as the backend writes it: 75 characters with 37 dashes.
        {"request_printer_of_dashes", "ann",
         [] {
             std::string q;
             for (int i = 0; i < 37; ++i)
                 q += "d%2D";
             return q + "e-5";
         }(),
         [] {
             std::string q;
             for (int i = 0; i < 23; ++i)
                 q += "d%2D";
             return q + "~38039200d43c7303";
         }()},
    };
}

class odd_names : public testing::TestWithParam<name_row> {};

TEST_P(odd_names, reach_the_banner_whole_or_get_none) {
    const name_row &row = GetParam();
    const std::string dir = harness::test_printers_dir;
    const std::string last_request = dir + "/" + row.printer;
    if (!row.printer.empty())
        unlink(last_request.c_str());
    harness::temp_dir work;
    harness::write_file(work / "banner", std::string(stand_in_banner));
    chmod((work / "banner").c_str(), 0755);
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--count", "1"});
    ASSERT_TRUE(emu.ready());

    harness::command cmd;
    cmd.argv = {
        harness::vorfilter_test_path, address, job_port, "no", row.user, row.request, "report.txt"};
    cmd.input = job_data;
    cmd.path_prefix = work.path();
    cmd.cwd = work.path();
    const std::time_t before = std::time(nullptr);
    auto res = harness::run(cmd);
    const std::time_t after = std::time(nullptr);
    auto emu_res = emu.wait(30);
    const std::string received = emu.received();

    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    // A printer name that cannot name a file costs the banner page, and one line says so.
    EXPECT_EQ(res.err, row.printer.empty() ? "vorfilter: no banner: request " + row.request +
                                                 ": its printer name cannot name a file\n"
                                           : "");
    EXPECT_FALSE(harness::file_exists(work / "x")) << "the user name went through a shell";
    if (row.printer.empty()) {
        EXPECT_EQ(harness::escaped(received), harness::escaped(job_data));
        EXPECT_EQ(emu_res.out,
                  "job 1: " + std::to_string(job_data.size()) + " bytes, ASCII text, no banner\n");
        EXPECT_FALSE(harness::file_exists(harness::source_dir + std::string("/etc/passwd")));
        EXPECT_FALSE(harness::file_exists(dir + "/../../etc/passwd"));
        return;
    }
    const std::string page = text_page(row.user, row.request, "report.txt") + job_data;
    ASSERT_EQ(received.size(), page.size()) << harness::escaped(received);
    EXPECT_EQ(harness::escaped(expected::mask_date(received).bytes), harness::escaped(page));
    const std::size_t date_at = page.rfind(expected::masked_date);
    EXPECT_TRUE(is_ctime_between(received.substr(date_at, expected::masked_date.size()) + "\n",
                                 before, after))
        << harness::escaped(received.substr(date_at));
    EXPECT_EQ(emu_res.out,
              "job 1: " + std::to_string(received.size()) + " bytes, ASCII text, banner\n");
    EXPECT_EQ(harness::read_file(last_request), row.request);
    unlink(last_request.c_str());
}

INSTANTIATE_TEST_SUITE_P(fault, odd_names, testing::ValuesIn(name_rows()),
                         [](const testing::TestParamInfo<name_row> &row_info) {
                             return std::string(row_info.param.name);
                         });

// A last-request file that root left behind (one manual run as root) while
// the filter runs as the spooler's user: the file can be read, and the new
// record takes its place in the spooler's directory; the job is sent with
// its banner and nothing said.
TEST(fault_input, root_owned_last_request_file_when_run_as_lp) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The filter and its last-request directory where lp can reach them,
    // whatever the rights on the build tree: the test build takes the
    // directory from its environment.
    harness::temp_dir bin;
    ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
    const std::string filter = bin / "vorfilter_test";
    harness::write_file(filter, harness::read_file(harness::vorfilter_test_path));
    ASSERT_EQ(chmod(filter.c_str(), 0755), 0);
    const std::string dir = bin / "printers";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    struct passwd *lp = getpwnam("lp");
    ASSERT_NE(lp, nullptr) << "no user lp";
    ASSERT_EQ(chown(dir.c_str(), lp->pw_uid, lp->pw_gid), 0);
    harness::command can_search;
    can_search.argv = {"runuser", "-u", "lp", "--", "test", "-x", filter};
    ASSERT_EQ(harness::run(can_search).exit_code, 0)
        << "lp cannot reach " << filter << ": TMPDIR must be open to lp";
    const std::string file = dir + "/faultqr";
    harness::write_file(file, "faultqr-1");
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--count", "1"});
    ASSERT_TRUE(emu.ready());

    harness::command cmd;
    cmd.argv = {"runuser", "-u", "lp",  "--",        filter,      address,
                job_port,  "no", "ann", "faultqr-2", "report.txt"};
    cmd.env_extra = {"VORFILTER_TEST_PRINTERS_DIR=" + dir};
    cmd.input = job_data;
    auto res = harness::run(cmd);
    auto emu_res = emu.wait(30);

    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
    const std::string received = emu.received();
    EXPECT_NE(received.find("\r\n***** Request   : faultqr-2\r\n"), std::string::npos)
        << harness::escaped(received);
    EXPECT_EQ(received.substr(received.size() - job_data.size()), job_data);
    EXPECT_EQ(emu_res.out,
              "job 1: " + std::to_string(received.size()) + " bytes, ASCII text, banner\n");
    EXPECT_EQ(harness::read_file(file), "faultqr-2");
}

} // namespace
