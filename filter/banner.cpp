#include "banner.h"

#include "connection.h"
#include "fdio.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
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

// The PostScript program that shows each following line of the stream in
// 11-point Courier, a new page whenever the bottom margin is reached.
constexpr std::array<std::string_view, 6> preamble = {
    "/printloop{{currentfile cvlit =string readline not {exit} if\n",
    "show currentpoint exch pop\n",
    "10.5 sub dup 36 le {pop showpage 72 730 moveto}\n",
    "{72 exch moveto} ifelse} loop showpage}\n",
    "bind def /Courier findfont 11 scalefont setfont\n",
    "72 730 moveto printloop\n",
};

constexpr std::string_view crlf = "\r\n";
constexpr std::string_view user_label = "\r\n\r\n\r\n***** User name : ";
constexpr std::string_view request_label = "\r\n***** Request   : ";
constexpr std::string_view jobs_label = "\r\n***** Jobs      : ";
constexpr std::string_view date_label = "\r\n***** Date      : ";
constexpr std::string_view page_end = "\r\n\f";
// Ends the PostScript job that the preamble began.
constexpr std::string_view end_of_job = "\x04";

// The page is gathered here and goes out whenever the buffer is full, so
// that names of any length pass whole and the page takes few sends.
char page[connection::block_size];
int page_used = 0;

void flush_page() {
    connection::send_all(page, page_used);
    page_used = 0;
}

void put(const char *text, std::size_t length) {
    while (length > 0) {
        const std::size_t room = sizeof page - static_cast<std::size_t>(page_used);
        const std::size_t n = length < room ? length : room;
        std::memcpy(page + page_used, text, n);
        page_used += static_cast<int>(n);
        text += n;
        length -= n;
        if (page_used == static_cast<int>(sizeof page)) {
            flush_page();
        }
    }
}

void put(std::string_view text) {
    put(text.data(), text.size());
}
void put_text(const char *text) {
    put(text, std::strlen(text));
}

void pspreamble() {
    for (std::string_view line : preamble) {
        put(line);
    }
}

void put_stars() {
    put("\r\n\r\n");
    put(stars);
    put(crlf);
    put(stars);
    put(crlf);
    put(stars);
    put("\r\n\r\n\r\n\r\n");
}

// The banner command's output, a piece at a time.
piece_reader command_output;
char piece[piece_max + 1];
char converted[piece_max + 2];

constexpr const char *command_name = "banner";
// Where commands are looked for when PATH is not set, as execvp does.
constexpr const char *default_search_path = "/bin:/usr/bin";

// The banner command while it runs: its pid (-1 when it did not start) and
// the read end of the pipe on its output.
struct running_command {
    pid_t pid = -1;
    fdio::unique_fd output;
};

// The command's file on the command search path into path: the first entry
// of PATH (an empty one standing for the working directory) that holds an
// executable regular file of that name. This finds what execvp would run,
// without an exec tried in every directory before it.
bool find_command(const char *name, std::array<char, PATH_MAX> &path) {
    const char *search = std::getenv("PATH");
    if (search == nullptr) {
        search = default_search_path;
    }
    const std::size_t name_length = std::strlen(name);
    for (const char *entry = search;; ++entry) {
        const char *end = std::strchr(entry, ':');
        if (end == nullptr) {
            end = entry + std::strlen(entry);
        }
        const auto entry_length = static_cast<std::size_t>(end - entry);
        if (entry_length + 1 + name_length < path.size()) {
            char *at = path.data();
            std::memcpy(at, entry, entry_length);
            at += entry_length;
            if (entry_length > 0) {
                *at++ = '/';
            }
            std::memcpy(at, name, name_length + 1);
            struct stat file;
            if (stat(path.data(), &file) == 0 && S_ISREG(file.st_mode) &&
                faccessat(AT_FDCWD, path.data(), X_OK, AT_EACCESS) == 0) {
                return true;
            }
        }
        if (*end == '\0') {
            return false;
        }
        entry = end;
    }
}

