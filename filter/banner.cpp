#include "banner.h"

#include "connection.h"
#include "fdio.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace banner {

namespace {

constexpr mode_t directory_mode = 0755;
constexpr mode_t file_mode = 0644;
// Read back in pieces of this size: ids of any length compare whole.
constexpr std::size_t read_back_size = 128;

constexpr std::string_view stars = "*************************************************";
static_assert(stars.size() == 49);
static_assert(first_row.size() == 4 + 49 + 2);

constexpr std::string_view crlf = "\r\n";

constexpr const char *command_name = "banner";

// The lines on standard error; each names the file (or the directory) and
// the system's reason.
constexpr const char *no_banner_message = "vorfilter: no banner: %s%s%s: %s\n";
constexpr const char *cannot_record_message =
    "vorfilter: cannot record the request in %s%s%s: %s\n";
constexpr const char *cannot_restore_message =
    "vorfilter: cannot restore the last request in %s%s%s: %s\n";
constexpr const char *not_regular_reason = "not a regular file";

// What banner_due did to the last-request file, so that take_back can undo it.
struct last_request_state {
    // The last-request directory, its path and the printer's file name in it.
    fdio::unique_fd dir;
    std::array<char, PATH_MAX> dir_path;
    std::array<char, printer_name_max + 1> name;
    // Whether this run's request id was put in place, and that file, held
    // open so that no other file can take its place unseen.
    bool recorded = false;
    fdio::unique_fd made;
    // The file that held the id before, still open; not valid when there was none.
    fdio::unique_fd old;
};
last_request_state last;

// One line on standard error about the printer's file (or, with no name,
// the directory). Control bytes of the names are shown as '?', so that the
// report stays one line.
void report(const char *format, const char *name, const char *reason) {
    std::array<char, PATH_MAX + 256> line;
    const char *slash = name != nullptr ? "/" : "";
    const int n = std::snprintf(line.data(), line.size(), format, last.dir_path.data(), slash,
                                name != nullptr ? name : "", reason);
    if (n <= 0) {
        return;
    }
    const auto length =
        static_cast<std::size_t>(n) < line.size() ? static_cast<std::size_t>(n) : line.size() - 1;
    for (std::size_t i = 0; i + 1 < length; ++i) {
        if (static_cast<unsigned char>(line[i]) < ' ') {
            line[i] = '?';
        }
    }
    line[length - 1] = '\n';
    fdio::write_all(2, line.data(), length);
}

// The last-request directory, made when it is missing; -1 with errno set
// when it cannot be had. A symbolic link is not followed.
int open_directory(const char *dir) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int fd = open(dir, flags);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    if (mkdir(dir, directory_mode) == 0) {
        // The umask must not take the search right away.
        chmod(dir, directory_mode);
    } else if (errno != EEXIST) {
        return -1;
    }
    return open(dir, flags);
}

// Whether the open file holds exactly request: 1 when it does, 0 when not,
// -1 when it cannot be read.
int holds_exactly(int fd, const char *request) {
    const std::size_t length = std::strlen(request);
    std::size_t matched = 0;
    std::array<char, read_back_size> chunk;
    bool same = true;
    for (;;) {
        const ssize_t n = fdio::read_some(fd, chunk.data(), chunk.size());
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            return same && matched == length ? 1 : 0;
        }
        const auto got = static_cast<std::size_t>(n);
        if (got > length - matched || std::memcmp(chunk.data(), request + matched, got) != 0) {
            // Read on to the end all the same, so that a read error shows.
            same = false;
            matched = length;
        } else {
            matched += got;
        }
    }
}

// Copies the whole of file from its start to out.
bool copy_file(int file, int out) {
    std::array<char, read_back_size> chunk;
    for (off_t at = 0;;) {
        const ssize_t n = pread(file, chunk.data(), chunk.size(), at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0;
        }
        if (!fdio::write_all(out, chunk.data(), static_cast<std::size_t>(n))) {
            return false;
        }
        at += n;
    }
}

// Puts the file named temporary in the place of the printer's file in dir.
// Over an existing file the two names are exchanged and the old file's
// name then removed: a rename over an existing file makes ext4 write the
// new file's data out at once, which costs a banner job about a tenth.
bool put_in_place(int dir, const char *temporary) {
    if (renameat2(dir, temporary, dir, last.name.data(), RENAME_EXCHANGE) == 0) {
        unlinkat(dir, temporary, 0);
        return true;
    }
    return renameat(dir, temporary, dir, last.name.data()) == 0;
}

