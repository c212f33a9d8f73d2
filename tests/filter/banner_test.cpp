// The banner page's bytes, the line conversion of the banner command's
// output, what Ghostscript as the printer makes of the page and the job
// after it, and the page's place beside the last-request file, without a
// network: the page goes into one end of a socket pair.
#include "banner.h"
#include "connection.h"
#include "expected_page.h"
#include "last_request.h"
#include "printout.h"
#include "recognize.h"
#include "unit_job.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

// A command line of vorfilter's and the job it describes, as its main reads it.
struct command_line {
    std::vector<std::string> args;
    std::vector<char *> argv;
    run::description what;
    explicit command_line(std::vector<std::string> given) : args(std::move(given)) {
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        what = run::from_command_line(argv.data());
    }
    command_line(const command_line &) = delete;
    command_line &operator=(const command_line &) = delete;
};

// --- the banner page ---------------------------------------------------------

// Captures what the filter sends: one end of a socket pair is the
// connection, the test reads the other.
struct captured_connection {
    int fds[2] = {-1, -1};
    captured_connection() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        unit_connection(fds[0]);
    }
    ~captured_connection() {
        close(fds[0]);
        close(fds[1]);
    }
    std::string sent() {
        shutdown(fds[0], SHUT_WR);
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;)
            out.append(buf, size_t(n));
        return out;
    }
};

// PATH points at a directory of the test's own, holding a stand-in banner
// command when one is given.
struct banner_on_path {
    harness::temp_dir dir;
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    explicit banner_on_path(const std::string &script) {
        if (!script.empty()) {
            harness::write_file(dir / "banner", script);
            chmod((dir / "banner").c_str(), 0755);
        }
        setenv("PATH", (dir.path() + ":/nonexistent").c_str(), 1);
    }
    ~banner_on_path() { setenv("PATH", saved.c_str(), 1); }
};

// Prints its argument count and argument, so that the test sees that the
// name arrived whole as one argument; the last line has no newline.
const std::string stand_in = "#!/bin/sh\nprintf '#%s %s\\n' \"$#\" \"$1\"\nprintf 'end'\n";

std::string sent_page(const std::string &user, const std::string &request,
                      std::vector<std::string> jobs, recognize::language language) {
    captured_connection conn;
    std::vector<char *> job_ptrs;
    for (auto &j : jobs)
        job_ptrs.push_back(j.data());
    job_ptrs.push_back(nullptr);
    banner::send_page(unit_job(), user.c_str(), request.c_str(), job_ptrs.data(), language);
    return conn.sent();
}

// The date is the local time as ctime writes it, in the zone that TZ names,
// whatever zone the process began in.
TEST(banner_page, the_date_is_the_local_time_as_ctime_writes_it) {
    banner_on_path path(stand_in);
    const std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
    for (const char *zone : {"UTC0", "XST+5:30", "YST-13", "EST5EDT,M3.2.0,M11.1.0"}) {
        SCOPED_TRACE(zone);
        setenv("TZ", zone, 1);
        tzset();
        const std::time_t before = std::time(nullptr);
        const std::string page = sent_page("ann", "lp-1", {"j"}, recognize::language::text);
        const std::time_t after = std::time(nullptr);
        const std::string label = "\r\n***** Date      : ";
        const std::size_t at = page.find(label);
        ASSERT_NE(at, std::string::npos);
        const std::string date = page.substr(at + label.size(), 25);
        bool matched = false;
        for (std::time_t t = before; t <= after; ++t)
            matched = matched || date == std::ctime(&t);
        EXPECT_TRUE(matched) << harness::escaped(date) << " is not " << std::ctime(&before);
    }
    if (saved.empty())
        unsetenv("TZ");
    else
        setenv("TZ", saved.c_str(), 1);
    tzset();
}

TEST(banner_page, pieces_in_order_for_every_language) {
    banner_on_path path(stand_in);
    struct row {
        const char *name;
        recognize::language language;
        std::vector<std::string> jobs;
        std::string user;
    };
    const row rows[] = {
        {"text job, one job name", recognize::language::text, {"report.txt"}, "alice"},
        {"PostScript job, preamble and end-of-job byte",
         recognize::language::postscript,
         {"fig.ps"},
         "bob"},
        {"unrecognised job", recognize::language::unrecognised, {"x"}, "carol"},
        {"PCL job", recognize::language::pcl, {"a"}, "dave"},
        {"embedded job", recognize::language::embedded, {"a"}, "erin"},
        {"job names a b c", recognize::language::text, {"a", "b", "c"}, "frank"},
        {"name with blanks and shell characters",
         recognize::language::text,
         {"-n", "$(id)"},
         "-x ; rm * `id` 'q'"},
        {"names longer than the formatting buffer",
         recognize::language::postscript,
         {std::string(700, 'j'), std::string(900, 'k')},
         std::string(300, 'u')},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string request = "lp-" + std::to_string(static_cast<int>(r.language));
        const expected::masked got =
            expected::mask_date(sent_page(r.user, request, r.jobs, r.language));
        EXPECT_TRUE(got.date_found);
        const std::string big = "#1 " + r.user + "\r\nend\r\n";
        EXPECT_EQ(
            harness::escaped(got.bytes),
            harness::escaped(expected::page(r.user, request, r.jobs,
                                            r.language == recognize::language::postscript, big)));
    }
}

