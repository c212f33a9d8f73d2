// The last-request files: the printer name of a request id, the decision
// whether a banner is due, the record and its taking back, on directories of
// the test's own.
#include "last_request.h"
#include "unit_job.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <initializer_list>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

// Run once right after the next mkdir that succeeds, with its path: the
// window between the filter's mkdir and its next call, where a user who may
// write the parent could swap something in.
std::function<void(const char *)> after_mkdir;

} // namespace

// The test program's mkdir: the system's, and then the hook when one is set.
// The filter's modules, linked into this program, call it.
extern "C" int mkdir(const char *path, mode_t mode) noexcept {
    const int made = static_cast<int>(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
    if (made == 0 && after_mkdir) {
        const int saved = errno;
        const auto hook = std::move(after_mkdir);
        after_mkdir = nullptr;
        hook(path);
        errno = saved;
    }
    return made;
}

namespace {

using namespace std::string_literals;

// The pieces one after the other, and text n times: built by appending, as GCC 12 at -O3 warns
// falsely about a literal + std::string (-Wrestrict, its bug 105329).
std::string joined(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (const std::string_view piece : pieces)
        out.append(piece);
    return out;
}
std::string repeated(std::string_view text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out.append(text);
    return out;
}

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
        {"printer name;rm -rf", true, "printer name;rm "},
        {std::string(109, 'p') + "-1", true, std::string(109, 'p')},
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
        EXPECT_EQ(last_request::printer_name(r.request.c_str(), name.data(), int(name.size())),
                  r.safe);
        if (r.safe) {
            EXPECT_EQ(std::string(name.data()), r.name);
        }
    }
}

// A printer name too long for a file name, or one that begins with '.' (as the files beside a
// record do), gets a bounded name: its first bytes, no leading dot and no character cut, '~'
// and 16 hexadecimal digits of a hash of the whole name; two names alike in their first bytes
// get two names. Every name fits the file name's bound.
TEST(printer_name, too_long_or_dotted_gets_a_bounded_name) {
    struct row {
        const char *name;
        std::string printer;
        std::string start; // what the bounded name begins with, before '~'
    };
    const std::string dashes = [] {
        // A queue of 75 characters with 37 dashes, each written %2D by the backend.
        std::string q;
        for (int i = 0; i < 37; ++i)
            q += "a%2D";
        return q + "b";
    }();
    const std::string e_acute = "\xc3\xa9";
    const row rows[] = {
        {"110 bytes", std::string(110, 'p'), std::string(92, 'p')},
        {"200 bytes", std::string(200, 'p'), std::string(92, 'p')},
        {"dash-heavy queue", dashes, dashes.substr(0, 92)},
        {"leading dot", ".hidden", "hidden"},
        // Names that differ only in their leading dots: three names.
        {"one leading dot", ".lp", "lp"},
        {"two leading dots", "..lp", "lp"},
        {"three leading dots", "...lp", "lp"},
        {"leading dots, long", joined({"..", std::string(150, 'q')}), std::string(92, 'q')},
        {"only dots and more", "...", ""},
        // The cut would fall inside the 47th e-acute: the name stops before it.
        {"no character cut", joined({"x", repeated(e_acute, 60)}),
         joined({"x", repeated(e_acute, 45)})},
    };
    std::vector<std::string> made;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string request = r.printer + "-17";
        std::array<char, last_request::printer_name_max + 1> name{};
        ASSERT_TRUE(last_request::printer_name(request.c_str(), name.data(), int(name.size())));
        const std::string got(name.data());
        EXPECT_LE(got.size(), std::size_t(last_request::printer_name_max));
        ASSERT_EQ(got.size(), r.start.size() + 17) << got;
        EXPECT_EQ(got.substr(0, r.start.size()), r.start);
        EXPECT_EQ(got[r.start.size()], '~');
        EXPECT_EQ(got.find_first_not_of("0123456789abcdef", r.start.size() + 1), std::string::npos)
            << got;
        // The same name each time.
        std::array<char, last_request::printer_name_max + 1> again{};
        ASSERT_TRUE(last_request::printer_name(request.c_str(), again.data(), int(again.size())));
        EXPECT_EQ(std::string(again.data()), got);
        made.push_back(got);
    }
    // Two printers alike in their first 92 bytes, and in all but their last.
    for (const std::string &printer :
         {std::string(92, 'p') + "x" + std::string(30, 'p'), std::string(199, 'p') + "q"}) {
        std::array<char, last_request::printer_name_max + 1> name{};
        ASSERT_TRUE(
            last_request::printer_name((printer + "-1").c_str(), name.data(), int(name.size())));
        made.push_back(name.data());
    }
    std::sort(made.begin(), made.end());
    EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
    // A buffer too small for the bound is refused.
    std::array<char, 64> small{};
    EXPECT_FALSE(last_request::printer_name("lp-1", small.data(), int(small.size())));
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

