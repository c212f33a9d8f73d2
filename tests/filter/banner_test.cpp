// The banner page's bytes, the line conversion of the banner command's
// output, the printer name and the last-request files, without a network:
// the page goes into one end of a socket pair.
#include "banner.h"
#include "connection.h"
#include "expected_page.h"
#include "recognize.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using namespace std::string_literals;

// --- printer names -----------------------------------------------------------

TEST(printer_name, is_the_request_id_up_to_its_first_dash_when_safe) {
    struct row {
        std::string request;
        bool safe;
        std::string name;
    };
    const row rows[] = {
        {"lp1-23", true, "lp1"},
        {"lp1", true, "lp1"}, // no dash: the whole id
        {"a-b-c", true, "a"}, // cut at the first dash
        {".hidden-4", true, ".hidden"},
        {"printer name;rm -rf", true, "printer name;rm "},
        {std::string(109, 'p') + "-1", true, std::string(109, 'p')},
        {std::string(110, 'p') + "-1", false, ""}, // does not fit the path
        {std::string(200, 'p'), false, ""},
        {"", false, ""},
        {"-7", false, ""}, // empty name
        {".-1", false, ""},
        {"..-1", false, ""},
        {"..", false, ""},
        {"a/b-1", false, ""},
        {"../../etc/passwd-3", false, ""},
        {"/etc/passwd", false, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.request);
        std::array<char, 128> name{};
        EXPECT_EQ(banner::printer_name(r.request.c_str(), name.data(), int(name.size())), r.safe);
        if (r.safe) {
            EXPECT_EQ(std::string(name.data()), r.name);
        }
    }
}

// --- last-request files ------------------------------------------------------

mode_t mode_of(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Runs the body with a umask that would take every right from group and
// others, so that the modes seen are the filter's own.
struct strict_umask {
    mode_t saved = umask(077);
    ~strict_umask() { umask(saved); }
};

TEST(last_request, first_request_creates_directory_and_file) {
    harness::temp_dir tmp;
    strict_umask mask;
    const std::string dir = tmp / "printers";
    EXPECT_TRUE(banner::banner_due(dir.c_str(), "lp1", "lp1-17"));
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_EQ(mode_of(dir + "/lp1"), 0644u);
    EXPECT_EQ(harness::read_file(dir + "/lp1"), "lp1-17");
}

TEST(last_request, existing_directory_keeps_its_mode) {
    harness::temp_dir tmp;
    const std::string dir = tmp / "printers";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_TRUE(banner::banner_due(dir.c_str(), "lp1", "lp1-17"));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(harness::read_file(dir + "/lp1"), "lp1-17");
}

// The names in a directory, dot files included, one a line.
std::string listing(const std::string &dir) {
    harness::command cmd;
    cmd.argv = {"ls", "-A", dir};
    return harness::run(cmd).out;
}

// banner_due with what it wrote on standard error.
struct decision {
    bool due;
    std::string err;
};
decision decide(const std::string &dir, const char *printer, const char *request) {
    testing::internal::CaptureStderr();
    const bool due = banner::banner_due(dir.c_str(), printer, request);
    return {due, testing::internal::GetCapturedStderr()};
}

TEST(last_request, missing_parent_means_no_banner_and_a_line) {
    harness::temp_dir tmp;
    const std::string dir = tmp / "missing/printers";
    const decision got = decide(dir, "lp1", "lp1-17");
    EXPECT_FALSE(got.due);
    EXPECT_EQ(got.err, "vorfilter: no banner: " + dir + ": No such file or directory\n");
    EXPECT_FALSE(harness::file_exists(tmp / "missing"));
}

// What lies at the printer's name is not a regular file: no banner, one
// line, the object left as it was and nothing written through it. The
// tests run as root, as the filter does when an administrator runs it; the
// links belong to the spooler's user, who owns the directory.
TEST(last_request, leaves_anything_but_a_regular_file_alone) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    harness::temp_dir outside;
    const std::string victim = outside / "victim";
    harness::write_file(victim, "precious");
    struct row {
        const char *name;
        std::function<int(const std::string &)> make; // 0 when made
        mode_t type;
    };
    const row rows[] = {
        {"symlink to a file outside",
         [&](const std::string &at) { return symlink(victim.c_str(), at.c_str()); }, S_IFLNK},
        {"symlink to the job's input",
         [](const std::string &at) { return symlink("/proc/self/fd/0", at.c_str()); }, S_IFLNK},
        {"dangling symlink",
         [&](const std::string &at) { return symlink((outside / "new").c_str(), at.c_str()); },
         S_IFLNK},
        {"FIFO", [](const std::string &at) { return mkfifo(at.c_str(), 0666); }, S_IFIFO},
        {"directory", [](const std::string &at) { return mkdir(at.c_str(), 0755); }, S_IFDIR},
        {"device",
         [](const std::string &at) { return mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)); },
         S_IFCHR},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        const std::string at = tmp / "lab";
        ASSERT_EQ(r.make(at), 0) << std::strerror(errno);
        ASSERT_EQ(lchown(at.c_str(), 7, 7), 0);
        const decision got = decide(tmp.path(), "lab", "lab-7");
        EXPECT_FALSE(got.due);
        EXPECT_EQ(got.err, "vorfilter: no banner: " + at + ": not a regular file\n");
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, r.type);
        EXPECT_EQ(harness::read_file(victim), "precious");
        EXPECT_FALSE(harness::file_exists(outside / "new"));
        // Nothing else was left beside it.
        EXPECT_EQ(listing(tmp.path()), "lab\n");
    }
}