// Nothing in a job's names reaches the printer as a command: the byte that
// ends a PostScript job, PCL's and the job language's escapes, a form feed,
// the PostScript channel's interrupt, flow-control and status bytes, the line
// ends and the C1 controls (raw, or encoded in UTF-8) arrive as '?', on the
// text page, on the PostScript page and in the banner command's argument.
// The names are read as UTF-8: the text page keeps every other byte, the
// PostScript page shows the letters of ISO 8859-1 in its re-encoded font and
// every other character as one '?', and the banner command gets printable
// ASCII, every other character one '?'. The page is otherwise the one the
// clean names give.
TEST(banner_page, names_arrive_as_each_form_shows_them) {
    banner_on_path path(stand_in);
    struct row {
        const char *name;
        std::string user, request;
        std::vector<std::string> jobs;
    };
    const std::string e_acute = "\xc3\xa9";
    std::string e_acutes;
    for (int i = 0; i < 100; ++i)
        e_acutes += e_acute;
    const row rows[] = {
        {"end of job in a job name", "ann", "lp-1", {"report\x04serverdict begin 0 exitserver"}},
        {"end of job in the user name", "ann\x04quit", "lp-1", {"j"}},
        {"printer reset",
         "ann",
         "lp-1",
         {"a\x1b"
          "Eb"}},
        {"job language", "ann", "lp-1", {"\x1b%-12345X@PJL SET PASSWORD=1\r\n"}},
        {"form feed", "ann", "lp-1\f", {"x\fy"}},
        {"channel bytes", "\x03\x11\x13\x14", "lp-1", {"\x03", "\x11", "\x13\x14"}},
        {"line ends", "a\nb\rc", "lp-1\r\n", {"d\ne"}},
        {"every control byte",
         std::string("\x01\x02\x05\x06\x07\x08\x0b\x0e\x0f\x10\x12\x15"
                     "\x16\x17\x18\x19\x1a\x1c\x1d\x1e\x1f\x7f"),
         "lp-1",
         {"j"}},
        {"tab and UTF-8 stay, a raw C1 byte does not", "a\tb", "lp-1", {"caf\xc3\xa9\t\x80\xff"}},
        {"letters of ISO 8859-1",
         "Jos\xc3\xa9 M\xc3\xbcller",
         "lp-1",
         {"\xc3\x86r\xc3\xb8"
          "sk\xc3\xb8"
          "bing",
          "\xc3\xb1"
          "and\xc3\xba \xc3\x9f \xc3\x9b\xc3\x89"}},
        {"characters beyond ISO 8859-1",
         "\xe5\xb1\xb1\xe7\x94\xb0",
         "lp-1",
         {"\xe2\x82\xac 5 \xf0\x9f\x96\xa8"}},
        {"C1 controls, encoded and raw",
         "a\xc2\x9b"
         "1mb",
         "lp-1\x9b",
         {"\xc2\x85x\x90\xc2\x9f"}},
        {"bytes outside UTF-8",
         "caf\xe9",
         "lp-1",
         {"\xff\xc3(\xe2\x82 \xed\xa0\x80 \xc0\x9b \xf4\x90\x80\x80"}},
        {"long name split by characters", e_acutes, "lp-1", {e_acutes + "x"}},
    };
    for (const recognize::language language :
         {recognize::language::text, recognize::language::postscript}) {
        const bool postscript = language == recognize::language::postscript;
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (postscript ? ", PostScript" : ", text"));
            const expected::masked got =
                expected::mask_date(sent_page(r.user, r.request, r.jobs, language));
            EXPECT_TRUE(got.date_found);
            const std::string big = "#1 " + expected::as_argument(r.user) + "\r\nend\r\n";
            EXPECT_EQ(harness::escaped(got.bytes),
                      harness::escaped(expected::page(r.user, r.request, r.jobs, postscript, big)));
        }
    }
}

// The marker of the PostScript page's last line stands on that line only:
// a banner command that prints it gets '?' in its place, on the PostScript
// page, and the text page keeps its output as it was.
TEST(banner_page, the_last_line_s_marker_stands_nowhere_else) {
    banner_on_path path("#!/bin/sh\nprintf 'top\\n\\f\\036\\n\\036\\nbottom\\n'\n");
    for (const bool postscript : {false, true}) {
        SCOPED_TRACE(postscript ? "PostScript" : "text");
        const std::string sent =
            sent_page("ann", "lp-1", {"j"},
                      postscript ? recognize::language::postscript : recognize::language::text);
        EXPECT_EQ(harness::escaped(expected::mask_date(sent).bytes),
                  harness::escaped(expected::page("ann", "lp-1", {"j"}, postscript,
                                                  "top\r\n\f\x1e\r\n\x1e\r\nbottom\r\n")));
        if (postscript) {
            EXPECT_EQ(sent.find(banner::ps_marker), sent.size() - banner::ps_page_end.size() + 1);
            EXPECT_TRUE(sent.ends_with(banner::ps_page_end));
        } else {
            EXPECT_NE(sent.find("\f\x1e\r\n\x1e\r\n"), std::string::npos);
        }
    }
}

// Ghostscript's verdict on a PostScript stream, with the =string of the
// many interpreters that give it 128 bytes (Ghostscript's own has 256).
harness::result rendered(const std::string &stream) {
    harness::command cmd;
    cmd.argv = {"gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=nullpage", "-"};
    cmd.input = "/=string 128 string def\n" + stream;
    return harness::run(cmd);
}