// The decision and then the record, as the banner does them.
bool due_and_recorded(const std::string &dir, const char *printer, const char *request) {
    const bool due = last_request::due(unit_job(), dir.c_str(), printer, request);
    if (due)
        last_request::record(unit_job());
    return due;
}

TEST(last_request, first_request_creates_directory_and_file) {
    harness::temp_dir tmp;
    strict_umask mask;
    const std::string dir = tmp / "printers";
    EXPECT_TRUE(due_and_recorded(dir, "lp1", "lp1-17"));
    EXPECT_EQ(mode_of(dir), 0755u);
    EXPECT_EQ(mode_of(dir + "/lp1"), 0644u);
    EXPECT_EQ(harness::read_file(dir + "/lp1"), "lp1-17");
}

TEST(last_request, existing_directory_keeps_its_mode) {
    harness::temp_dir tmp;
    const std::string dir = tmp / "printers";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_TRUE(due_and_recorded(dir, "lp1", "lp1-17"));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(harness::read_file(dir + "/lp1"), "lp1-17");
}

// The decision changes no file; the record does.
TEST(last_request, deciding_changes_nothing_recording_does) {
    harness::temp_dir tmp;
    const std::string file = tmp / "lp";
    harness::write_file(file, "lp-5");
    EXPECT_TRUE(last_request::due(unit_job(), tmp.path().c_str(), "lp", "lp-6"));
    EXPECT_EQ(harness::read_file(file), "lp-5");
    last_request::record(unit_job());
    EXPECT_EQ(harness::read_file(file), "lp-6");
    // A record without a banner due writes nothing.
    EXPECT_FALSE(last_request::due(unit_job(), tmp.path().c_str(), "lp", "lp-6"));
    harness::write_file(file, "lp-9");
    last_request::record(unit_job());
    EXPECT_EQ(harness::read_file(file), "lp-9");
}

// The names in a directory, dot files included, one a line.
std::string listing(const std::string &dir) {
    harness::command cmd;
    cmd.argv = {"ls", "-A", dir};
    return harness::run(cmd).out;
}

// The decision and the record with what they wrote on standard error.
struct decision {
    bool due;
    std::string err;
};
decision decide(const std::string &dir, const char *printer, const char *request) {
    testing::internal::CaptureStderr();
    const bool due = due_and_recorded(dir, printer, request);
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

// The directory this run makes is used, and changed, only as it was made:
// whatever takes its place right after mkdir (a user who may write the
// parent swapping in a link) is neither followed nor changed. No banner, one
// line with the true reason.
TEST(last_request, what_replaces_the_directory_just_made_is_left_alone) {
    struct row {
        const char *name;
        // Puts something at the path of the directory just made.
        std::function<void(const std::string &at, const std::string &outside)> swap;
        const char *reason;
        bool needs_root;
    };
    const row rows[] = {
        {"symlink to a directory outside",
         [](const std::string &at, const std::string &outside) {
             ASSERT_EQ(rmdir(at.c_str()), 0);
             ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0);
         },
         "Not a directory", false},
        {"symlink to a file outside",
         [](const std::string &at, const std::string &outside) {
             ASSERT_EQ(rmdir(at.c_str()), 0);
             ASSERT_EQ(symlink((outside + "/victim").c_str(), at.c_str()), 0);
         },
         "Not a directory", false},
        {"another user's directory",
         [](const std::string &at, const std::string &) {
             ASSERT_EQ(rmdir(at.c_str()), 0);
             ASSERT_EQ(syscall(SYS_mkdirat, AT_FDCWD, at.c_str(), 0755), 0);
             ASSERT_EQ(chown(at.c_str(), 7, 7), 0);
         },
         "not the directory this run made", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.needs_root && geteuid() != 0) {
            continue;
        }
        harness::temp_dir tmp;
        harness::temp_dir outside;
        ASSERT_EQ(chmod(outside.path().c_str(), 0700), 0);
        harness::write_file(outside / "victim", "precious");
        ASSERT_EQ(chmod((outside / "victim").c_str(), 0600), 0);
        const std::string dir = tmp / "printers";
        after_mkdir = [&](const char *path) {
            if (path == dir)
                r.swap(dir, outside.path());
        };
        const decision got = decide(dir, "lp", "lp-6");
        after_mkdir = nullptr;
        EXPECT_FALSE(got.due);
        EXPECT_EQ(got.err, "vorfilter: no banner: " + dir + ": " + r.reason + "\n");
        EXPECT_EQ(mode_of(outside.path()), 0700u);
        EXPECT_EQ(mode_of(outside / "victim"), 0600u);
        EXPECT_EQ(harness::read_file(outside / "victim"), "precious");
        EXPECT_EQ(listing(outside.path()), "victim\n");
        struct stat st {};
        if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            EXPECT_EQ(listing(dir), "");
        }
    }
}

