#include "last_request.h"

#include "fdio.h"
#include "run.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace last_request {

namespace {

constexpr mode_t directory_mode = 0755;
constexpr mode_t file_mode = 0644;
// Files are read in pieces of this size.
constexpr std::size_t piece_size = 128;
// A bounded file name: the printer name's first bytes, the mark and the hash's digits.
constexpr char bounded_mark = '~';
constexpr int hash_digits = 16;
constexpr int bounded_start_max = printer_name_max - 1 - hash_digits;
// The file beside the printer's that a new content is written to: '.', the file's name, '.',
// the id of the thread that runs the run (the process's own in a program of one thread), '.' and
// 16 hexadecimal digits drawn for the run; within NAME_MAX, and never the name of a printer's
// file, which never begins with '.'.
constexpr int beside_name_size = printer_name_max + 32;
constexpr int run_mark_digits = 16;
static_assert(beside_name_size <= NAME_MAX, "the file beside fits a file name");

// The texts of the events; each names the file (or the directory) and
// the system's reason, or one of the reasons below.
constexpr std::string_view no_banner_start = "no banner: ";
constexpr std::string_view cannot_record_start = "cannot record the request in ";
constexpr const char *not_regular_reason = "not a regular file";
constexpr const char *not_made_reason = "not the directory this run made";

// One event about the printer's file (or, with no name, the directory).
void report_on(const run::job &job, events::kind what, std::string_view start, const char *name,
               const char *reason) {
    const state &last = job.last_request;
    events::say(job.events, what, start, "", "%s%s%s: %s", last.dir_path.data(),
                name != nullptr ? "/" : "", name != nullptr ? name : "", reason);
}

// The last-request directory, made when it is missing; -1 with errno set (or
// with reason set) when it cannot be had. The directory's own path is the
// administrator's: a symbolic link there is followed. One that this run
// makes is opened without following a link and used, and given its mode,
// only when it is a directory of this user's with no right beyond that mode,
// so that nothing put in its place meanwhile is used or changed.
int open_directory(const char *dir, const char *&reason) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    const int existing = open(dir, flags);
    if (existing >= 0 || errno != ENOENT) {
        return existing;
    }
    if (mkdir(dir, directory_mode) != 0) {
        // Another run may have made it meanwhile.
        return errno == EEXIST ? open(dir, flags) : -1;
    }
    fdio::unique_fd fd(open(dir, flags | O_NOFOLLOW));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return -1;
    }
    // The process's umask may have taken rights from the mode, never added any.
    if (st.st_uid != geteuid() || (st.st_mode & 07777 & ~directory_mode) != 0) {
        reason = not_made_reason;
        return -1;
    }
    if (fchmod(fd.get(), directory_mode) != 0) {
        return -1;
    }
    return fd.release();
}

// Whether the open file of size bytes holds exactly request: 1 when it does, 0 when not, -1
// with errno set when it cannot be read. Only a file as long as request is read, and no further:
// one of another size holds another id.
int compare(int fd, const char *request, off_t size) {
    const std::size_t length = std::strlen(request);
    if (size != static_cast<off_t>(length)) {
        return 0;
    }
    std::array<char, piece_size> piece;
    for (std::size_t got = 0; got < length;) {
        const std::size_t want = length - got < piece.size() ? length - got : piece.size();
        const ssize_t n = fdio::read_some(fd, piece.data(), want);
        if (n < 0) {
            return -1;
        }
        if (n == 0 || std::memcmp(piece.data(), request + got, static_cast<std::size_t>(n)) != 0) {
            return 0;
        }
        got += static_cast<std::size_t>(n);
    }
    return 1;
}