// Long names on a PostScript banner page are split into lines that the
// preamble can read: the page renders without an error. The same page with
// its lines whole stops the interpreter, which shows that the check bites.
TEST(banner_page, postscript_lines_fit_the_preamble_string) {
    struct row {
        const char *name;
        std::string user, request;
        std::vector<std::string> jobs;
        std::string sent = "";
    };
    std::vector<row> rows = {
        {"job name of 300", "ann", "lp-1", {std::string(300, 'j')}},
        {"user name of 500", std::string(500, 'u'), "lp-1", {"j"}},
        {"request id of 1000", "ann", "lp-" + std::string(997, '7'), {"j"}},
        {"further job names", "ann", "lp-1", {"a", std::string(126, 'b'), std::string(127, 'c')}},
        {"line of exactly 127", "ann", "lp-1", {std::string(127 - 18, 'd')}},
        {"line of 128", "ann", "lp-1", {std::string(128 - 18, 'e')}},
        {"line of exactly 79", "ann", "lp-1", {std::string(79 - 18, 'f')}},
        {"line of 80", "ann", "lp-1", {std::string(80 - 18, 'g')}},
    };
    std::string whole;
    {
        banner_on_path path("#!/bin/sh\nprintf '%0200d\\n' 0\n");
        const std::string big = std::string(200, '0') + "\r\n";
        for (row &r : rows) {
            SCOPED_TRACE(r.name);
            r.sent = sent_page(r.user, r.request, r.jobs, recognize::language::postscript);
            EXPECT_EQ(harness::escaped(expected::mask_date(r.sent).bytes),
                      harness::escaped(expected::page(r.user, r.request, r.jobs, true, big)));
        }
        // The lines whole, as they were sent before they were split.
        whole = std::string(banner::ps_preamble) +
                sent_page("ann", "lp-1", {std::string(300, 'j')}, recognize::language::text) +
                "\x04";
    }
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const harness::result res = rendered(r.sent);
        EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
        EXPECT_EQ(res.out + res.err, "");
    }
    const harness::result res = rendered(whole);
    EXPECT_NE(res.exit_code, 0);
    EXPECT_NE((res.out + res.err).find("rangecheck"), std::string::npos) << res.out << res.err;
}

// Ghostscript's path on the command search path as the test found it; empty
// when it is not there.
const std::string &ghostscript() {
    static const std::string found = [] {
        harness::command cmd;
        cmd.argv = {"sh", "-c", "command -v gs"};
        const harness::result res = harness::run(cmd);
        return res.exit_code == 0 && !res.out.empty() ? res.out.substr(0, res.out.size() - 1)
                                                      : std::string();
    }();
    return found;
}

// The right edge of what Ghostscript's bbox device finds inked on any page of
// the stream, on pages far wider than a sheet, so that a line that runs off
// the sheet shows where it ends; -1 when it says nothing.
double right_edge(const std::string &stream) {
    harness::command cmd;
    cmd.argv = {ghostscript(),
                "-q",
                "-dBATCH",
                "-dNOPAUSE",
                "-dSAFER",
                "-dDEVICEWIDTHPOINTS=2000",
                "-dDEVICEHEIGHTPOINTS=842",
                "-dFIXEDMEDIA",
                "-sDEVICE=bbox",
                "-"};
    cmd.input = "/=string 128 string def\n" + stream;
    const harness::result res = harness::run(cmd);
    std::istringstream lines(res.out + res.err);
    double edge = -1;
    for (std::string line; std::getline(lines, line);) {
        const std::string key = "%%HiResBoundingBox:";
        if (line.rfind(key, 0) != 0)
            continue;
        std::istringstream box(line.substr(key.size()));
        double x0 = 0, y0 = 0, x1 = -1, y1 = 0;
        box >> x0 >> y0 >> x1 >> y1;
        edge = std::max(edge, x1);
    }
    return edge;
}

// The text on the A4 pages of the stream, as Ghostscript's txtwrite device
// finds it, with every blank and line end left out.
std::string text_on_the_page(const std::string &stream) {
    harness::command cmd;
    cmd.argv = {ghostscript(),
                "-q",
                "-dBATCH",
                "-dNOPAUSE",
                "-dSAFER",
                "-sPAPERSIZE=a4",
                "-sDEVICE=txtwrite",
                "-sOutputFile=-",
                "-"};
    cmd.input = "/=string 128 string def\n" + stream;
    const harness::result res = harness::run(cmd);
    std::string text;
    for (char c : res.out)
        if (c != ' ' && c != '\n' && c != '\r')
            text += c;
    return text;
}

// Every line of a PostScript banner page fits an A4 sheet: 79 characters of
// 11-point Courier from x = 72 end at 593.4 points. Every character of every
// name is on the page, in order, across the split lines; a name beyond ASCII
// is split by its characters, not its bytes, and reads right.
TEST(banner_page, every_line_is_on_the_page) {
    if (ghostscript().empty())
        GTEST_SKIP() << "no Ghostscript (gs)";
    struct row {
        const char *name;
        std::string user, request;
        std::vector<std::string> jobs;
    };
    std::vector<std::string> many_jobs = {std::string(300, 'j')};
    for (int i = 0; i < 50; ++i)
        many_jobs.push_back("name" + std::to_string(i));
    std::string e_acutes, sharp_ses;
    for (int i = 0; i < 300; ++i) {
        e_acutes += "\xc3\xa9";
        sharp_ses += "\xc3\x9f";
    }
    const row rows[] = {
        {"ASCII", std::string(300, 'u'), "lp-" + std::string(197, '7'), many_jobs},
        {"letters of ISO 8859-1 in UTF-8", e_acutes, "lp-1", {sharp_ses}},
    };
    // No big letters, whose lines would be long whatever the names.
    banner_on_path path("");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string sent =
            sent_page(r.user, r.request, r.jobs, recognize::language::postscript);
        const double edge = right_edge(sent);
        EXPECT_GT(edge, 72 + 70 * 6.6) << "the long lines are not there";
        EXPECT_LE(edge, 72 + 79 * 6.6);
        const std::string text = text_on_the_page(sent);
        std::string all_jobs;
        for (const std::string &job : r.jobs)
            all_jobs += job;
        for (const std::string &line :
             {"*****Username:" + r.user, "*****Request:" + r.request, "*****Jobs:" + all_jobs}) {
            EXPECT_NE(text.find(line), std::string::npos) << line.substr(0, 20) << "...\n" << text;
        }
    }
}