// Replaces the printer's file whole or not at all: a new file beside it,
// named after the printer and this process, gets the text (or a copy of
// the file copy_from), the mode and the owner of like, and is renamed over
// it. What was put in place is held in made; false with errno set on failure.
bool replace_file(const char *text, int copy_from, const struct stat &like, fdio::unique_fd &made) {
    std::array<char, printer_name_max + 32> temporary;
    std::snprintf(temporary.data(), temporary.size(), ".%s.%ld", last.name.data(),
                  static_cast<long>(getpid()));
    const int dir = last.dir.get();
    fdio::unique_fd file(openat(dir, temporary.data(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
    if (!file.valid()) {
        return false;
    }
    const mode_t mode = like.st_mode & 07777;
    const bool filled = copy_from >= 0 ? copy_file(copy_from, file.get())
                                       : fdio::write_all(file.get(), text, std::strlen(text));
    if (filled && (like.st_uid != geteuid() || like.st_gid != getegid())) {
        // Run as root, the filter leaves the file to its owner (a new one to
        // the directory's). Any other user can only make it its own.
        if (fchown(file.get(), like.st_uid, like.st_gid) != 0) {
            // The file stays this user's own.
        }
    }
    if (filled && fchmod(file.get(), mode) == 0 && put_in_place(dir, temporary.data())) {
        made = static_cast<fdio::unique_fd &&>(file);
        return true;
    }
    const int saved = errno;
    unlinkat(dir, temporary.data(), 0);
    errno = saved;
    return false;
}

// The page while it is gathered: it goes out whenever the buffer is full,
// so that names of any length pass whole and the page takes few sends.
struct page_writer {
    char buffer[connection::block_size];
    int used = 0;
    // For a PostScript page: lines longer than the preamble reads are split.
    bool split_lines = false;
    // Bytes of the current line so far.
    int column = 0;
};

void flush(page_writer &page) {
    connection::send_unless_failed(page.buffer, page.used);
    page.used = 0;
}

void add(page_writer &page, char c) {
    page.buffer[page.used++] = c;
    if (page.used == static_cast<int>(sizeof page.buffer)) {
        flush(page);
    }
}

// One byte of the page; on a PostScript page a line that would not fit the
// preamble's string with its CR ends first. PostScript ends a line at CR or LF.
void put(page_writer &page, char c) {
    if (page.split_lines) {
        if (c == '\r' || c == '\n') {
            page.column = 0;
        } else if (page.column == ps_line_max - 1) {
            add(page, '\r');
            add(page, '\n');
            page.column = 1;
        } else {
            ++page.column;
        }
    }
    add(page, c);
}

void put(page_writer &page, std::string_view text) {
    for (char c : text) {
        put(page, c);
    }
}

// The banner command while it runs: its pid (-1 when it did not start) and
// the read end of the pipe on its output.
struct running_command {
    pid_t pid = -1;
    fdio::unique_fd output;
};

// Starts the banner command, found on the command search path, on user with
// its output into a pipe; the page is begun while the command starts up.
void start_banner_command(const char *user, running_command &command) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    command.output.reset(fds[0]);
    const fdio::unique_fd write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return;
    }
    // The job data on standard input is not the banner command's to read.
    const bool ready =
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1) == 0;
    char *args[] = {const_cast<char *>(command_name), const_cast<char *>(user), nullptr};
    pid_t pid = -1;
    if (ready && posix_spawnp(&pid, command_name, &actions, nullptr, args, environ) == 0) {
        command.pid = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
}

// The user name in large letters: the command's output with each LF made
// CR LF, and CR LF after a last line without one. Then the command's end.
void put_big_letters(page_writer &page, running_command &command) {
    if (command.pid < 0) {
        return;
    }
    std::array<char, 512> chunk;
    bool open_line = false;
    for (ssize_t n; (n = fdio::read_some(command.output.get(), chunk.data(), chunk.size())) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[static_cast<std::size_t>(i)] == '\n') {
                put(page, crlf);
            } else {
                put(page, chunk[static_cast<std::size_t>(i)]);
            }
        }
        open_line = chunk[static_cast<std::size_t>(n - 1)] != '\n';
    }
    if (open_line) {
        put(page, crlf);
    }
}