// The directory's own path may be a symbolic link, set by the
// administrator: it is followed. The files in it are still never reached
// through a link, and where no banner can be had the line names the true
// reason.
TEST(last_request, directory_may_be_a_symlink) {
    struct row {
        const char *name;
        std::function<void(const std::string &target)> make; // at the link's target
        bool file_link; // the printer's file in the directory is a symlink
        bool due;
        std::string reason; // of the line, empty: none
    };
    const row rows[] = {
        {"symlink to a directory",
         [](const std::string &target) { ASSERT_EQ(mkdir(target.c_str(), 0755), 0); }, false, true,
         ""},
        {"file in it a symlink",
         [](const std::string &target) { ASSERT_EQ(mkdir(target.c_str(), 0755), 0); }, true, false,
         "/lp: not a regular file"},
        {"symlink to a file",
         [](const std::string &target) { harness::write_file(target, "not a directory"); }, false,
         false, ": Not a directory"},
        {"dangling symlink", [](const std::string &) {}, false, false,
         ": No such file or directory"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        const std::string target = tmp / "moved";
        const std::string dir = tmp / "printers";
        r.make(target);
        ASSERT_EQ(symlink(target.c_str(), dir.c_str()), 0);
        if (r.file_link) {
            harness::write_file(tmp / "elsewhere", "lp-5");
            ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), (target + "/lp").c_str()), 0);
        }
        const decision got = decide(dir, "lp", "lp-6");
        EXPECT_EQ(got.due, r.due);
        EXPECT_EQ(got.err,
                  r.reason.empty() ? "" : "vorfilter: no banner: " + dir + r.reason + "\n");
        if (r.due) {
            EXPECT_EQ(harness::read_file(target + "/lp"), "lp-6");
        }
        if (r.file_link) {
            EXPECT_EQ(harness::read_file(tmp / "elsewhere"), "lp-5");
        }
        struct stat st {};
        EXPECT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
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

// What a child said: its exit status and its standard error.
struct child_said {
    int status = -1;
    std::string err;
};

// Runs child in a process of its own, its standard error collected: the status is child's,
// or -1 when the process did not exit.
child_said in_child(const std::function<int()> &child) {
    child_said said;
    int fds[2];
    if (pipe(fds) != 0)
        return said;
    const pid_t pid = fork();
    if (pid < 0)
        return said;
    if (pid == 0) {
        dup2(fds[1], 2);
        _exit(child());
    }
    close(fds[1]);
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        said.err.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        said.status = WEXITSTATUS(status);
    return said;
}

// Runs body in a child as user and group 7 (lp), so that root's rights do
// not hide a fault; the status is body's, or 3 when the child could not
// become lp.
child_said as_lp(const std::function<int()> &body) {
    return in_child([&] {
        if (setgid(7) != 0 || setuid(7) != 0)
            return 3;
        return body();
    });
}

