#include "banner.h"

#include "fdio.h"
#include "last_request.h"
#include "run.h"
#include "text.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace banner {

namespace {

// Read from the banner command in pieces of this size.
constexpr std::size_t command_piece_size = 512;

constexpr std::string_view stars = "*************************************************";
static_assert(stars.size() == 49, "a row of stars is 49 of them");
static_assert(first_row.size() == 4 + 49 + 2,
              "the first row: four stars, a row of stars, a CR and a LF");

constexpr std::string_view crlf = "\r\n";

constexpr const char *command_name = "banner";

// The line of a request whose printer name cannot be a last-request file's name: the job goes
// without its banner page.
constexpr std::string_view unnamed_printer_start = "no banner: request ";
constexpr std::string_view unnamed_printer_end = ": its printer name cannot name a file";
// A PDF job gets no page ahead of it: a PDF begins with its own first byte, and no form of the
// page (text, PostScript, PCL) is safe in front of one on every printer.
constexpr std::string_view pdf_message =
    "no banner page: the job is PDF, which not every printer prints with a page ahead of it";

// The page while it is gathered: it goes out whenever the buffer is full,
// so that names of any length pass whole and the page takes few sends.
struct page_writer {
    run::job &job;
    char buffer[connection::block_size];
    int used = 0;
    // For a PostScript page: lines longer than the page holds are split, names are shown in
    // ISO 8859-1, and the marker of the last line stands nowhere else.
    bool postscript = false;
    // Bytes of the current line so far.
    int column = 0;
};

void flush(page_writer &page) {
    connection::send_unless_failed(page.job, page.buffer, page.used);
    page.used = 0;
}

void add(page_writer &page, char c) {
    page.buffer[page.used++] = c;
    if (page.used == static_cast<int>(sizeof page.buffer)) {
        flush(page);
    }
}

// One byte of the page; on a PostScript page a line that would run past
// ps_columns ends first, and the marker of the page's last line is shown as
// '?'. PostScript ends a line at CR or LF.
void put(page_writer &page, char c) {
    if (page.postscript) {
        if (c == ps_marker) {
            c = text::shown_instead;
        }
        if (c == '\r' || c == '\n') {
            page.column = 0;
        } else if (page.column == ps_columns) {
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

// A character of a name as the PostScript page's font, re-encoded to ISO
// 8859-1, shows it: the letters of ISO 8859-1 as themselves, every other
// character as '?'.
char in_latin1(text::character c) {
    return c.valid && c.code <= 0xff && !text::shown_as_question(c) ? static_cast<char>(c.code)
                                                                    : text::shown_instead;
}

// A character of the user name in the banner command's argument, which has
// big letters for ASCII only: printable ASCII (and TAB) as itself, every
// other character as '?'.
char in_ascii(text::character c) {
    return c.valid && c.code < 0x80 && !text::shown_as_question(c) ? static_cast<char>(c.code)
                                                                   : text::shown_instead;
}

// A name from outside (user, request id, job name), read as UTF-8: a
// character that could act as a command on the printer is shown as '?'. The
// text page keeps every other byte; the PostScript page shows one byte of
// ISO 8859-1 for each character, so that its lines are split by characters.
void put_name(page_writer &page, const char *name) {
    const std::string_view rest_of_name(name);
    for (std::size_t at = 0; at < rest_of_name.size();) {
        const text::character c = text::first_character(rest_of_name.substr(at));
        if (page.postscript) {
            put(page, in_latin1(c));
        } else if (text::shown_as_question(c)) {
            put(page, text::shown_instead);
        } else {
            put(page, rest_of_name.substr(at, c.length));
        }
        at += c.length;
    }
}

// The user name in the banner command's argument, cut to what it holds.
void make_command_argument(const char *user, char (&argument)[argument_max]) {
    const std::string_view rest_of_name(user);
    std::size_t used = 0;
    for (std::size_t at = 0; at < rest_of_name.size() && used + 1 < sizeof argument;) {
        const text::character c = text::first_character(rest_of_name.substr(at));
        argument[used++] = in_ascii(c);
        at += c.length;
    }
    argument[used] = '\0';
}

// Starts the banner command, found on the command search path, on user with
// its output into a pipe; the page is begun while the command starts up. The
// command gets /dev/null as its input (the job is not its to read), the pipe
// as its output, the filter's standard error and no other descriptor, and its
// signals at their defaults and unblocked, whatever the program that runs the
// filter has set up for itself.
void start_banner_command(const char *user, state &b) {
    running_command &command = b.command;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    command.output.reset(fds[0]);
    const fdio::unique_fd write_end(fds[1]);
    make_command_argument(user, b.command_argument);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return;
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    const bool ready =
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) ==
            0 &&
        posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &all) == 0;
    char *args[] = {const_cast<char *>(command_name), b.command_argument, nullptr};
    pid_t pid = -1;
    if (ready && posix_spawnp(&pid, command_name, &actions, &attributes, args, environ) == 0) {
        command.pid = pid;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

// Waits through the hook until fd is ready for events (or has ended); what poll said of it, 0
// when the run was stopped.
short ready_for(waits::state &w, int fd, short events) {
    pollfd look{fd, events, 0};
    while (look.revents == 0) {
        if (!waits::wait(w, &look, 1, -1)) {
            return 0;
        }
    }
    return look.revents;
}

// The user name in large letters: the command's output with each LF made
// CR LF, and CR LF after a last line without one. A read that a signal
// interrupts is resumed, so that the letters come whole; a stop ends them.
void put_big_letters(page_writer &page, running_command &command) {
    if (command.pid < 0) {
        return;
    }
    std::array<char, command_piece_size> piece;
    bool open_line = false;
    // A pipe that has ended needs no read to tell, once what it held is read:
    // a read after its end that takes less than it asks for takes the rest.
    for (bool ended = false; !ended;) {
        const short ready = ready_for(page.job.waits, command.output.get(), POLLIN);
        const ssize_t n = (ready & POLLIN) != 0
                              ? fdio::read_some(command.output.get(), piece.data(), piece.size())
                              : 0;
        if (n <= 0) {
            break;
        }
        ended = (ready & POLLHUP) != 0 && static_cast<std::size_t>(n) < piece.size();
        for (ssize_t i = 0; i < n; ++i) {
            if (piece[static_cast<std::size_t>(i)] == '\n') {
                put(page, crlf);
            } else {
                put(page, piece[static_cast<std::size_t>(i)]);
            }
        }
        open_line = piece[static_cast<std::size_t>(n - 1)] != '\n';
    }
    if (open_line) {
        put(page, crlf);
    }
}

// Reaps the command; after a stop it is killed first, so that it ends at
// once. A command that has ended its output has mostly ended itself by the
// end of the run; one that has not is waited for through the hook, by a
// descriptor for its exit (its pid stays its own until it is reaped), or
// plainly when the system gives none.
void reap(waits::state &w, running_command &command) {
    command.output.reset();
    if (command.pid < 0) {
        return;
    }
    if (waits::stopped(w)) {
        kill(command.pid, SIGKILL);
    } else if (waitpid(command.pid, nullptr, WNOHANG) == command.pid) {
        command.pid = -1;
        return;
    } else {
        // By the system call: the C library's wrapper is not declared for C++ everywhere.
        const fdio::unique_fd exit(static_cast<int>(syscall(SYS_pidfd_open, command.pid, 0)));
        if (exit.valid() && ready_for(w, exit.get(), POLLIN) == 0) {
            kill(command.pid, SIGKILL);
        }
    }
    while (waitpid(command.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    command.pid = -1;
}

// The date on the page: the local time as ctime(3) writes it, its newline
// included, made without ctime's look at the time zone file on each call.
constexpr const char *weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool local_date(char *out, std::size_t size) {
    // The seconds time(2) gives (the coarse clock is the one it reads), by a function the filter
    // imports already: each one more is bound at every start.
    timespec clock{};
    clock_gettime(CLOCK_REALTIME_COARSE, &clock);
    const std::time_t now = clock.tv_sec;
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6 ||
        local.tm_mon < 0 || local.tm_mon > 11) {
        return false;
    }
    const int n = std::snprintf(out, size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n",
                                weekdays[local.tm_wday], months[local.tm_mon], local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec, 1900 + local.tm_year);
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// The page, with the banner command already started on user.
void put_page(run::job &job, const char *user, const char *request, char *const *jobs,
              recognize::language language) {
    running_command &command = job.banner.command;
    // The time zone is read for the date while the command starts up.
    tzset();
    page_writer page{job, {}, 0, false, 0};
    if (language == recognize::language::postscript) {
        put(page, ps_preamble);
        page.postscript = true;
    }
    put(page, first_row);
    put(page, stars);
    put(page, crlf);
    put(page, stars);
    put(page, "\r\n\r\n\r\n\r\n");
    put_big_letters(page, command);
    if (waits::stopped(job.waits)) {
        // Nothing more of the page goes out, and the command is ended.
        reap(job.waits, command);
        return;
    }
    put(page, "\r\n\r\n\r\n");
    put(page, user_label);
    put_name(page, user);
    put(page, crlf);
    put(page, crlf);
    put(page, request_label);
    put_name(page, request);
    put(page, crlf);
    put(page, crlf);
    put(page, jobs_label);
    put_name(page, jobs[0]);
    for (char *const *name = jobs + 1; *name != nullptr; ++name) {
        put(page, ' ');
        put_name(page, *name);
        put(page, ' ');
    }
    put(page, crlf);
    put(page, crlf);
    put(page, date_label);
    // ctime's text keeps its own newline.
    char date[64];
    if (local_date(date, sizeof date)) {
        put(page, date);
    }
    put(page, crlf);
    if (page.postscript) {
        // The one place of the marker: the page's last line.
        for (const char c : ps_page_end) {
            add(page, c);
        }
    } else {
        put(page, form_feed);
    }
    flush(page);
    // The command's exit is waited for at the end of the run (finish), so
    // that the job does not wait for it.
    command.output.reset();
    if (waits::stopped(job.waits)) {
        reap(job.waits, command);
    }
}

} // namespace

void send_page(run::job &job, const char *user, const char *request, char *const *jobs,
               recognize::language language) {
    start_banner_command(user, job.banner);
    put_page(job, user, request, jobs, language);
    finish(job);
}

bool names_a_page(const run::description &what) {
    return what.user != nullptr && what.request != nullptr && what.jobs != nullptr &&
           what.jobs[0] != nullptr;
}

bool do_banner(run::job &job, const run::description &what, recognize::language language,
               const char *printers_dir) {
    if (!names_a_page(what)) {
        return false;
    }
    std::array<char, last_request::printer_name_max + 1> printer;
    if (!last_request::printer_name(what.request, printer.data(),
                                    static_cast<int>(printer.size()))) {
        events::say(job.events, events::kind::no_banner, unnamed_printer_start, unnamed_printer_end,
                    "%s", what.request);
        return false;
    }
    if (!last_request::due(job, printers_dir, printer.data(), what.request)) {
        return false;
    }
    // The request has its turn all the same, so that no later file of it gets a page between
    // its documents.
    if (language == recognize::language::pdf) {
        events::say(job.events, events::kind::pdf_without_banner, pdf_message, "", "%s", "");
        return true;
    }
    start_banner_command(what.user, job.banner);
    put_page(job, what.user, what.request_shown != nullptr ? what.request_shown : what.request,
             what.jobs, language);
    return true;
}

void finish(run::job &job) {
    reap(job.waits, job.banner.command);
}

} // namespace banner