// 64-bit FNV-1a of the bytes.
std::uint64_t hash_of(std::string_view text) {
    std::uint64_t h = 14695981039346656037ULL;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

// The bounded file name of a printer name that is too long, or begins with '.', into name.
void bounded_name(std::string_view printer, char *name) {
    std::size_t from = 0;
    while (from < printer.size() && printer[from] == '.') {
        ++from;
    }
    std::size_t length = printer.size() - from;
    if (length > static_cast<std::size_t>(bounded_start_max)) {
        length = bounded_start_max;
        // Never a UTF-8 character cut: a continuation byte after the cut goes with its start.
        while (length > 0 && (static_cast<unsigned char>(printer[from + length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    std::memcpy(name, printer.data() + from, length);
    std::snprintf(name + length, static_cast<std::size_t>(hash_digits) + 2, "%c%016llx",
                  bounded_mark, static_cast<unsigned long long>(hash_of(printer)));
}

// The file beside the printer's that a new content is written to, named
// after the printer's file and this thread, and locked while it is written.
struct file_beside {
    std::array<char, beside_name_size> name;
    fdio::unique_fd fd;
};

// A number for this run's file beside: drawn from the system, or, without it, made of the clock
// and the thread's id, so that no run, of this process or of an earlier one with the same id
// (the first process of a container, each time), meets a name left by another.
std::uint64_t run_mark() {
    std::uint64_t mark = 0;
    if (getrandom(&mark, sizeof mark, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof mark)) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        mark = hash_of(std::string_view(reinterpret_cast<const char *>(&now), sizeof now)) ^
               static_cast<std::uint64_t>(gettid());
    }
    return mark;
}

// Makes the file beside, empty and locked; false with errno set. It is locked at once, so that
// a later run that finds it unlocked knows its writer has gone; its writer's thread id in its
// name says the same, for another thread, for the instant between the two calls. A name taken
// already (by chance) is drawn again.
bool open_beside(const state &last, file_beside &beside) {
    constexpr int attempts = 4;
    for (int i = 0; i < attempts; ++i) {
        std::snprintf(beside.name.data(), beside.name.size(), ".%s.%ld.%0*llx", last.name.data(),
                      static_cast<long>(gettid()), run_mark_digits,
                      static_cast<unsigned long long>(run_mark()));
        beside.fd.reset(openat(last.dir.get(), beside.name.data(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
        if (beside.fd.valid() || errno != EEXIST) {
            break;
        }
    }
    if (!beside.fd.valid()) {
        return false;
    }
    if (flock(beside.fd.get(), LOCK_EX) != 0) {
        // Without a lock the thread id in its name still keeps it from a later run.
    }
    return true;
}

// The thread id in the name of a file beside the printer's file (".NAME.TID.MARK", or
// ".NAME.PID" as earlier versions named it), or 0 when the entry is none.
long beside_writer(const state &last, const char *entry) {
    const char *file = last.name.data();
    const std::size_t length = std::strlen(file);
    if (entry[0] != '.' || std::strncmp(entry + 1, file, length) != 0 || entry[length + 1] != '.' ||
        entry[length + 2] == '\0') {
        return 0;
    }
    long pid = 0;
    const char *c = entry + length + 2;
    for (; *c >= '0' && *c <= '9'; ++c) {
        if (pid > 1'000'000'000L) {
            return 0;
        }
        pid = pid * 10 + (*c - '0');
    }
    if (*c == '.') {
        const std::size_t digits = std::strspn(c + 1, "0123456789abcdef");
        c = digits == static_cast<std::size_t>(run_mark_digits) ? c + 1 + digits : c;
    }
    return *c == '\0' ? pid : 0;
}

// Removes the file beside named entry when its writer has gone (a run killed while it wrote
// it): nobody holds its lock, and the id in its name is no thread's, or this thread's own,
// whose runs write their files one at a time (this run's has taken its place by now): one with
// this id was left by an earlier process that had it. Only the file that was looked at is
// removed.
void remove_if_left(const state &last, const char *entry, long pid) {
    const int dir = last.dir.get();
    fdio::unique_fd fd(openat(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (!fd.valid() || fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return;
    }
    if (pid != static_cast<long>(gettid()) &&
        (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) {
        return;
    }
    struct stat now;
    if (fstatat(dir, entry, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
        now.st_ino == opened.st_ino) {
        unlinkat(dir, entry, 0);
    }
}

// Removes what runs killed while they wrote the printer's file left beside it. The directory
// is read with the system call itself, into a buffer of fixed size.
void remove_what_was_left(const state &last) {
    // The layout of the system's directory entries (struct linux_dirent64).
    constexpr std::size_t reclen_at = 16;
    constexpr std::size_t name_at = 19;
    const int dir = last.dir.get();
    if (lseek(dir, 0, SEEK_SET) != 0) {
        return;
    }
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got <= 0) {
            return;
        }
        for (long at = 0; at < got;) {
            unsigned short reclen = 0;
            std::memcpy(&reclen, buffer + at + reclen_at, sizeof reclen);
            const char *entry = buffer + at + name_at;
            at += reclen;
            const long pid = beside_writer(last, entry);
            if (pid > 0) {
                remove_if_left(last, entry, pid);
            }
            if (reclen == 0) {
                return;
            }
        }
    }
}

// Puts the file named temporary in the place of the printer's file. Over an
// existing file the two names are exchanged and the old file's name then
// removed: a rename over an existing file makes ext4 write the new file's
// data out at once, which costs a banner job about a tenth.
bool rename_into_place(const state &last, const char *temporary) {
    const int dir = last.dir.get();
    if (renameat2(dir, temporary, dir, last.name.data(), RENAME_EXCHANGE) == 0) {
        unlinkat(dir, temporary, 0);
        return true;
    }
    return renameat(dir, temporary, dir, last.name.data()) == 0;
}

// Replaces the printer's file whole or not at all with one holding text, with the mode and
// owner of like; false with errno set. No signal that the process can block ends it in the
// middle (a cancel's SIGTERM, and a second one, take effect once the file is in place or
// removed), so that the file beside outlives only a process killed by SIGKILL, and a later
// run removes it.
bool write_text(const state &last, const char *text, const struct stat &like) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    file_beside beside;
    bool done = open_beside(last, beside);
    if (done) {
        done = fdio::write_all(beside.fd.get(), text, std::strlen(text));
        if (done && (like.st_uid != geteuid() || like.st_gid != getegid())) {
            // Run as root, the filter leaves the file to its owner (a new one to
            // the directory's). Any other user can only make it its own.
            if (fchown(beside.fd.get(), like.st_uid, like.st_gid) != 0) {
                // The file stays this user's own.
            }
        }
        done = done && fchmod(beside.fd.get(), like.st_mode & 07777) == 0;
        // The test build's pause, whole whatever signal comes.
        for (const long long end = fdio::now_ms() + last.pause_in_replacement_ms;
             done && fdio::now_ms() < end;) {
            poll(nullptr, 0, static_cast<int>(end - fdio::now_ms()));
        }
        done = done && rename_into_place(last, beside.name.data());
        const int saved = errno;
        if (!done) {
            unlinkat(last.dir.get(), beside.name.data(), 0);
        }
        beside.fd.reset();
        errno = saved;
    }
    const int saved = errno;
    remove_what_was_left(last);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved;
    return done;
}

// Forgets what an earlier call left, and remembers dir and printer.
void begin(state &last, const char *dir, const char *printer) {
    start_over(last);
    std::snprintf(last.dir_path.data(), last.dir_path.size(), "%s", dir);
    std::snprintf(last.name.data(), last.name.size(), "%s", printer);
}

// Whether the printer's file in dir is to be made to hold request: the directory is opened (or
// made), and the file looked at; an event of kind what says why when it cannot be. The file is
// opened relative to the directory, only to be read, never through a symbolic link and never
// waiting (a FIFO), and only a regular file is read or replaced. A file that cannot be read
// cannot name this request.
bool look(run::job &job, const char *dir, const char *printer, const char *request,
          events::kind what, std::string_view start) {
    state &last = job.last_request;
    begin(last, dir, printer);
    const char *reason = nullptr;
    last.dir.reset(open_directory(dir, reason));
    if (!last.dir.valid()) {
        report_on(job, what, start, nullptr, reason != nullptr ? reason : std::strerror(errno));
        return false;
    }
    struct stat &like = last.like;
    if (fstatat(last.dir.get(), printer, &like, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            report_on(job, what, start, printer, std::strerror(errno));
            return false;
        }
        if (fstat(last.dir.get(), &like) != 0) {
            report_on(job, what, start, nullptr, std::strerror(errno));
            return false;
        }
        // A new file: the mode of a new file, the owner of the directory.
        like.st_mode = file_mode;
        last.request = request;
        return true;
    }
    if (!S_ISREG(like.st_mode)) {
        report_on(job, what, start, printer, not_regular_reason);
        return false;
    }
    fdio::unique_fd old(
        openat(last.dir.get(), printer, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (old.valid() && fstat(old.get(), &opened) == 0) {
        if (!S_ISREG(opened.st_mode)) {
            report_on(job, what, start, printer, not_regular_reason);
            return false;
        }
        like = opened;
        if (compare(old.get(), request, opened.st_size) == 1) {
            return false;
        }
    }
    last.request = request;
    return true;
}

} // namespace

void start_over(state &last) {
    last.dir.reset();
    last.request = nullptr;
}

bool printer_name(const char *request, char *name, int size) {
    const char *dash = std::strchr(request, '-');
    const std::size_t length =
        dash != nullptr ? static_cast<std::size_t>(dash - request) : std::strlen(request);
    const std::string_view text(request, length);
    // The name becomes a file name in the last-request directory and must
    // stay inside it.
    if (length == 0 || text == "." || text == ".." || text.find('/') != std::string_view::npos ||
        size < printer_name_max + 1) {
        return false;
    }
    if (length > static_cast<std::size_t>(printer_name_max) || text[0] == '.') {
        bounded_name(text, name);
        return true;
    }
    std::memcpy(name, request, length);
    name[length] = '\0';
    return true;
}

bool due(run::job &job, const char *dir, const char *printer, const char *request) {
    return look(job, dir, printer, request, events::kind::no_banner, no_banner_start);
}

void record(run::job &job) {
    state &last = job.last_request;
    if (last.request == nullptr) {
        return;
    }
    const char *request = last.request;
    last.request = nullptr;
    if (!write_text(last, request, last.like)) {
        report_on(job, events::kind::cannot_record, cannot_record_start, last.name.data(),
                  std::strerror(errno));
    }
}

void record_request(run::job &job, const char *dir, const char *printer, const char *request) {
    if (look(job, dir, printer, request, events::kind::cannot_record, cannot_record_start)) {
        record(job);
    }
    start_over(job.last_request);
}

// Only the file that was read is removed: one put in its place meanwhile (a
// later request's record) stays.
bool forget(const char *dir, const char *printer, const char *request) {
    fdio::unique_fd directory(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        return errno == ENOENT;
    }
    fdio::unique_fd file(
        openat(directory.get(), printer, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        // None, or a symbolic link (ELOOP), which no run of the filter makes.
        return errno == ENOENT || errno == ELOOP;
    }
    struct stat opened;
    if (fstat(file.get(), &opened) != 0) {
        return false;
    }
    if (!S_ISREG(opened.st_mode)) {
        return true;
    }
    const int same = compare(file.get(), request, opened.st_size);
    if (same <= 0) {
        return same == 0;
    }
    struct stat now;
    if (fstatat(directory.get(), printer, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (now.st_dev != opened.st_dev || now.st_ino != opened.st_ino) {
        return true;
    }
    return unlinkat(directory.get(), printer, 0) == 0 || errno == ENOENT;
}

} // namespace last_request