// A file that cannot be read and written means no banner, with the reason.
TEST(last_request, file_without_rights_means_no_banner_and_a_line) {
    struct row {
        const char *name;
        mode_t mode;
    };
    const row rows[] = {{"mode 000", 0}, {"write only", 0200}, {"read only", 0400}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        harness::write_file(tmp / "lp", "lp-5");
        ASSERT_EQ(chmod((tmp / "lp").c_str(), r.mode), 0);
        ASSERT_EQ(chown(tmp.path().c_str(), 7, 7), 0);
        ASSERT_EQ(chown((tmp / "lp").c_str(), 7, 7), 0);
        // As lp, in a child, so that root's rights do not hide the fault.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(fds[1], 2);
            if (setgid(7) != 0 || setuid(7) != 0)
                _exit(3);
            _exit(banner::banner_due(tmp.path().c_str(), "lp", "lp-6") ? 1 : 0);
        }
        close(fds[1]);
        std::string err;
        char buf[512];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            err.append(buf, size_t(n));
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0) << "1: a banner, 3: could not become lp";
        EXPECT_EQ(err, "vorfilter: no banner: " + tmp.path() + "/lp: Permission denied\n");
        ASSERT_EQ(chmod((tmp / "lp").c_str(), 0600), 0);
        EXPECT_EQ(harness::read_file(tmp / "lp"), "lp-5");
    }
}

