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
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace banner {

namespace {

constexpr int job_language_postscript = 2;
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

void put(std::string_view text) { put(text.data(), text.size()); }
void put_text(const char *text) { put(text, std::strlen(text)); }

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

// Starts the banner command on user; its pid, or -1 when it cannot start.
pid_t start_banner_command(const char *user, int output_fd) {
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // The job data on standard input is not the banner command's to read.
    const int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
    }
    dup2(output_fd, 1);
    char name[] = "banner";
    char *args[] = {name, const_cast<char *>(user), nullptr};
    execvp(name, args);
    _exit(127);
}

// The user name in large letters, each output line ended by CR LF.
void put_big_letters(const char *user) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    command_output = piece_reader{};
    command_output.fd = fds[0];
    fdio::unique_fd read_end(fds[0]);
    pid_t pid = -1;
    {
        fdio::unique_fd write_end(fds[1]);
        pid = start_banner_command(user, write_end.fd);
    }
    if (pid < 0) {
        return;
    }
    line_state state;
    for (int n = next_piece(command_output, piece); n > 0; n = next_piece(command_output, piece)) {
        put(converted, static_cast<std::size_t>(convert_piece(state, piece, n, converted)));
    }
    put(converted, static_cast<std::size_t>(finish_output(state, converted)));
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void put_date(int language) {
    const std::time_t now = std::time(nullptr);
    put(date_label);
    // ctime's text keeps its own newline.
    const char *date = std::ctime(&now);
    if (date != nullptr) {
        put_text(date);
    }
    put(page_end);
    if (language == job_language_postscript) {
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

// The file could not be read: make the directory and a new file.
bool create_file(const char *dir, const char *path, const char *request) {
    if (mkdir(dir, directory_mode) == 0) {
        // The umask must not take the search right away.
        chmod(dir, directory_mode);
    }
    fdio::unique_fd file(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode));
    if (file.fd >= 0) {
        fchmod(file.fd, file_mode);
    } else if (errno == EEXIST) {
        // There but unreadable: rewritten, keeping its mode.
        file.fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    if (file.fd < 0) {
        return false;
    }
    fdio::write_all(file.fd, request, std::strlen(request));
    return true;
}

bool rewrite_file(const char *path, const char *request) {
    fdio::unique_fd file(open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (file.fd < 0) {
        return false;
    }
    fdio::write_all(file.fd, request, std::strlen(request));
    return true;
}

}  // namespace

bool printer_name(const char *request, char *name, int size) {
    const char *dash = std::strchr(request, '-');
    const std::size_t length = dash != nullptr ? static_cast<std::size_t>(dash - request) : std::strlen(request);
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
    std::array<char, PATH_MAX> path;
    const int n = std::snprintf(path.data(), path.size(), "%s/%s", dir, printer);
    if (n < 0 || static_cast<std::size_t>(n) >= path.size()) {
        return false;
    }
    fdio::unique_fd file(open(path.data(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        return create_file(dir, path.data(), request);
    }
    if (holds_exactly(file.fd, request)) {
        return false;
    }
    return rewrite_file(path.data(), request);
}

void send_page(const char *user, const char *request, char *const *jobs, int language) {
    page_used = 0;
    if (language == job_language_postscript) {
        pspreamble();
    }
    put_stars();
    put_big_letters(user);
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
}

void do_banner(char **argv, int language, const char *printers_dir) {
    // User, request and first job sit at positions 4 to 6; the vector ends
    // with a null entry, so look no further than the first one.
    constexpr int first_job = 6;
    for (int i = 1; i <= first_job; ++i) {
        if (argv[i] == nullptr) {
            return;
        }
    }
    std::array<char, 128> printer;
    if (!printer_name(argv[5], printer.data(), static_cast<int>(printer.size())) ||
        !banner_due(printers_dir, printer.data(), argv[5])) {
        return;
    }
    send_page(argv[4], argv[5], argv + first_job, language);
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

}  // namespace banner