// Starts the banner command on user with its output into a pipe; the
// filter goes on at once, while the command starts up.
void start_banner_command(const char *user, running_command &command) {
    std::array<char, PATH_MAX> path;
    int fds[2];
    if (!find_command(command_name, path) || pipe2(fds, O_CLOEXEC) != 0) {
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
    if (ready && posix_spawn(&pid, path.data(), &actions, nullptr, args, environ) == 0) {
        command.pid = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
}

// The user name in large letters, each output line ended by CR LF.
void put_big_letters(const running_command &command) {
    if (command.pid < 0) {
        return;
    }
    command_output = piece_reader{};
    command_output.fd = command.output.get();
    line_state state;
    for (int n = next_piece(command_output, piece); n > 0; n = next_piece(command_output, piece)) {
        put(converted, static_cast<std::size_t>(convert_piece(state, piece, n, converted)));
    }
    put(converted, static_cast<std::size_t>(finish_output(state, converted)));
}

void wait_for(const running_command &command) {
    if (command.pid < 0) {
        return;
    }
    while (waitpid(command.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void put_date(recognize::language language) {
    const std::time_t now = std::time(nullptr);
    put(date_label);
    // ctime's text keeps its own newline.
    const char *date = std::ctime(&now);
    if (date != nullptr) {
        put_text(date);
    }
    put(page_end);
    if (language == recognize::language::postscript) {
        put(end_of_job);
    }
}

bool holds_exactly(int fd, const char *request) {
    const std::size_t length = std::strlen(request);
    std::size_t matched = 0;
    std::array<char, read_back_size> chunk;
    for (;;) {
        const ssize_t n = fdio::read_some(fd, chunk.data(), chunk.size());
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return matched == length;
        }
        const auto got = static_cast<std::size_t>(n);
        if (got > length - matched || std::memcmp(chunk.data(), request + matched, got) != 0) {
            return false;
        }
        matched += got;
    }
}

// The file could not be read: make the directory and a new file, open for
// writing into file.
bool create_file(const char *dir, const char *path, fdio::unique_fd &file) {
    if (mkdir(dir, directory_mode) == 0) {
        // The umask must not take the search right away.
        chmod(dir, directory_mode);
    }
    file.reset(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode));
    if (file.valid()) {
        fchmod(file.get(), file_mode);
    } else if (errno == EEXIST) {
        // There but unreadable: rewritten, keeping its mode.
        file.reset(open(path, O_WRONLY | O_CLOEXEC));
    }
    return file.valid();
}

// Whether request needs a banner on printer; if so, its last-request file
// is left open for writing in file, for record_request.
bool open_last_request(const char *dir, const char *printer, const char *request,
                       fdio::unique_fd &file) {
    std::array<char, PATH_MAX> path;
    const int n = std::snprintf(path.data(), path.size(), "%s/%s", dir, printer);
    if (n < 0 || static_cast<std::size_t>(n) >= path.size()) {
        return false;
    }
    {
        const fdio::unique_fd old(open(path.data(), O_RDONLY | O_CLOEXEC));
        if (!old.valid()) {
            return create_file(dir, path.data(), file);
        }
        if (holds_exactly(old.get(), request)) {
            return false;
        }
    }
    file.reset(open(path.data(), O_WRONLY | O_CLOEXEC));
    return file.valid();
}

// Makes the last-request file hold exactly the request id, and closes it.
// The id is written over the old one and the file then cut to its length:
// emptying the file first would cost the file system far more (it frees
// the file's block and forces the new one out to disk at the close).
void record_request(fdio::unique_fd &file, const char *request) {
    const std::size_t length = std::strlen(request);
    fdio::write_all(file.get(), request, length);
    ftruncate(file.get(), static_cast<off_t>(length));
    file.close();
}

// The banner page, with the big letters from a command already started.
void send_page_with(const running_command &command, const char *user, const char *request,
                    char *const *jobs, recognize::language language) {
    page_used = 0;
    if (language == recognize::language::postscript) {
        pspreamble();
    }
    put_stars();
    put_big_letters(command);
    put(user_label);
    put_text(user);
    put(crlf);
    put(request_label);
    put_text(request);
    put(crlf);
    put(jobs_label);
    put_text(jobs[0]);
    for (char *const *job = jobs + 1; *job != nullptr; ++job) {
        put(" ");
        put_text(*job);
        put(" ");
    }
    put(crlf);
    put_date(language);
    flush_page();
    // Only now, so that the page does not wait for the command's exit.
    wait_for(command);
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

bool banner_due(const char *dir, const char *printer, const char *request) {
    fdio::unique_fd file;
    if (!open_last_request(dir, printer, request, file)) {
        return false;
    }
    record_request(file, request);
    return true;
}

void send_page(const char *user, const char *request, char *const *jobs,
               recognize::language language) {
    running_command command;
    start_banner_command(user, command);
    send_page_with(command, user, request, jobs, language);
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
    std::array<char, 128> printer;
    fdio::unique_fd file;
    if (!printer_name(request, printer.data(), static_cast<int>(printer.size())) ||
        !open_last_request(printers_dir, printer.data(), request, file)) {
        return;
    }
    // The banner is due: the command starts up while the last-request file
    // is written (before any of the page is sent) and the time zone is read
    // for the date.
    running_command command;
    start_banner_command(user, command);
    record_request(file, request);
    tzset();
    send_page_with(command, user, request, argv + first_job, language);
}

int convert_piece(line_state &state, const char *piece_in, int n, char *out) {
    if (n <= 0) {
        return 0;
    }
    std::memcpy(out, piece_in, static_cast<std::size_t>(n));
    state.open_line = piece_in[n - 1] != '\n';
    if (state.open_line) {
        return n;
    }
    out[n - 1] = '\r';
    out[n] = '\n';
    return n + 1;
}

int finish_output(const line_state &state, char *out) {
    if (!state.open_line) {
        return 0;
    }
    out[0] = '\r';
    out[1] = '\n';
    return 2;
}

int next_piece(piece_reader &reader, char *out) {
    int n = 0;
    while (n < piece_max) {
        if (reader.start == reader.end) {
            const ssize_t got = fdio::read_some(reader.fd, reader.buffer, sizeof reader.buffer);
            if (got <= 0) {
                break;
            }
            reader.start = 0;
            reader.end = static_cast<int>(got);
        }
        const char c = reader.buffer[reader.start++];
        out[n++] = c;
        if (c == '\n') {
            break;
        }
    }
    return n;
}

} // namespace banner
