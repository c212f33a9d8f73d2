#include "last_request.h"

#include "events.h"
#include "fdio.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace last_request {

namespace {

constexpr mode_t directory_mode = 0755;
constexpr mode_t file_mode = 0644;
// Files are read and copied in pieces of this size.
constexpr std::size_t piece_size = 128;

// The texts of the events; each names the file (or the directory) and
// the system's reason, or one of the reasons below.
constexpr std::string_view no_banner_start = "no banner: ";
constexpr std::string_view cannot_record_start = "cannot record the request in ";
constexpr std::string_view cannot_restore_start = "cannot restore the last request in ";
constexpr const char *not_regular_reason = "not a regular file";
constexpr const char *not_made_reason = "not the directory this run made";
constexpr const char *too_long_reason = "longer than a request id";

// What due found and record did, so that record and take_back can follow.
// The paths come last: a run without a banner page touches only the fields
// before them, which start_over clears.
struct last_request_state {
    // The last-request directory.
    fdio::unique_fd dir;
    // Set by due when the banner is due: the request to record, and the mode
    // and owner that its file gets.
    const char *request = nullptr;
    struct stat like {};
    // The file that held an id before, still open, and how many of its bytes
    // take_back puts back; invalid when there was none or it could not be
    // opened.
    fdio::unique_fd old;
    std::size_t old_read = 0;
    // Whether there was a file before, and whether it can be put back whole;
    // when it cannot, old_error is the reason (0: it is longer than a request
    // id and a byte).
    bool old_exists = false;
    bool old_whole = false;
    int old_error = 0;
    // Whether record put this run's request in place, and that file, held
    // open so that no other file can take its place unseen.
    bool recorded = false;
    fdio::unique_fd made;
    // The directory's path and the printer's file name in it, set by due.
    std::array<char, printer_name_max + 1> name;
    std::array<char, PATH_MAX> dir_path;
};
// The one printer's last-request file this run deals with.
last_request_state last;

// One event about the printer's file (or, with no name, the directory).
void report_on(events::kind what, std::string_view start, const char *name, const char *reason) {
    events::say(what, start, "", "%s%s%s: %s", last.dir_path.data(), name != nullptr ? "/" : "",
                name != nullptr ? name : "", reason);
}

// The last-request directory, made when it is missing; -1 with errno set (or
// with reason set) when it cannot be had. The directory's own path is the
// administrator's: a symbolic link there is followed. One that this run
// makes gets its mode at mkdir, and is then opened without following a
// link and used only when it is a directory of this user's with that mode,
// so that nothing put in its place meanwhile is used or changed.
int open_directory(const char *dir, const char *&reason) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    const int existing = open(dir, flags);
    if (existing >= 0 || errno != ENOENT) {
        return existing;
    }
    const mode_t mask = umask(0);
    const int made = mkdir(dir, directory_mode);
    const int error = errno;
    umask(mask);
    if (made != 0) {
        // Another run may have made it meanwhile.
        errno = error;
        return errno == EEXIST ? open(dir, flags) : -1;
    }
    fdio::unique_fd fd(open(dir, flags | O_NOFOLLOW));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return -1;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 07777) != directory_mode) {
        reason = not_made_reason;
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

// compare, with what take_back may put back in last: a file of no more than the request id and
// a byte is put back whole; a longer one is not.
int holds_exactly(int fd, const char *request, off_t size) {
    const int same = compare(fd, request, size);
    const auto bound = static_cast<off_t>(std::strlen(request) + 1);
    last.old_whole = same >= 0 && size <= bound;
    last.old_read = last.old_whole ? static_cast<std::size_t>(size) : 0;
    return same;
}

// The file beside the printer's that a new content is written to, named
// after the printer and this process.
struct file_beside {
    std::array<char, printer_name_max + 32> name;
    fdio::unique_fd fd;
};

// Makes the file beside, empty; false with errno set.
bool open_beside(file_beside &beside) {
    std::snprintf(beside.name.data(), beside.name.size(), ".%s.%ld", last.name.data(),
                  static_cast<long>(getpid()));
    beside.fd.reset(openat(last.dir.get(), beside.name.data(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    return beside.fd.valid();
}

// Puts the file named temporary in the place of the printer's file. Over an
// existing file the two names are exchanged and the old file's name then
// removed: a rename over an existing file makes ext4 write the new file's
// data out at once, which costs a banner job about a tenth.
bool rename_into_place(const char *temporary) {
    const int dir = last.dir.get();
    if (renameat2(dir, temporary, dir, last.name.data(), RENAME_EXCHANGE) == 0) {
        unlinkat(dir, temporary, 0);
        return true;
    }
    return renameat(dir, temporary, dir, last.name.data()) == 0;
}

// Gives the filled file beside the mode and owner of like, through its
// descriptor, and puts it in the place of the printer's file, which it then
// is in last.made; the file beside is removed when filled is false or a step
// fails. False with errno set.
bool put_in_place(file_beside &beside, bool filled, const struct stat &like) {
    if (filled && (like.st_uid != geteuid() || like.st_gid != getegid())) {
        // Run as root, the filter leaves the file to its owner (a new one to
        // the directory's). Any other user can only make it its own.
        if (fchown(beside.fd.get(), like.st_uid, like.st_gid) != 0) {
            // The file stays this user's own.
        }
    }
    if (filled && fchmod(beside.fd.get(), like.st_mode & 07777) == 0 &&
        rename_into_place(beside.name.data())) {
        last.made = static_cast<fdio::unique_fd &&>(beside.fd);
        return true;
    }
    const int saved = errno;
    unlinkat(last.dir.get(), beside.name.data(), 0);
    errno = saved;
    return false;
}

// Replaces the printer's file whole or not at all with one holding text.
bool write_text(const char *text, const struct stat &like) {
    file_beside beside;
    return open_beside(beside) &&
           put_in_place(beside, fdio::write_all(beside.fd.get(), text, std::strlen(text)), like);
}

// Copies the first count bytes of file to out.
bool copy_start(int file, std::size_t count, int out) {
    std::array<char, piece_size> piece;
    for (std::size_t at = 0; at < count;) {
        const std::size_t want = count - at < piece.size() ? count - at : piece.size();
        const ssize_t n = pread(file, piece.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        if (!fdio::write_all(out, piece.data(), static_cast<std::size_t>(n))) {
            return false;
        }
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the printer's file whole or not at all with a copy of the first
// count bytes of file, with file's mode and owner.
bool write_copy(int file, std::size_t count) {
    struct stat like;
    if (fstat(file, &like) != 0) {
        return false;
    }
    file_beside beside;
    return open_beside(beside) &&
           put_in_place(beside, copy_start(file, count, beside.fd.get()), like);
}

// Forgets what an earlier call left, and remembers dir and printer.
void begin(const char *dir, const char *printer) {
    start_over();
    std::snprintf(last.dir_path.data(), last.dir_path.size(), "%s", dir);
    std::snprintf(last.name.data(), last.name.size(), "%s", printer);
}

} // namespace

void start_over() {
    last.dir.reset();
    last.request = nullptr;
    last.old.reset();
    last.old_read = 0;
    last.old_exists = false;
    last.old_whole = false;
    last.old_error = 0;
    last.recorded = false;
    last.made.reset();
}

bool printer_name(const char *request, char *name, int size) {
    const char *dash = std::strchr(request, '-');
    const std::size_t length =
        dash != nullptr ? static_cast<std::size_t>(dash - request) : std::strlen(request);
    if (length == 0 || length > printer_name_max || length >= static_cast<std::size_t>(size)) {
        return false;
    }
    std::memcpy(name, request, length);
    name[length] = '\0';
    // The name becomes a file name in the last-request directory and must
    // stay inside it.
    const std::string_view text(name, length);
    return text != "." && text != ".." && text.find('/') == std::string_view::npos;
}

// The file is opened relative to the directory, only to be read, never
// through a symbolic link and never waiting (a FIFO), and only a regular file
// is read or replaced. A file that cannot be read cannot name this request:
// the banner is due.
bool due(const char *dir, const char *printer, const char *request) {
    begin(dir, printer);
    const char *reason = nullptr;
    last.dir.reset(open_directory(dir, reason));
    if (!last.dir.valid()) {
        report_on(events::kind::no_banner, no_banner_start, nullptr,
                  reason != nullptr ? reason : std::strerror(errno));
        return false;
    }
    struct stat &like = last.like;
    if (fstatat(last.dir.get(), printer, &like, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(like.st_mode)) {
            report_on(events::kind::no_banner, no_banner_start, printer, not_regular_reason);
            return false;
        }
        last.old_exists = true;
    } else if (errno != ENOENT) {
        report_on(events::kind::no_banner, no_banner_start, printer, std::strerror(errno));
        return false;
    } else if (fstat(last.dir.get(), &like) != 0) {
        report_on(events::kind::no_banner, no_banner_start, nullptr, std::strerror(errno));
        return false;
    } else {
        // A new file: the mode of a new file, the owner of the directory.
        like.st_mode = file_mode;
    }
    if (last.old_exists) {
        last.old.reset(
            openat(last.dir.get(), printer, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened;
        if (!last.old.valid()) {
            last.old_error = errno;
        } else if (fstat(last.old.get(), &opened) != 0) {
            last.old_error = errno;
            last.old.reset();
        } else if (!S_ISREG(opened.st_mode)) {
            report_on(events::kind::no_banner, no_banner_start, printer, not_regular_reason);
            return false;
        } else {
            like = opened;
            const int same = holds_exactly(last.old.get(), request, opened.st_size);
            if (same == 1) {
                return false;
            }
            if (same < 0) {
                last.old_error = errno;
            }
        }
    }
    last.request = request;
    return true;
}

void record() {
    if (last.request == nullptr) {
        return;
    }
    const char *request = last.request;
    last.request = nullptr;
    if (!write_text(request, last.like)) {
        report_on(events::kind::cannot_record, cannot_record_start, last.name.data(),
                  std::strerror(errno));
        return;
    }
    last.recorded = true;
}

// A file that was read whole is put back, with its mode and owner; a file
// that was not (longer than a request id, or one that could not be read) is
// not: the record is removed instead, so that the request still gets its
// banner, and a line says why. Where there was no file, the record is
// removed.
void take_back() {
    if (!last.recorded) {
        return;
    }
    last.recorded = false;
    // Only the file that this run put in place is replaced or removed.
    const int dir = last.dir.get();
    struct stat now;
    struct stat made;
    if (fstatat(dir, last.name.data(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstat(last.made.get(), &made) != 0 || now.st_dev != made.st_dev ||
        now.st_ino != made.st_ino) {
        return;
    }
    const bool put_back =
        last.old_exists && last.old.valid() && last.old_whole && last.old_error == 0;
    if (put_back) {
        if (!write_copy(last.old.get(), last.old_read)) {
            report_on(events::kind::cannot_restore, cannot_restore_start, last.name.data(),
                      std::strerror(errno));
        }
        return;
    }
    if (unlinkat(dir, last.name.data(), 0) != 0) {
        report_on(events::kind::cannot_restore, cannot_restore_start, last.name.data(),
                  std::strerror(errno));
    } else if (last.old_exists) {
        report_on(events::kind::cannot_restore, cannot_restore_start, last.name.data(),
                  last.old_error != 0 ? std::strerror(last.old_error) : too_long_reason);
    }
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