// A file that cannot be read cannot name this request: the banner is due.
// The record is written beside the file and takes its place, keeping its
// mode; where the filter's user cannot write the directory, the banner is
// sent all the same and one line says that the request was not recorded.
TEST(last_request, file_without_rights_means_a_banner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct row {
        const char *name;
        mode_t mode;
        bool lp_owns_directory;
        bool recorded;
    };
    const row rows[] = {
        {"mode 000", 0, true, true},
        {"write only", 0200, true, true},
        {"read only", 0400, true, true},
        {"directory not writable by the filter's user", 0644, false, false},
        {"mode 000, directory not writable by the filter's user", 0, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        const std::string file = tmp / "lp";
        harness::write_file(file, "lp-5");
        ASSERT_EQ(chmod(file.c_str(), r.mode), 0);
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        if (r.lp_owns_directory) {
            ASSERT_EQ(chown(tmp.path().c_str(), 7, 7), 0);
        }
        ASSERT_EQ(chown(file.c_str(), 7, 7), 0);
        const child_said said =
            as_lp([&] { return due_and_recorded(tmp.path(), "lp", "lp-6") ? 1 : 0; });
        EXPECT_EQ(said.status, 1) << "0: no banner, 3: could not become lp";
        EXPECT_EQ(said.err, r.recorded ? ""
                                       : "vorfilter: cannot record the request in " + file +
                                             ": Permission denied\n");
        EXPECT_EQ(mode_of(file), r.mode);
        EXPECT_EQ(harness::read_file(file), r.recorded ? "lp-6" : "lp-5");
        EXPECT_EQ(listing(tmp.path()), "lp\n");
    }
}

// A tmpfs of its own in the test's directory, filled to the last block or
// made read-only.
struct small_file_system {
    harness::temp_dir tmp;
    bool mounted = mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, "size=64k,mode=0755") == 0;
    ~small_file_system() {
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
    bool make_read_only() {
        return mount("tmpfs", tmp.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
};

// The stored id is replaced whole or not at all: where the new record
// cannot be written (a full disk, a read-only file system) the old id stays
// (and no new file appears), the banner is sent and one line says that the
// request could not be recorded.
TEST(last_request, record_that_cannot_be_written_keeps_the_old_id) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct row {
        const char *name;
        bool old_file;
        bool read_only; // else full
        const char *reason;
        const char *left; // the listing after
    };
    const row rows[] = {
        {"full disk, old id", true, false, "No space left on device", "filler\nlp\n"},
        {"full disk, no file yet", false, false, "No space left on device", "filler\n"},
        {"read-only file system, old id", true, true, "Read-only file system", "lp\n"},
        {"read-only file system, no file yet", false, true, "Read-only file system", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        small_file_system fs;
        ASSERT_TRUE(fs.mounted) << std::strerror(errno);
        const std::string file = fs.tmp / "lp";
        if (r.old_file) {
            harness::write_file(file, "lp-5");
            ASSERT_EQ(chmod(file.c_str(), 0604), 0);
        }
        if (r.read_only) {
            ASSERT_TRUE(fs.make_read_only()) << std::strerror(errno);
        } else {
            fs.fill();
        }
        const decision got = decide(fs.tmp.path(), "lp", "lp-6");
        EXPECT_TRUE(got.due);
        EXPECT_EQ(got.err,
                  "vorfilter: cannot record the request in " + file + ": " + r.reason + "\n");
        EXPECT_EQ(harness::file_exists(file), r.old_file);
        if (r.old_file) {
            EXPECT_EQ(harness::read_file(file), "lp-5");
            EXPECT_EQ(mode_of(file), 0604u);
        }
        EXPECT_EQ(listing(fs.tmp.path()), r.left);
    }
}

// The bytes this process has read so far (read, pread and the like), from
// /proc; -1 when not to be had.
long long bytes_read_by(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = -1;
    while (in >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return -1;
}

// A last-request file holds one request id: no more of it is read than
// strlen(request id) + 1 bytes, however long the file (a sparse file of
// 4 GiB included). A longer file cannot name the request: the banner is due
// and the file replaced. The decision runs in a child whose reads the test
// then counts.
TEST(last_request, reads_no_more_than_a_request_id_and_a_byte) {
    if (bytes_read_by(getpid()) < 0)
        GTEST_SKIP() << "no /proc/PID/io";
    struct row {
        const char *name;
        std::function<void(const std::string &file)> make;
        bool due;            // or, for forget, what it returns
        bool forget = false; // forget looks at the file, which it leaves: not this request
    };
    const row rows[] = {
        {"sparse file of 4 GiB",
         [](const std::string &file) { ASSERT_EQ(truncate(file.c_str(), 4LL << 30), 0); }, true},
        {"the request and a long tail",
         [](const std::string &file) {
             harness::write_file(file, "lp-6" + std::string(1 << 20, 'x'));
         },
         true},
        {"the request and a sparse tail",
         [](const std::string &file) {
             harness::write_file(file, "lp-6");
             ASSERT_EQ(truncate(file.c_str(), 4LL << 30), 0);
         },
         true},
        {"the request exactly", [](const std::string &file) { harness::write_file(file, "lp-6"); },
         false},
        {"forget: the request and a sparse tail",
         [](const std::string &file) {
             harness::write_file(file, "lp-6");
             ASSERT_EQ(truncate(file.c_str(), 4LL << 30), 0);
         },
         true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        const std::string file = tmp / "lp";
        harness::write_file(file, "");
        r.make(file);
        int said[2];
        int go_on[2];
        ASSERT_EQ(pipe(said), 0);
        ASSERT_EQ(pipe(go_on), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(said[0]);
            close(go_on[1]);
            const bool said_yes = r.forget ? last_request::forget(tmp.path().c_str(), "lp", "lp-6")
                                           : due_and_recorded(tmp.path(), "lp", "lp-6");
            const char due = said_yes ? '1' : '0';
            if (write(said[1], &due, 1) != 1)
                _exit(2);
            // Waits for the test to have counted.
            char byte;
            _exit(read(go_on[0], &byte, 1) < 0 ? 2 : 0);
        }
        close(said[1]);
        close(go_on[0]);
        char due = 0;
        ASSERT_EQ(read(said[0], &due, 1), 1);
        const long long read_bytes = bytes_read_by(pid);
        close(go_on[1]);
        close(said[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(due, r.due ? '1' : '0');
        EXPECT_GE(read_bytes, 0);
        EXPECT_LE(read_bytes, static_cast<long long>(std::strlen("lp-6") + 1));
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        if (r.forget) {
            EXPECT_EQ(st.st_size, 4LL << 30);
            continue;
        }
        EXPECT_EQ(st.st_size, 4);
        EXPECT_EQ(harness::read_file(file), "lp-6");
    }
}

// A file beside the printer's left by a run killed while it wrote it (".NAME.PID", as earlier
// versions named it) is never read as a record, and the next record of that printer removes it once
// its writer has gone: nobody holds its lock and no process has its id. One whose writer lives (its
// lock held, or its process there) stays, and so does what belongs to another printer or is no such
// file.
TEST(last_request, record_removes_what_a_killed_writer_left_beside) {
    // A process id that no process has: a child that has been reaped.
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    harness::temp_dir tmp;
    // A live writer: a child that holds the lock of its file until told to end.
    int go_on[2];
    ASSERT_EQ(pipe(go_on), 0);
    // Locked by a live process, under an id that no process can have (above pid_max).
    const std::string held = tmp / ".lp.99999999";
    harness::write_file(held, "lp-4");
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        close(go_on[1]);
        const int fd = open(held.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0)
            _exit(2);
        char byte;
        _exit(read(go_on[0], &byte, 1) < 0 ? 2 : 0);
    }
    close(go_on[0]);
    const std::string live = std::to_string(writer);
    ASSERT_TRUE(harness::wait_until(
        [&] {
            const int fd = open(held.c_str(), O_RDONLY);
            const bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
            close(fd);
            return locked;
        },
        10));
    harness::write_file(tmp / joined({".lp.", dead}), "lp-6");
    // The live writer's own file, unlocked for a moment (between its creation and its lock).
    harness::write_file(tmp / joined({".lp.", live}), "lp-6");
    harness::write_file(tmp / joined({".lpx.", dead}), "lpx-6");
    harness::write_file(tmp / joined({".lp.", dead, "x"}), "lp-6");
    ASSERT_EQ(mkdir((tmp / joined({".lp.9", dead})).c_str(), 0755), 0);
    // The run's decision never takes a file beside for the record.
    EXPECT_TRUE(last_request::due(unit_job(), tmp.path().c_str(), "lp", "lp-6"));
    last_request::record(unit_job());
    EXPECT_EQ(harness::read_file(tmp / "lp"), "lp-6");
    std::vector<std::string> expected = {".lp.99999999",          joined({".lp.", dead, "x"}),
                                         joined({".lp.", live}),  joined({".lp.9", dead}),
                                         joined({".lpx.", dead}), "lp"};
    std::sort(expected.begin(), expected.end());
    std::string want;
    for (const std::string &name : expected)
        want += name + "\n";
    EXPECT_EQ(listing(tmp.path()), want);
    close(go_on[1]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_EQ(status, 0);
}

// Runs body in a child that is the first process (pid 1) of a pid namespace of its own, as a
// container runs the filter: the status is body's, 128 + the signal that ended it, or -1 when
// no such namespace can be had. Once killed_when holds (if given), the child is killed by
// SIGKILL, from outside its namespace.
child_said as_first_process(const std::function<int()> &body,
                            const std::function<bool()> &killed_when = {}) {
    child_said said = in_child([&] {
        if (unshare(CLONE_NEWPID) != 0)
            return 200;
        const pid_t first = fork();
        if (first == 0)
            _exit(getpid() == 1 ? body() : 201);
        if (first < 0)
            return 202;
        if (killed_when && harness::wait_until(killed_when, 10))
            kill(first, SIGKILL);
        int status = 0;
        if (waitpid(first, &status, 0) != first)
            return 203;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    });
    if (said.status == 200)
        said.status = -1;
    return said;
}

// The files beside the printer lp's record in dir, one a line, in order; read without a
// process of its own, for a process whose children go into a namespace that may have ended.
std::string beside_lp(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().filename().string().rfind(".lp.", 0) == 0)
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string found;
    for (const std::string &name : names)
        found += name + "\n";
    return found;
}

// A file beside the record that bears this process's own id was left by an earlier process
// that had the id (the first process of a container has id 1 each time), killed in its
// record: it is never in the way of this record, and is removed by it, whichever way it is
// named. As the first process of a pid namespace: a record killed in the middle, and then two
// records in a row, each of which leaves nothing but the record.
TEST(last_request, a_left_file_with_the_records_own_process_id_is_removed) {
    harness::temp_dir tmp;
    const std::string own = std::to_string(getpid());
    harness::write_file(tmp / "lp", "lp-4");
    harness::write_file(tmp / joined({".lp.", own}), "lp-5");
    harness::write_file(tmp / joined({".lp.", own, ".0123456789abcdef"}), "lp-5");
    testing::internal::CaptureStderr();
    last_request::record_request(unit_job(), tmp.path().c_str(), "lp", "lp-5");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(harness::read_file(tmp / "lp"), "lp-5");
    EXPECT_EQ(listing(tmp.path()), "lp\n");

    harness::temp_dir ns;
    const std::string dir = ns.path();
    harness::write_file(ns / "lp", "lp-0");
    harness::write_file(ns / ".lp.1", "lp-0");
    const child_said killed = as_first_process(
        [&] {
            unit_job().last_request.pause_in_replacement_ms = 10000;
            last_request::record_request(unit_job(), dir.c_str(), "lp", "lp-1");
            return 0;
        },
        [&] { return beside_lp(dir) != ".lp.1\n" && !beside_lp(dir).empty(); });
    if (killed.status < 0)
        GTEST_SKIP() << "no pid namespace to be had";
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    EXPECT_EQ(harness::read_file(ns / "lp"), "lp-0");
    EXPECT_NE(beside_lp(dir), ".lp.1\n") << "the killed record left nothing beside";
    for (const char *request : {"lp-2", "lp-3"}) {
        SCOPED_TRACE(request);
        const child_said said = as_first_process([&] {
            last_request::record_request(unit_job(), dir.c_str(), "lp", request);
            return 0;
        });
        EXPECT_EQ(said.status, 0);
        EXPECT_EQ(said.err, "");
        EXPECT_EQ(harness::read_file(ns / "lp"), request);
        EXPECT_EQ(listing(dir), "lp\n");
    }
}

// The record alone, as a program that sends several copies makes it once the last one has
// arrived: written when the file names another request or there is none, left as it is when
// it names this one, and a line when it cannot be made.
TEST(last_request, record_request_writes_only_what_is_missing) {
    harness::temp_dir tmp;
    const std::string file = tmp / "lp";
    last_request::record_request(unit_job(), tmp.path().c_str(), "lp", "lp-6");
    EXPECT_EQ(harness::read_file(file), "lp-6");
    harness::write_file(file, "lp-5");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    last_request::record_request(unit_job(), tmp.path().c_str(), "lp", "lp-6");
    EXPECT_EQ(harness::read_file(file), "lp-6");
    EXPECT_EQ(mode_of(file), 0600u);
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    last_request::record_request(unit_job(), tmp.path().c_str(), "lp", "lp-6");
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file that named the request was replaced";
    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    last_request::record_request(unit_job(), tmp.path().c_str(), "dir", "dir-1");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vorfilter: cannot record the request in " +
                                                          tmp.path() +
                                                          "/dir: not a regular file\n");
    EXPECT_EQ(listing(tmp.path()), "dir\nlp\n");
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
        {"stored id with a NUL", "lp-5\0"s, "lp-5", true},
        {"long id: no second banner", long_id, long_id, false},
        {"long id differing at the end", long_id + "0", long_id, true},
        {"long id differing in its first piece", "lp-8" + long_id.substr(4), long_id, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        const std::string file = tmp / "lp";
        harness::write_file(file, r.stored);
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
        EXPECT_EQ(due_and_recorded(tmp.path(), "lp", r.request.c_str()), r.due);
        // Rewritten to hold exactly the new id, or left as it was.
        EXPECT_EQ(harness::read_file(file), r.due ? r.request : r.stored);
        EXPECT_EQ(mode_of(file), 0600u);
    }
}

// After a later copy of a request failed, the program that runs the filter
// once a copy removes the printer's record when it names exactly that
// request, so that the request gets its banner when it is sent again, and
// leaves anything else alone: another id, a longer file read no further
// than the id and a byte, a symbolic link, a FIFO (never waited on).
TEST(last_request, forget_removes_only_a_record_of_this_request) {
    enum class kind { none, file, symlink, fifo };
    struct row {
        const char *name;
        kind what;
        std::string stored;
        bool removed;
    };
    const row rows[] = {
        {"this request", kind::file, "lp-6", true},
        {"another id", kind::file, "lp-5", false},
        {"the request and more", kind::file, "lp-6\n", false},
        {"a prefix of the request", kind::file, "lp-", false},
        {"empty file", kind::file, "", false},
        {"no file", kind::none, "", false},
        {"symbolic link to a record of the request", kind::symlink, "lp-6", false},
        {"FIFO", kind::fifo, "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir tmp;
        const std::string file = tmp / "lp";
        const std::string target = tmp / "elsewhere";
        if (r.what == kind::file) {
            harness::write_file(file, r.stored);
        }
        if (r.what == kind::symlink) {
            harness::write_file(target, r.stored);
            ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
        }
        if (r.what == kind::fifo) {
            ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
        }
        testing::internal::CaptureStderr();
        EXPECT_TRUE(last_request::forget(tmp.path().c_str(), "lp", "lp-6")) << std::strerror(errno);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        struct stat st {};
        EXPECT_EQ(lstat(file.c_str(), &st) == 0, r.what != kind::none && !r.removed);
        if (r.what == kind::file && !r.removed) {
            EXPECT_EQ(harness::read_file(file), r.stored);
        }
        if (r.what == kind::symlink) {
            EXPECT_EQ(harness::read_file(target), r.stored);
        }
        // The request then gets its banner.
        if (r.removed) {
            EXPECT_TRUE(last_request::due(unit_job(), tmp.path().c_str(), "lp", "lp-6"));
        }
    }
    // A missing directory holds no record.
    harness::temp_dir tmp;
    EXPECT_TRUE(last_request::forget((tmp / "none").c_str(), "lp", "lp-6"));
}

} // namespace