// A known PostScript job of two pages, each with a text of its own; its first
// page also tells the state it finds the interpreter in (the operand and
// dictionary stacks, the save level, what the banner's program made), so that
// a job printed after the banner page must print what it prints alone.
const std::string two_page_job =
    "%!PS-Adobe-3.0\n%%Pages: 2\n%%EndComments\n"
    "/Helvetica findfont 14 scalefont setfont\n"
    "72 700 moveto (ALPHA first page) show\n"
    "/tell {20 string cvs show ( ) show} def\n"
    "72 680 moveto count tell countdictstack tell vmstatus pop pop tell\n"
    "userdict /printloop known tell FontDirectory /Courier-Latin1 known tell\n"
    "currentfont /FontName get tell\n"
    "showpage\n"
    "72 700 moveto (OMEGA second page) show showpage\n"
    "%%EOF\n";

// Ghostscript is the printer: given the banner page and the job after it,
// plainly and as a job server, it prints one banner page and then the job's
// own pages, the job finding the interpreter as it finds it alone; cut at
// the end-of-job byte, as a printer whose channel ends a job there takes the
// stream, it prints the banner page alone and the job alone. The end-of-job
// byte is read and dropped by the banner's program: an interpreter that takes
// it for a name (one whose channel is in binary mode) never sees it, as a
// ')' in its place, a syntax error wherever it is read as a token, shows. Names
// that look like the page's last line, the preamble or PostScript code, and
// long names whose split lines begin with them, are shown on the page and
// neither end it early nor run; the names' letters of ISO 8859-1 read right.
TEST(banner_page, prints_as_a_page_of_its_own_before_the_job_in_ghostscript) {
    if (!printout::ghostscript_installed())
        GTEST_SKIP() << "no Ghostscript (gs)";
    banner_on_path path(stand_in);
    const std::vector<std::string> plain, job_server = {"-dJOBSERVER"};
    // The job alone, in each mode, as the pages after the banner page must be.
    std::map<std::vector<std::string>, std::vector<std::string>> alone;
    for (const auto &mode : {plain, job_server}) {
        const printout::pages job = printout::print(two_page_job, mode);
        ASSERT_EQ(job.run.exit_code, 0) << job.transcript;
        ASSERT_EQ(job.texts.size(), 2u) << job.transcript;
        EXPECT_EQ(job.inked, 2) << job.transcript;
        // Nothing on the operand stack, nothing of the banner's left.
        EXPECT_TRUE(job.texts[0].starts_with("ALPHAfirstpage0")) << job.texts[0];
        EXPECT_TRUE(job.texts[0].ends_with("falsefalseHelvetica")) << job.texts[0];
        EXPECT_EQ(job.texts[1], "OMEGAsecondpage");
        alone[mode] = job.texts;
    }
    // How the stream after the page is cut or changed.
    enum class cut { none, banner_alone, job_alone, end_of_job_as_a_name };
    struct row {
        const char *name;
        std::string user, request;
        std::vector<std::string> jobs;
        cut how = cut::none;
        std::vector<std::string> mode = {};
        // The text that the banner page holds, blanks and line ends left out.
        std::vector<std::string> shown = {};
    };
    const std::string marker_escape = "(\\014\\036)eq{popexit}if";
    const row rows[] = {
        {"banner page and a two-page job", "ann", "lp-1", {"report.ps"}, cut::none, plain},
        {"the same, as a job server", "ann", "lp-1", {"report.ps"}, cut::none, job_server},
        {"cut at the end-of-job byte: the banner page alone",
         "ann",
         "lp-1",
         {"report.ps"},
         cut::banner_alone},
        {"cut at the end-of-job byte: the banner page alone, as a job server",
         "ann",
         "lp-1",
         {"report.ps"},
         cut::banner_alone,
         job_server},
        {"cut at the end-of-job byte: the job alone", "ann", "lp-1", {"report.ps"}, cut::job_alone},
        {"the end-of-job byte taken for a name", "ann", "lp-1", {"r"}, cut::end_of_job_as_a_name},
        {"the page's last line in the names",
         "\f\x1e",
         "lp-1\f\x1e",
         {"\f\x1e", "x\f\x1e\n\x04y"},
         cut::none,
         plain,
         {"*****Username:??", "*****Request:lp-1??", "*****Jobs:??x????y"}},
        {"names that look like the preamble and PostScript code",
         "(\\014\\036) eq {pop exit} if",
         "lp-1 restore} bind exec",
         {") show showpage quit (", "currentfile read {pop} if restore"},
         cut::none,
         plain,
         {"*****Username:" + marker_escape, "*****Request:lp-1restore}bindexec",
          "*****Jobs:)showshowpagequit(currentfileread{pop}ifrestore"}},
        {"split lines that begin with them",
         std::string(79 - 18, 'u') + "quit",
         "lp-1",
         {std::string(79 - 18, 'j') + ") show showpage (", std::string(77, 'k') + "\f\x1e"},
         cut::none,
         plain,
         {"*****Username:" + std::string(61, 'u') + "quit",
          "*****Jobs:" + std::string(61, 'j') + ")showshowpage(" + std::string(77, 'k') + "??"}},
        {"letters of ISO 8859-1 in UTF-8",
         "Jos\xc3\xa9 M\xc3\xbcller",
         "lp-1",
         {"\xc3\x86r\xc3\xb8"
          "sk\xc3\xb8"
          "bing \xc2\xbf\xc3\xb1"
          "and\xc3\xba? \xc3\x9f \xc3\xbf",
          "it's `quoted' - 1-2"},
         cut::none,
         plain,
         {"*****Username:Jos\xc3\xa9M\xc3\xbcller",
          "*****Jobs:\xc3\x86r\xc3\xb8sk\xc3\xb8"
          "bing\xc2\xbf\xc3\xb1"
          "and\xc3\xba?\xc3\x9f\xc3\xbfit's`quoted'-1-2"}},
        {"characters beyond ISO 8859-1 and C1 controls",
         "\xe5\xb1\xb1\xe7\x94\xb0",
         "lp-1\xc2\x9b\x9b",
         {"\xe2\x82\xac"
          "5 \xf0\x9f\x96\xa8\xff"},
         cut::none,
         plain,
         {"*****Username:??", "*****Request:lp-1??", "*****Jobs:?5??"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string page =
            sent_page(r.user, r.request, r.jobs, recognize::language::postscript);
        ASSERT_TRUE(page.ends_with(banner::ps_page_end));
        const std::string before_end_of_job = page.substr(0, page.size() - 1);
        std::string stream = page + two_page_job;
        std::size_t banner_pages = 1, job_pages = 2;
        if (r.how == cut::banner_alone) {
            stream = before_end_of_job;
            job_pages = 0;
        } else if (r.how == cut::job_alone) {
            stream = two_page_job;
            banner_pages = 0;
        } else if (r.how == cut::end_of_job_as_a_name) {
            // A byte that fails the job wherever it is read as a token.
            stream = before_end_of_job + ")" + two_page_job;
        }
        const printout::pages printed = printout::print(stream, r.mode);
        EXPECT_EQ(printed.run.exit_code, 0) << printed.transcript;
        EXPECT_EQ(printed.run.out, "") << printed.transcript;
        EXPECT_EQ(printed.inked, static_cast<int>(banner_pages + job_pages)) << printed.transcript;
        ASSERT_EQ(printed.texts.size(), banner_pages + job_pages) << printed.transcript;
        if (banner_pages == 1) {
            const std::string &text = printed.texts[0];
            EXPECT_TRUE(text.starts_with(std::string(49 * 3, '*'))) << text;
            EXPECT_NE(text.find("*****Date:"), std::string::npos) << text;
            std::vector<std::string> shown = r.shown;
            if (shown.empty())
                shown = {"*****Username:" + r.user, "*****Request:" + r.request,
                         "*****Jobs:" + printout::squeezed(r.jobs[0])};
            for (const std::string &line : shown)
                EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
        }
        for (std::size_t i = 0; i < job_pages; ++i)
            EXPECT_EQ(printed.texts[banner_pages + i], alone[r.mode][i]) << "job page " << i + 1;
    }
}

TEST(banner_page, goes_on_without_big_letters_when_the_command_is_missing) {
    banner_on_path path("");
    const expected::masked got =
        expected::mask_date(sent_page("alice", "lp-1", {"j"}, recognize::language::postscript));
    EXPECT_EQ(harness::escaped(got.bytes),
              harness::escaped(expected::page("alice", "lp-1", {"j"}, true, "")));
}

TEST(banner_page, long_output_lines_arrive_whole) {
    banner_on_path path("#!/bin/sh\nprintf '%03000d\\n' 0\nprintf 'tail'\n");
    const expected::masked got =
        expected::mask_date(sent_page("u", "lp-1", {"j"}, recognize::language::text));
    EXPECT_EQ(harness::escaped(got.bytes),
              harness::escaped(expected::page("u", "lp-1", {"j"}, false,
                                              std::string(3000, '0') + "\r\ntail\r\n")));
}

// The banner command's output reaches the page with each LF made CR LF, and
// CR LF after a last line without one.
TEST(banner_page, big_letter_lines_end_in_cr_lf) {
    // The stand-in prints the file beside it.
    banner_on_path path("#!/bin/sh\nexec /bin/cat \"$0.out\"\n");
    struct row {
        const char *name;
        std::string output;
        std::string sent;
    };
    const std::string a1023(1023, 'a');
    const row rows[] = {
        {"lines", "ab\ncd\n", "ab\r\ncd\r\n"},
        {"last line without newline", "ab\ncd", "ab\r\ncd\r\n"},
        {"only a line without newline", "x", "x\r\n"},
        {"no output", "", ""},
        {"empty lines", "\n\n", "\r\n\r\n"},
        {"carriage return kept", "x\r\n", "x\r\r\n"},
        {"line of 1022 bytes", std::string(1022, 'a') + "\n", std::string(1022, 'a') + "\r\n"},
        {"line of 1023 bytes", a1023 + "\n", a1023 + "\r\n"},
        {"line of 2500 bytes", std::string(2500, 'b') + "\nz\n",
         std::string(2500, 'b') + "\r\nz\r\n"},
        {"last line of 1023 bytes without newline", a1023, a1023 + "\r\n"},
        {"last line of 2046 bytes without newline", a1023 + a1023, a1023 + a1023 + "\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::write_file(path.dir / "banner.out", r.output);
        const expected::masked got =
            expected::mask_date(sent_page("u", "lp-1", {"j"}, recognize::language::text));
        EXPECT_EQ(harness::escaped(got.bytes),
                  harness::escaped(expected::page("u", "lp-1", {"j"}, false, r.sent)));
    }
}

// A first SIGHUP or SIGINT from the spooler while the banner command is still
// printing does not cut its big letters short: the interrupted wait is
// resumed. The page is sent by a child with vorfilter's one-shot handlers
// (no restart of interrupted calls); the stand-in prints half its letters,
// waits until the test has delivered the signal, then prints the rest.
TEST(banner_page, first_spooler_signal_leaves_the_big_letters_whole) {
    for (const int sig : {SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        banner_on_path path(
            "#!/bin/sh\nprintf 'top\\n'\nread line < \"$0.go\"\nprintf 'bottom\\n'\n");
        const std::string go = path.dir / "banner.go";
        ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[1]);
            struct sigaction one_shot {};
            one_shot.sa_handler = [](int) {};
            sigemptyset(&one_shot.sa_mask);
            one_shot.sa_flags = SA_RESETHAND;
            sigaction(SIGHUP, &one_shot, nullptr);
            sigaction(SIGINT, &one_shot, nullptr);
            unit_connection(fds[0]);
            std::string user = "ann", request = "lp-1", job = "j";
            char *jobs[] = {job.data(), nullptr};
            banner::send_page(unit_job(), user.c_str(), request.c_str(), jobs,
                              recognize::language::text);
            _exit(0);
        }
        close(fds[0]);
        const bool waiting =
            harness::wait_until([&] { return harness::waits_in_poll(pid, -1, POLLIN); }, 10);
        EXPECT_TRUE(waiting) << "the page was not waiting for the banner command";
        EXPECT_TRUE(harness::catches(pid, sig));
        kill(pid, sig);
        EXPECT_TRUE(harness::wait_until([&] { return !harness::catches(pid, sig); }, 10));
        // The stand-in goes on.
        const int go_fd = open(go.c_str(), O_WRONLY);
        ASSERT_GE(go_fd, 0);
        EXPECT_EQ(write(go_fd, "\n", 1), 1);
        close(go_fd);
        std::string sent;
        char buf[4096];
        for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;)
            sent.append(buf, size_t(n));
        close(fds[1]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(
            harness::escaped(expected::mask_date(sent).bytes),
            harness::escaped(expected::page("ann", "lp-1", {"j"}, false, "top\r\nbottom\r\n")));
    }
}

// The banner command is looked for along PATH as execvp would: the first
// entry holding an executable regular file of that name, an empty entry
// standing for the working directory.
TEST(banner_page, big_letters_from_the_first_banner_command_on_the_path) {
    harness::temp_dir tmp;
    const auto stand_in_saying = [](const std::string &word) {
        return "#!/bin/sh\nprintf '" + word + "\\n'\n";
    };
    const auto put_command = [&tmp](const std::string &dir, const std::string &script,
                                    mode_t mode) {
        mkdir((tmp / dir).c_str(), 0755);
        harness::write_file(tmp / (dir + "/banner"), script);
        chmod((tmp / (dir + "/banner")).c_str(), mode);
    };
    put_command("plain", "not a program\n", 0644);
    put_command("first", stand_in_saying("first"), 0755);
    put_command("second", stand_in_saying("second"), 0755);
    mkdir((tmp / "dir").c_str(), 0755);
    mkdir((tmp / "dir/banner").c_str(), 0755);
    put_command("cwd", stand_in_saying("cwd"), 0755);
    struct row {
        const char *name;
        std::string path;
        std::string big;
    };
    const row rows[] = {
        {"first entry that holds it", tmp / "first" + ":" + tmp / "second", "first\r\n"},
        {"missing directories passed over", "/nonexistent:" + tmp / "second", "second\r\n"},
        {"file without execute right passed over", tmp / "plain" + ":" + tmp / "second",
         "second\r\n"},
        {"directory of that name passed over", tmp / "dir" + ":" + tmp / "first", "first\r\n"},
        {"empty entry is the working directory", "/nonexistent::" + tmp / "second", "cwd\r\n"},
        {"relative entry from the working directory", "./:" + tmp / "second", "cwd\r\n"},
        {"none on the path", "/nonexistent:" + tmp / "plain", ""},
    };
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::array<char, 4096> saved_cwd{};
    ASSERT_NE(getcwd(saved_cwd.data(), saved_cwd.size()), nullptr);
    ASSERT_EQ(chdir((tmp / "cwd").c_str()), 0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        setenv("PATH", r.path.c_str(), 1);
        const expected::masked got =
            expected::mask_date(sent_page("ann", "lp-1", {"j"}, recognize::language::text));
        EXPECT_EQ(harness::escaped(got.bytes),
                  harness::escaped(expected::page("ann", "lp-1", {"j"}, false, r.big)));
    }
    setenv("PATH", saved_path.c_str(), 1);
    ASSERT_EQ(chdir(saved_cwd.data()), 0);
}

// The names in a directory, dot files included, one a line.
std::string listing(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &name : names)
        out += name + "\n";
    return out;
}

// do_banner with the whole argument vector: what is missing or unsafe
// sends nothing and touches no file.
TEST(do_banner, sends_nothing_and_touches_nothing_without_a_safe_request) {
    banner_on_path path(stand_in);
    struct row {
        const char *name;
        std::vector<std::string> args;
    };
    const row rows[] = {
        {"no job name", {"vorfilter", "h", "9100", "no", "user", "lp-1"}},
        {"no request id", {"vorfilter", "h", "9100", "no", "user"}},
        {"no user", {"vorfilter", "h", "9100", "no"}},
        {"empty request id", {"vorfilter", "h", "9100", "no", "user", "", "job"}},
        {"dot", {"vorfilter", "h", "9100", "no", "user", ".-1", "job"}},
        {"dot dot", {"vorfilter", "h", "9100", "no", "user", "..-1", "job"}},
        {"slash", {"vorfilter", "h", "9100", "no", "user", "a/b-1", "job"}},
        {"climbing out", {"vorfilter", "h", "9100", "no", "user", "../../etc/passwd-3", "job"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        const std::string dir = tmp / "a/b/printers";
        ASSERT_EQ(mkdir((tmp / "a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tmp / "a/b").c_str(), 0755), 0);
        const command_line line(r.args);
        captured_connection conn;
        EXPECT_FALSE(
            banner::do_banner(unit_job(), line.what, recognize::language::text, dir.c_str()));
        banner::finish(unit_job());
        EXPECT_EQ(conn.sent(), "");
        EXPECT_FALSE(harness::file_exists(dir));
        EXPECT_FALSE(harness::file_exists(tmp / "etc"));
        EXPECT_FALSE(harness::file_exists(tmp / "a/etc"));
    }
}

// The page goes ahead of every run of a request until the request is recorded, which the run
// does once its job has arrived (last_request::record): a run that ended before leaves the
// request its page. A printer name too long for a file name has a bounded one.
TEST(do_banner, sends_the_page_until_the_request_is_recorded) {
    banner_on_path path(stand_in);
    const std::string long_printer = std::string(75, 'q') + "%2D" + std::string(40, 'r');
    for (const std::string &printer : {std::string("lpx"), long_printer}) {
        SCOPED_TRACE(printer.size());
        harness::temp_dir tmp;
        const std::string request = printer + "-9";
        const command_line line({"vorfilter", "h", "9100", "no", "ann", request, "j1", "j2"});
        const std::string page =
            expected::page("ann", request, {"j1", "j2"}, true, "#1 ann\r\nend\r\n");
        // Run 0 ends before its job arrived; run 1 delivers and records; run 2 has had its page.
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            captured_connection conn;
            const bool sent = banner::do_banner(
                unit_job(), line.what, recognize::language::postscript, tmp.path().c_str());
            banner::finish(unit_job());
            EXPECT_EQ(sent, run < 2);
            const expected::masked got = expected::mask_date(conn.sent());
            EXPECT_EQ(harness::escaped(got.bytes), run < 2 ? harness::escaped(page) : "");
            if (run == 0) {
                EXPECT_EQ(listing(tmp.path()), "");
                last_request::start_over(unit_job().last_request);
            } else {
                last_request::record(unit_job());
            }
            std::array<char, last_request::printer_name_max + 1> name{};
            ASSERT_TRUE(last_request::printer_name(request.c_str(), name.data(), int(name.size())));
            if (run > 0) {
                EXPECT_EQ(harness::read_file(tmp / name.data()), request);
                EXPECT_EQ(listing(tmp.path()), std::string(name.data()) + "\n");
            }
        }
    }
}

// Nothing is recorded while the page is sent: the stand-in's letters fill a send and then it
// waits until the test, having seen the first byte, has looked at the last-request file, which
// still holds the request before, as it does after the page.
TEST(do_banner, records_nothing_while_the_page_is_sent) {
    banner_on_path path("#!/bin/sh\nprintf '%03000d\\n' 0\nread line < \"$0.go\"\n");
    const std::string go = path.dir / "banner.go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    harness::temp_dir tmp;
    harness::write_file(tmp / "lpr", "lpr-1");
    const command_line line({"vorfilter", "h", "9100", "no", "ann", "lpr-2", "j"});
    captured_connection conn;
    std::string first;
    std::string stored_then;
    std::thread reader([&] {
        char byte;
        if (read(conn.fds[1], &byte, 1) == 1)
            first.assign(1, byte);
        stored_then = harness::read_file(tmp / "lpr");
        const int go_fd = open(go.c_str(), O_WRONLY);
        if (go_fd >= 0) {
            if (write(go_fd, "\n", 1) != 1) {
            }
            close(go_fd);
        }
    });
    EXPECT_TRUE(
        banner::do_banner(unit_job(), line.what, recognize::language::text, tmp.path().c_str()));
    banner::finish(unit_job());
    reader.join();
    EXPECT_EQ(first, "\r");
    EXPECT_EQ(stored_then, "lpr-1");
    EXPECT_EQ(harness::read_file(tmp / "lpr"), "lpr-1");
    last_request::start_over(unit_job().last_request);
    const expected::masked got = expected::mask_date(first + conn.sent());
    EXPECT_EQ(harness::escaped(got.bytes),
              harness::escaped(
                  expected::page("ann", "lpr-2", {"j"}, false, std::string(3000, '0') + "\r\n")));
}

// The banner command runs only for a page that is sent: not for a request
// that had its banner, nor when the last-request file cannot be replaced.
TEST(do_banner, starts_no_banner_command_when_no_banner_is_due) {
    // The stand-in leaves a mark beside itself whenever it runs.
    banner_on_path path("#!/bin/sh\n: > \"$0.ran\"\nprintf 'big\\n'\n");
    const std::string mark = path.dir / "banner.ran";
    struct row {
        const char *name;
        bool directory;     // the last-request file is a directory
        std::string stored; // what the last-request file holds
        bool due;
    };
    const row rows[] = {
        {"another request had the banner", false, "lpm-1", true},
        {"this request had its banner", false, "lpm-2", false},
        {"a directory at the printer's name", true, "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        if (r.directory) {
            ASSERT_EQ(mkdir((tmp / "lpm").c_str(), 0755), 0);
        } else {
            harness::write_file(tmp / "lpm", r.stored);
        }
        unlink(mark.c_str());
        const command_line line({"vorfilter", "h", "9100", "no", "ann", "lpm-2", "j"});
        captured_connection conn;
        testing::internal::CaptureStderr();
        banner::do_banner(unit_job(), line.what, recognize::language::text, tmp.path().c_str());
        banner::finish(unit_job());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  r.directory ? "vorfilter: no banner: " + tmp.path() + "/lpm: not a regular file\n"
                              : "");
        const expected::masked got = expected::mask_date(conn.sent());
        EXPECT_EQ(harness::escaped(got.bytes),
                  r.due ? harness::escaped(expected::page("ann", "lpm-2", {"j"}, false, "big\r\n"))
                        : "");
        EXPECT_EQ(harness::file_exists(mark), r.due);
        // The page records nothing: the run does, once the job has arrived.
        if (!r.directory) {
            EXPECT_EQ(harness::read_file(tmp / "lpm"), r.stored);
        }
        last_request::start_over(unit_job().last_request);
    }
}

// The page shows the request id as the program that runs the filter names it (the backend's
// queue as it is named) and the last-request file keeps argv's, whose escapes keep two queues'
// files apart; given no other form (vorfilter's own command line) the page shows argv's as it
// is, a literal %2D too.
TEST(do_banner, shows_the_request_as_its_program_names_it) {
    banner_on_path path(stand_in);
    struct row {
        const char *name;
        const char *shown; // null: none given
        std::string on_page;
    };
    const row rows[] = {
        {"the queue as it is named", "lab-a-17", "lab-a-17"},
        {"argv's when no other form is given", nullptr, "lab%2Da-17"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        const command_line line({"vorfilter", "h", "9100", "no", "ann", "lab%2Da-17", "j"});
        captured_connection conn;
        run::description what = line.what;
        what.request_shown = r.shown;
        EXPECT_TRUE(
            banner::do_banner(unit_job(), what, recognize::language::text, tmp.path().c_str()));
        banner::finish(unit_job());
        const expected::masked got = expected::mask_date(conn.sent());
        EXPECT_EQ(
            harness::escaped(got.bytes),
            harness::escaped(expected::page("ann", r.on_page, {"j"}, false, "#1 ann\r\nend\r\n")));
        last_request::record(unit_job());
        EXPECT_EQ(listing(tmp.path()), "lab%2Da\n");
        EXPECT_EQ(harness::read_file(tmp / "lab%2Da"), "lab%2Da-17");
    }
}

// A PDF job gets no page ahead of it, and no banner command runs, but a line says so, and the
// request counts as having had its page: once recorded, a later file of it, PDF or not, gets no
// page between its documents, and says nothing. A request that had its page says nothing
// either.
TEST(do_banner, a_pdf_job_gets_no_page_and_its_request_counts_as_having_had_it) {
    banner_on_path path("#!/bin/sh\n: > \"$0.ran\"\nprintf 'big\\n'\n");
    const std::string mark = path.dir / "banner.ran";
    const std::string said =
        "vorfilter: no banner page: the job is PDF, which not every printer prints with a page "
        "ahead of it\n";
    harness::temp_dir tmp;
    harness::write_file(tmp / "lpd", "lpd-1");
    struct step {
        const char *name;
        recognize::language language;
        bool due;
    };
    const step steps[] = {
        {"the request's first file, PDF", recognize::language::pdf, true},
        {"a later file, PostScript", recognize::language::postscript, false},
        {"a later file, PDF", recognize::language::pdf, false},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        unlink(mark.c_str());
        const command_line line({"vorfilter", "h", "9100", "no", "ann", "lpd-2", "j"});
        captured_connection conn;
        testing::internal::CaptureStderr();
        EXPECT_EQ(banner::do_banner(unit_job(), line.what, s.language, tmp.path().c_str()), s.due);
        banner::finish(unit_job());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), s.due ? said : "");
        EXPECT_EQ(harness::escaped(conn.sent()), "");
        EXPECT_FALSE(harness::file_exists(mark)) << "the banner command ran";
        // Recorded as a page's run records it, once the job has arrived.
        EXPECT_EQ(harness::read_file(tmp / "lpd"), s.due ? "lpd-1" : "lpd-2");
        last_request::record(unit_job());
        EXPECT_EQ(harness::read_file(tmp / "lpd"), "lpd-2");
        last_request::start_over(unit_job().last_request);
    }
}

} // namespace
