#include "banner.h"

#include "connection.h"
#include "fdio.h"
#include "last_request.h"
#include "text.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace banner {

namespace {

// Read from the banner command in pieces of this size.
constexpr std::size_t command_piece_size = 512;
// The longest argument the system passes to a program (Linux's
// MAX_ARG_STRLEN, the NUL included): a user name from the command line fits.
constexpr std::size_t argument_max = 32 * 4096;

constexpr std::string_view stars = "*************************************************";
static_assert(stars.size() == 49, "a row of stars is 49 of them");
static_assert(first_row.size() == 4 + 49 + 2,
              "the first row: four stars, a row of stars, a CR and a LF");

constexpr std::string_view crlf = "\r\n";

constexpr const char *command_name = "banner";

// The user name as the banner command's argument: printable ASCII, every other character '?'.
char command_argument[argument_max];

// The page while it is gathered: it goes out whenever the buffer is full,
// so that names of any length pass whole and the page takes few sends.
struct page_writer {
    char buffer[connection::block_size];
    int used = 0;
    // For a PostScript page: lines longer than the page holds are split, names are shown in
    // ISO 8859-1, and the marker of the last line stands nowhere else.
    bool postscript = false;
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
void make_command_argument(const char *user) {
    const std::string_view rest_of_name(user);
    std::size_t used = 0;
    for (std::size_t at = 0; at < rest_of_name.size() && used + 1 < sizeof command_argument;) {
        const text::character c = text::first_character(rest_of_name.substr(at));
        command_argument[used++] = in_ascii(c);
        at += c.length;
    }
    command_argument[used] = '\0';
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
    make_command_argument(user);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return;
    }
    // The job data on standard input is not the banner command's to read.
    const bool ready =
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1) == 0;
    char *args[] = {const_cast<char *>(command_name), command_argument, nullptr};
    pid_t pid = -1;
    if (ready && posix_spawnp(&pid, command_name, &actions, nullptr, args, environ) == 0) {
        command.pid = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
}

// The user name in large letters: the command's output with each LF made
// CR LF, and CR LF after a last line without one. A read that a signal
// interrupts is resumed, so that the letters come whole.
void put_big_letters(page_writer &page, running_command &command) {
    if (command.pid < 0) {
        return;
    }
    std::array<char, command_piece_size> piece;
    bool open_line = false;
    for (ssize_t n; (n = fdio::read_some(command.output.get(), piece.data(), piece.size())) > 0;) {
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

void wait_for(const running_command &command) {
    if (command.pid < 0) {
        return;
    }
    while (waitpid(command.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// The page, with the banner command already started on user.
void put_page(running_command &command, const char *user, const char *request, char *const *jobs,
              recognize::language language) {
    // The time zone is read for the date while the command starts up.
    tzset();
    page_writer page;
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
    for (char *const *job = jobs + 1; *job != nullptr; ++job) {
        put(page, ' ');
        put_name(page, *job);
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
    if (page.postscript) {
        // The one place of the marker: the page's last line.
        for (const char c : ps_page_end) {
            add(page, c);
        }
    } else {
        put(page, form_feed);
    }
    flush(page);
    // Only now, so that the page does not wait for the command's exit.
    command.output.reset();
    wait_for(command);
}

} // namespace

void send_page(const char *user, const char *request, char *const *jobs,
               recognize::language language) {
    running_command command;
    start_banner_command(user, command);
    put_page(command, user, request, jobs, language);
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
    std::array<char, last_request::printer_name_max + 1> printer;
    if (!last_request::printer_name(request, printer.data(), static_cast<int>(printer.size())) ||
        !last_request::due(printers_dir, printer.data(), request)) {
        return;
    }
    // The record is written while the banner command starts up, and is in
    // place before the page's first byte is sent.
    running_command command;
    start_banner_command(user, command);
    last_request::record();
    put_page(command, user, request, argv + first_job, language);
}

} // namespace banner