void wait_for(const running_command &command) {
    if (command.pid < 0) {
        return;
    }
    while (waitpid(command.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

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

// The file is opened relative to the directory, never through a symbolic
// link and never waiting (a FIFO), and only a regular file is read or
// replaced. A file that cannot be read and written means no banner; a
// banner whose request cannot be recorded is sent all the same.
bool banner_due(const char *dir, const char *printer, const char *request) {
    last.recorded = false;
    last.old.reset();
    last.made.reset();
    std::snprintf(last.dir_path.data(), last.dir_path.size(), "%s", dir);
    std::snprintf(last.name.data(), last.name.size(), "%s", printer);
    last.dir.reset(open_directory(dir));
    if (!last.dir.valid()) {
        report(no_banner_message, nullptr, std::strerror(errno));
        return false;
    }
    struct stat like;
    if (fstatat(last.dir.get(), printer, &like, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(like.st_mode)) {
        report(no_banner_message, printer, not_regular_reason);
        return false;
    }
    fdio::unique_fd file(
        openat(last.dir.get(), printer, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.valid()) {
        if (fstat(file.get(), &like) != 0) {
            report(no_banner_message, printer, std::strerror(errno));
            return false;
        }
        if (!S_ISREG(like.st_mode)) {
            report(no_banner_message, printer, not_regular_reason);
            return false;
        }
        const int same = holds_exactly(file.get(), request);
        if (same != 0) {
            if (same < 0) {
                report(no_banner_message, printer, std::strerror(errno));
            }
            return false;
        }
    } else if (errno != ENOENT) {
        report(no_banner_message, printer, std::strerror(errno));
        return false;
    } else if (fstat(last.dir.get(), &like) != 0) {
        report(no_banner_message, printer, std::strerror(errno));
        return false;
    } else {
        // A new file: the mode of a new file, the owner of the directory.
        like.st_mode = file_mode;
    }
    if (!replace_file(request, -1, like, last.made)) {
        report(cannot_record_message, printer, std::strerror(errno));
        return true;
    }
    last.recorded = true;
    last.old = static_cast<fdio::unique_fd &&>(file);
    return true;
}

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
    struct stat before;
    bool restored = false;
    if (!last.old.valid()) {
        restored = unlinkat(dir, last.name.data(), 0) == 0;
    } else if (fstat(last.old.get(), &before) == 0) {
        restored = replace_file(nullptr, last.old.get(), before, last.made);
    }
    if (!restored) {
        report(cannot_restore_message, last.name.data(), std::strerror(errno));
    }
}

void send_page(const char *user, const char *request, char *const *jobs,
               recognize::language language) {
    running_command command;
    start_banner_command(user, command);
    // The time zone is read for the date while the command starts up.
    tzset();
    page_writer page;
    if (language == recognize::language::postscript) {
        put(page, ps_preamble);
        page.split_lines = true;
    }
    put(page, first_row);
    put(page, stars);
    put(page, crlf);
    put(page, stars);
    put(page, "\r\n\r\n\r\n\r\n");
    put_big_letters(page, command);
    put(page, "\r\n\r\n\r\n");
    put(page, user_label);
    put(page, user);
    put(page, crlf);
    put(page, crlf);
    put(page, request_label);
    put(page, request);
    put(page, crlf);
    put(page, crlf);
    put(page, jobs_label);
    put(page, jobs[0]);
    for (char *const *job = jobs + 1; *job != nullptr; ++job) {
        put(page, ' ');
        put(page, *job);
        put(page, ' ');
    }
    put(page, crlf);
    put(page, crlf);
    put(page, date_label);
    const std::time_t now = std::time(nullptr);
    // ctime's text keeps its own newline.
    const char *date = std::ctime(&now);
    if (date != nullptr) {
        put(page, date);
    }
    put(page, crlf);
    put(page, form_feed);
    if (language == recognize::language::postscript) {
        put(page, end_of_job);
    }
    flush(page);
    // Only now, so that the page does not wait for the command's exit.
    command.output.reset();
    wait_for(command);
}

void do_banner(char **argv, recognize::language language, const char *printers_dir) {
    // User, request and first job sit at positions 4 to 6; the vector ends
    // with a null entry, so look no further than the first one.
    constexpr int first_job = 6;
    for (int i = 1; i <= first_job; ++i) {
        if (argv[i] == nullptr) {
            return;
        }
    }
    const char *user = argv[4];
    const char *request = argv[5];
    std::array<char, printer_name_max + 1> printer;
    if (printer_name(request, printer.data(), static_cast<int>(printer.size())) &&
        banner_due(printers_dir, printer.data(), request)) {
        send_page(user, request, argv + first_job, language);
    }
}

} // namespace banner
