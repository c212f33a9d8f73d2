// bench_floor ADDRESS PORT [USER PAGE-BYTES DIR REQUEST]
// bench_floor JOB USER TITLE COPIES OPTIONS [FILE]   (as a backend, DEVICE_URI set)
//
// The least a filter must do to carry a job, as one program linked as the
// filter is, and nothing more:
//
//   - a SIGTERM handler that writes an eventfd, and a pidfd of the parent;
//     both are watched in the wait, either ends the job (status 1);
//   - connect to ADDRESS:PORT;
//   - with USER, a banner page is due: the record DIR/PRINTER (PRINTER the
//     part of REQUEST before its first '-') is read and compared with
//     REQUEST, `banner USER` is run once through a pipe, and a page of
//     PAGE-BYTES bytes is sent (the command's output, then blanks, or its
//     first PAGE-BYTES bytes);
//   - standard input in sends of 1024 bytes;
//   - the early-end check: a print server that has closed before the job's
//     end (recv with MSG_PEEK | MSG_DONTWAIT reads 0) has not taken it;
//   - shut the sending side down and wait for the print server's close;
//   - at the close one TCP_INFO read (everything and the end acknowledged)
//     and SO_ERROR (a reset is a failure);
//   - when the page was due, REQUEST written to a new file beside the record
//     and renamed over it (the two exchanged, and the old one removed).
//
// Run by a scheduler as a backend (DEVICE_URI in its environment and a
// backend's five or six arguments), it takes ADDRESS and PORT from
// DEVICE_URI, SCHEME://ADDRESS:PORT, and the job from FILE or standard
// input, and sends no banner page: the least a backend must do, for the
// spooler table.
//
// Nothing is recognised or reported. The small-job benchmark divides each
// sender's time by this one's; the throughput benchmark takes it without a
// banner as the limit of 1 KiB sends. Exit status 0 when the job arrived, 1
// when it did not or was cancelled, 2 for a bad command line.
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int block_size = 1024;
// Standard input is read in pieces as large as the filter's input buffer.
constexpr int input_size = 64 * 1024;
char input[input_size];
// The banner page: far larger than any page the filter sends.
constexpr int page_max = 64 * 1024;
char page[page_max];
// The record's path, the new file's beside it, and what the record holds.
constexpr int path_max = 4096;
char record_path[path_max];
char beside_path[path_max];
char recorded[256];

// Readable once a SIGTERM has come.
int cancel = -1;

void on_sigterm(int) {
    const std::uint64_t one = 1;
    if (write(cancel, &one, sizeof one) < 0) {
        // A counter at its limit is readable already.
    }
}