// A tmpfs of its own in the test's directory, filled to the last block.
struct full_file_system {
    harness::temp_dir tmp;
    bool mounted = mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    ~full_file_system() {
        if (mounted)
            umount2(tmp.path().c_str(), MNT_DETACH);
    }
    void fill() {
        const int fd = open((tmp / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
    }
};

// The stored id is replaced whole or not at all: on a full disk the old id
// stays (and no new file appears), the banner is sent and one line says
// that the request could not be recorded.
TEST(last_request, full_disk_keeps_the_old_id) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct row {
        const char *name;
        bool old_file;
    };
    for (const row &r : {row{"old id", true}, row{"no file yet", false}}) {
        SCOPED_TRACE(r.name);
        full_file_system fs;
        ASSERT_TRUE(fs.mounted) << std::strerror(errno);
        const std::string file = fs.tmp / "lp";
        if (r.old_file) {
            harness::write_file(file, "lp-5");
            ASSERT_EQ(chmod(file.c_str(), 0604), 0);
        }
        fs.fill();
        const decision got = decide(fs.tmp.path(), "lp", "lp-6");
        EXPECT_TRUE(got.due);
        EXPECT_EQ(got.err, "vorfilter: cannot record the request in " + file +
                               ": No space left on device\n");
        EXPECT_EQ(harness::file_exists(file), r.old_file);
        if (r.old_file) {
            EXPECT_EQ(harness::read_file(file), "lp-5");
            EXPECT_EQ(mode_of(file), 0604u);
        }
        EXPECT_EQ(listing(fs.tmp.path()), r.old_file ? "filler\nlp\n" : "filler\n");
    }
}

// A request that did not reach the print server gets its banner when it is
// sent again: take_back puts back what the file held before, or removes the
// file that this run made; a file that another run changed since stays.
TEST(last_request, take_back_puts_back_the_file_as_it_was) {
    struct row {
        const char *name;
        bool old_file;
        std::string stored;
        bool changed_since;
    };
    const row rows[] = {
        {"another id", true, "lp-5", false},
        {"long id", true, "lp-" + std::string(5000, '9'), false},
        {"empty file", true, "", false},
        {"no file before", false, "", false},
        {"changed by another run since", true, "lp-5", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        const std::string file = tmp / "lp";
        if (r.old_file) {
            harness::write_file(file, r.stored);
            ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        }
        ASSERT_TRUE(banner::banner_due(tmp.path().c_str(), "lp", "lp-6"));
        EXPECT_EQ(harness::read_file(file), "lp-6");
        if (r.changed_since) {
            // Another run records its request as the filter does.
            harness::write_file(tmp / ".lp.new", "lp-7");
            ASSERT_EQ(rename((tmp / ".lp.new").c_str(), file.c_str()), 0);
        }
        testing::internal::CaptureStderr();
        banner::take_back();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        if (r.changed_since) {
            EXPECT_EQ(harness::read_file(file), "lp-7");
        } else if (r.old_file) {
            EXPECT_EQ(harness::read_file(file), r.stored);
            EXPECT_EQ(mode_of(file), 0640u);
        }
        EXPECT_EQ(harness::file_exists(file), r.old_file);
        EXPECT_EQ(listing(tmp.path()), r.old_file ? "lp\n" : "");
        // Once only: a second call changes nothing.
        banner::take_back();
        EXPECT_EQ(harness::file_exists(file), r.old_file);
    }
}

TEST(last_request, decides_by_the_stored_id) {
    struct row {
        const char *name;
        std::string stored;
        std::string request;
        bool due;
    };
    const std::string long_id = "lp-" + std::string(300, '9');
    const row rows[] = {
        {"same id: no banner", "lp-5", "lp-5", false},
        {"another id", "lp-5", "lp-6", true},
        {"longer old id leaves no tail", "lp-1000", "lp-2", true},
        {"stored id is a prefix of the request", "lp-1", "lp-12", true},
        {"stored id begins with the request", "lp-12", "lp-1", true},
        {"empty file", "", "lp-3", true},
        {"stored id with a newline", "lp-5\n", "lp-5", true},
        {"long id: no second banner", long_id, long_id, false},
        {"long id differing at the end", long_id + "0", long_id, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        const std::string file = tmp / "lp";
        harness::write_file(file, r.stored);
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
        EXPECT_EQ(banner::banner_due(tmp.path().c_str(), "lp", r.request.c_str()), r.due);
        // Rewritten to hold exactly the new id, or left as it was.
        EXPECT_EQ(harness::read_file(file), r.due ? r.request : r.stored);
        EXPECT_EQ(mode_of(file), 0600u);
    }
}

// --- the banner page ---------------------------------------------------------

// Captures what the filter sends: one end of a socket pair is the
// connection, the test reads the other.
struct captured_connection {
    int fds[2] = {-1, -1};
    captured_connection() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        connection::adopt(fds[0]);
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
    banner::send_page(user.c_str(), request.c_str(), job_ptrs.data(), language);
    return conn.sent();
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

// do_banner with the whole argument vector: what is missing or unsafe
// sends nothing and touches no file.
TEST(do_banner, sends_nothing_and_touches_nothing_without_a_safe_request) {
    banner_on_path path(stand_in);
    struct row {
        const char *name;
        std::vector<std::string> args;
    };
    const std::string long_printer(110, 'p');
    const row rows[] = {
        {"no job name", {"vorfilter", "h", "9100", "no", "user", "lp-1"}},
        {"no request id", {"vorfilter", "h", "9100", "no", "user"}},
        {"no user", {"vorfilter", "h", "9100", "no"}},
        {"empty request id", {"vorfilter", "h", "9100", "no", "user", "", "job"}},
        {"dot", {"vorfilter", "h", "9100", "no", "user", ".-1", "job"}},
        {"dot dot", {"vorfilter", "h", "9100", "no", "user", "..-1", "job"}},
        {"slash", {"vorfilter", "h", "9100", "no", "user", "a/b-1", "job"}},
        {"climbing out", {"vorfilter", "h", "9100", "no", "user", "../../etc/passwd-3", "job"}},
        {"too long", {"vorfilter", "h", "9100", "no", "user", long_printer + "-1", "job"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        const std::string dir = tmp / "a/b/printers";
        ASSERT_EQ(mkdir((tmp / "a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tmp / "a/b").c_str(), 0755), 0);
        std::vector<std::string> args = r.args;
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        captured_connection conn;
        banner::do_banner(argv.data(), recognize::language::text, dir.c_str());
        EXPECT_EQ(conn.sent(), "");
        EXPECT_FALSE(harness::file_exists(dir));
        EXPECT_FALSE(harness::file_exists(tmp / "etc"));
        EXPECT_FALSE(harness::file_exists(tmp / "a/etc"));
    }
}

TEST(do_banner, sends_the_page_once_per_request) {
    banner_on_path path(stand_in);
    harness::temp_dir tmp;
    std::vector<std::string> args = {"vorfilter", "h", "9100", "no", "ann", "lpx-9", "j1", "j2"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        captured_connection conn;
        banner::do_banner(argv.data(), recognize::language::postscript, tmp.path().c_str());
        const expected::masked got = expected::mask_date(conn.sent());
        EXPECT_EQ(harness::escaped(got.bytes),
                  run == 0 ? harness::escaped(expected::page("ann", "lpx-9", {"j1", "j2"}, true,
                                                             "#1 ann\r\nend\r\n"))
                           : "");
        EXPECT_EQ(harness::read_file(tmp / "lpx"), "lpx-9");
    }
}

// The banner command runs only for a page that is sent: not for a request
// that had its banner, nor when the last-request file cannot be rewritten.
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
        std::vector<std::string> args = {"vorfilter", "h", "9100", "no", "ann", "lpm-2", "j"};
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        captured_connection conn;
        testing::internal::CaptureStderr();
        banner::do_banner(argv.data(), recognize::language::text, tmp.path().c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  r.directory ? "vorfilter: no banner: " + tmp.path() + "/lpm: not a regular file\n"
                              : "");
        const expected::masked got = expected::mask_date(conn.sent());
        EXPECT_EQ(harness::escaped(got.bytes),
                  r.due ? harness::escaped(expected::page("ann", "lpm-2", {"j"}, false, "big\r\n"))
                        : "");
        EXPECT_EQ(harness::file_exists(mark), r.due);
        if (!r.directory) {
            EXPECT_EQ(harness::read_file(tmp / "lpm"), "lpm-2");
        }
    }
}

// --- the stall report's timing -----------------------------------------------

TEST(stall_report, is_due_after_the_first_threshold_then_every_repeat) {
    const connection::stall_timing timing = {60, 600, 1000};
    struct row {
        long long elapsed_ms;
        int reports_made;
        bool due;
    };
    const row rows[] = {
        {0, 0, false},       {59999, 0, false},  {60000, 0, true},
        {60000, 1, false},   {659999, 1, false}, {660000, 1, true},
        {1259999, 2, false}, {1260000, 2, true}, {100000000, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.elapsed_ms) + " ms, " + std::to_string(r.reports_made));
        EXPECT_EQ(connection::stall_report_due(r.elapsed_ms, r.reports_made, timing), r.due);
    }
}

} // namespace