bool parse_int(std::string_view text, int low, int high, int &value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// Returns a socket connected to address:port, or -1.
int connect_to(const char *address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1)
        return -1;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_whole(int fd, const char *data, int length) {
    for (int done = 0; done < length;) {
        ssize_t n = send(fd, data + done, std::size_t(length - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += int(n);
    }
    return true;
}

// Sends length bytes in sends of at most 1024 bytes.
bool send_blocks(int fd, const char *data, int length) {
    for (int at = 0; at < length; at += block_size) {
        if (!send_whole(fd, data + at, length - at < block_size ? length - at : block_size))
            return false;
    }
    return true;
}

// The record's path for request in dir, and the new file's beside it;
// false when request names no printer.
bool name_record(const char *dir, const char *request) {
    const char *dash = std::strchr(request, '-');
    const int printer = dash != nullptr ? int(dash - request) : int(std::strlen(request));
    const int n = std::snprintf(record_path, sizeof record_path, "%s/%.*s", dir, printer, request);
    const int m = std::snprintf(beside_path, sizeof beside_path, "%s/.%.*s.%ld", dir, printer,
                                request, long(getpid()));
    return printer > 0 && n > 0 && n < path_max && m > 0 && m < path_max;
}

// Whether the page is due: the record does not hold request (a missing
// record holds nothing).
bool banner_due(const char *request) {
    const int fd = open(record_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const ssize_t n = read(fd, recorded, sizeof recorded);
    close(fd);
    return n < 0 || std::string_view(recorded, std::size_t(n)) != request;
}

// Writes request to a new file and puts it in the record's place: over an
// existing record the two names are exchanged and the old one removed, the
// cheapest way (a rename over a file makes ext4 write the new file's data
// out at once, which vorfilter avoids the same way).
bool record(const char *request) {
    const int fd = open(beside_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const std::size_t length = std::strlen(request);
    const bool written = write(fd, request, length) == ssize_t(length);
    if (close(fd) != 0 || !written) {
        unlink(beside_path);
        return false;
    }
    if (renameat2(AT_FDCWD, beside_path, AT_FDCWD, record_path, RENAME_EXCHANGE) == 0)
        return unlink(beside_path) == 0;
    if (rename(beside_path, record_path) != 0) {
        unlink(beside_path);
        return false;
    }
    return true;
}

// The output of `banner user` at the start of the page, then blanks up to
// size (cut at size when the command says more); false when the command
// cannot run or fails.
bool make_page(const char *user, int size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    char name[] = "banner";
    char *args[] = {name, const_cast<char *>(user), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, name, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    int used = 0;
    char rest[512];
    for (ssize_t n; spawned == 0;) {
        char *into = used < size ? page + used : rest;
        const int room = used < size ? size - used : int(sizeof rest);
        n = read(fds[0], into, std::size_t(room));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (used < size)
            used += int(n);
    }
    close(fds[0]);
    int status = 0;
    if (spawned == 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    std::memset(page + used, ' ', std::size_t(size - used));
    return spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// False when the print server has already closed: it ended before the job
// did, so it cannot have read it whole.
bool not_ended_early(int fd) {
    char byte;
    const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

// Waits for the print server's close, dropping what it sends, while
// watching the cancel and the parent; true when it closed without a reset
// after its TCP had acknowledged sent bytes and this side's end.
bool await_close(int fd, int parent, unsigned long long sent) {
    pollfd look[3] = {{fd, POLLIN | POLLRDHUP, 0}, {cancel, POLLIN, 0}, {parent, POLLIN, 0}};
    char drain[512];
    for (;;) {
        if (poll(look, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if ((look[1].revents | look[2].revents) != 0)
            return false;
        if (look[0].revents == 0)
            continue;
        const ssize_t n = recv(fd, drain, sizeof drain, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN)))
            continue;
        if (n < 0)
            return false;
        break;
    }
    tcp_info info{};
    socklen_t length = sizeof info;
    int error = 0;
    socklen_t error_length = sizeof error;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked &&
           info.tcpi_bytes_acked >= sent + 2 &&
           getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
}

// The address and port of a device URI SCHEME://ADDRESS:PORT[/...].
bool from_device_uri(const char *uri, char *address, int size, int &port) {
    const std::string_view text = uri;
    const std::size_t host = text.find("://");
    const std::size_t colon = host == std::string_view::npos ? host : text.find(':', host + 3);
    if (colon == std::string_view::npos || int(colon - host - 3) >= size)
        return false;
    const std::size_t slash = text.find('/', colon);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    std::memcpy(address, uri + host + 3, colon - host - 3);
    address[colon - host - 3] = '\0';
    // Built from the pointer, not by substr: the floor links no C++ runtime.
    return parse_int(std::string_view(uri + colon + 1, end - colon - 1), 1, 65535, port);
}

} // namespace

int main(int argc, char **argv) {
    int port = 0;
    int page_size = 0;
    const char *device_uri = std::getenv("DEVICE_URI");
    const bool backend = device_uri != nullptr && (argc == 6 || argc == 7);
    char device_address[64];
    const char *address = argv[1];
    if (backend) {
        if (!from_device_uri(device_uri, device_address, sizeof device_address, port)) {
            std::fprintf(stderr, "ERROR: bench_floor: cannot read the device URI %s\n", device_uri);
            return 1;
        }
        address = device_address;
        if (argc == 7) {
            const int job = open(argv[6], O_RDONLY | O_CLOEXEC);
            if (job < 0 || dup2(job, 0) != 0) {
                std::perror("ERROR: bench_floor: the job's file");
                return 1;
            }
            close(job);
        }
        argc = 3;
    } else if ((argc != 3 && argc != 7) || !parse_int(argv[2], 1, 65535, port) ||
               (argc == 7 &&
                (!parse_int(argv[4], 1, page_max, page_size) || !name_record(argv[5], argv[6])))) {
        std::fprintf(stderr, "usage: bench_floor ADDRESS PORT [USER PAGE-BYTES DIR REQUEST]\n");
        return 2;
    }
    cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_sigterm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    if (cancel < 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        std::perror("bench_floor: the cancel");
        return 1;
    }
    // By the system call: the C library's wrapper is not declared for C++ everywhere.
    const int parent = int(syscall(SYS_pidfd_open, getppid(), 0));
    if (parent < 0) {
        std::perror("bench_floor: pidfd_open");
        return 1;
    }
    int fd = connect_to(address, port);
    if (fd < 0) {
        std::perror("bench_floor: connect");
        return 1;
    }
    unsigned long long sent = 0;
    const bool due = argc == 7 && banner_due(argv[6]);
    if (due) {
        if (!make_page(argv[3], page_size)) {
            std::fprintf(stderr, "bench_floor: banner gave no page of %d bytes\n", page_size);
            return 1;
        }
        if (!send_blocks(fd, page, page_size)) {
            std::perror("bench_floor: send");
            return 1;
        }
        sent += unsigned(page_size);
    }
    for (;;) {
        ssize_t n = read(0, input, input_size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::perror("bench_floor: read");
            return 1;
        }
        if (n == 0)
            break;
        if (!send_blocks(fd, input, int(n))) {
            std::perror("bench_floor: send");
            return 1;
        }
        sent += unsigned(n);
    }
    if (!not_ended_early(fd)) {
        std::fprintf(stderr, "bench_floor: the print server closed before the job's end\n");
        return 1;
    }
    if (shutdown(fd, SHUT_WR) != 0) {
        std::perror("bench_floor: shutdown");
        return 1;
    }
    if (!await_close(fd, parent, sent)) {
        std::fprintf(stderr, "bench_floor: the job did not arrive whole\n");
        return 1;
    }
    close(fd);
    if (due && !record(argv[6])) {
        std::perror("bench_floor: the record");
        return 1;
    }
    return 0;
}
