#include "connection.h"

#include "fdio.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace connection {

namespace {

constexpr unsigned retry_pause_seconds = 5;
constexpr int linger_seconds = 10;
constexpr int ipv4_length = 4;

// Standard input is read through this buffer rather than stdio's own: fewer
// reads, and nothing allocated.
constexpr std::size_t input_buffer_size = 64 * 1024;
char input_buffer[input_buffer_size];

constexpr std::string_view socket_message = "can't get socket";
constexpr std::string_view host_message_start = "vorfilter: host ";
constexpr std::string_view host_message_end = " not found, trying again every 5 seconds\n";
constexpr const char *stall_message =
    "vorfilter: the print server has taken no data for %d seconds (%llu bytes sent so far)\n";

// The print server's host name (argument 1).
const char *host_arg = nullptr;
// The print server's port as atoi reads argument 2; its low 16 bits are used.
int port_num = 0;
// The print server's address, built once by get_host_data.
sockaddr_in saddr{};
// The connection, from open_printer to close_printer.
int print_fd = -1;
// The transmit buffer: the block just read, from its first byte.
char xmit[block_size];

// When a stalled print server is reported.
stall_timing timing = {60, 600, 1000};
// Bytes the connection has taken, banner included, for the stall report.
unsigned long long bytes_sent = 0;
// A send failed: the job did not arrive whole.
bool failed = false;

// Tracks one wait of a send that makes no progress.
struct stall_watch {
    long long since_ms = -1;
    int reports = 0;
};

void write_stderr(const char *text, std::size_t length) {
    fdio::write_all(2, text, length);
}

void report_stall(int seconds) {
    std::array<char, 160> line{};
    const int n = std::snprintf(line.data(), line.size(), stall_message, seconds, bytes_sent);
    if (n > 0) {
        write_stderr(line.data(), static_cast<std::size_t>(n) < line.size()
                                      ? static_cast<std::size_t>(n)
                                      : line.size() - 1);
    }
}

// A send timed out after a tick without taking a byte.
void no_progress(stall_watch &watch) {
    const long long now = fdio::now_ms();
    if (watch.since_ms < 0) {
        watch.since_ms = now - timing.tick_ms;
    }
    while (stall_report_due(now - watch.since_ms, watch.reports, timing)) {
        report_stall(timing.first_seconds + watch.reports * timing.repeat_seconds);
        ++watch.reports;
    }
}

// One line naming the host, the whole name in one write.
void report_unknown_host() {
    std::array<iovec, 3> parts = {{
        {const_cast<char *>(host_message_start.data()), host_message_start.size()},
        {const_cast<char *>(host_arg), std::strlen(host_arg)},
        {const_cast<char *>(host_message_end.data()), host_message_end.size()},
    }};
    while (writev(2, parts.data(), static_cast<int>(parts.size())) < 0 && errno == EINTR) {
    }
}

// The host's IPv4 address, or null when the name has none.
const hostent *look_up() {
    const hostent *entry = gethostbyname(host_arg);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != ipv4_length ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        return nullptr;
    }
    return entry;
}

void set_options(int fd) {
    const linger lingering = {1, linger_seconds};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
    // A blocked send wakes once a tick so that a stall can be reported.
    timeval tick{};
    tick.tv_sec = timing.tick_ms / 1000;
    tick.tv_usec = (timing.tick_ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
}

// Every send can succeed while the print server drops what it has not read
// yet: the bytes sat in the socket buffers when it reset the connection.
// The job has arrived only when the print server, having read to the end,
// closes its side in order. Waits for that as long as the close would
// linger; what the print server sends meanwhile is read and dropped.
void await_peer_close() {
    const long long deadline = fdio::now_ms() + static_cast<long long>(linger_seconds) * 1000;
    char drain[512];
    for (long long left = deadline - fdio::now_ms(); left > 0; left = deadline - fdio::now_ms()) {
        pollfd watch{print_fd, POLLIN, 0};
        const int ready = poll(&watch, 1, static_cast<int>(left));
        if (ready == 0) {
            return;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        const ssize_t n = recv(print_fd, drain, sizeof drain, 0);
        if (n == 0) {
            return;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            failed = true;
            return;
        }
    }
}

} // namespace

void prepare_input() {
    std::setvbuf(stdin, input_buffer, _IOFBF, input_buffer_size);
}

void set_server(const char *host, const char *port) {
    host_arg = host;
    // atoi's own reading of the port: leading blanks, a sign, digits.
    port_num = static_cast<int>(std::strtol(port, nullptr, 10));
}

void set_stall_timing(const stall_timing &new_timing) {
    timing = new_timing;
}

void get_host_data() {
    const hostent *entry = look_up();
    for (bool reported = false; entry == nullptr; entry = look_up()) {
        if (!reported) {
            report_unknown_host();
            reported = true;
        }
        sleep(retry_pause_seconds);
    }
    saddr = sockaddr_in{};
    saddr.sin_family = AF_INET;
    saddr.sin_port = htons(static_cast<std::uint16_t>(port_num & 0xffff));
    std::memcpy(&saddr.sin_addr, entry->h_addr_list[0], ipv4_length);
}

void open_printer() {
    for (;;) {
        print_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (print_fd < 0) {
            std::perror(socket_message.data());
            std::exit(-1);
        }
        if (connect(print_fd, reinterpret_cast<const sockaddr *>(&saddr), sizeof saddr) == 0) {
            break;
        }
        close(print_fd);
        // An interrupted pause ends early; the next attempt follows.
        sleep(retry_pause_seconds);
    }
    set_options(print_fd);
}

void adopt(int fd) {
    print_fd = fd;
    bytes_sent = 0;
    failed = false;
}

int getbuf() {
    int count = 0;
    while (count < block_size) {
        errno = 0;
        count += static_cast<int>(
            std::fread(xmit + count, 1, static_cast<std::size_t>(block_size - count), stdin));
        if (count == block_size || !std::ferror(stdin) || errno != EINTR) {
            break;
        }
        // A read that a caught signal interrupted is taken up again.
        std::clearerr(stdin);
    }
    return count;
}

char *xmit_buf() {
    return xmit;
}

void putbuf(int count) {
    send_all(xmit, count);
}

void send_all(const char *data, int length) {
    stall_watch watch;
    int done = 0;
    while (done < length) {
        const ssize_t n = send(print_fd, data + done, static_cast<std::size_t>(length - done), 0);
        if (n > 0) {
            done += static_cast<int>(n);
            bytes_sent += static_cast<unsigned long long>(n);
            watch = stall_watch{};
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            no_progress(watch);
        } else if (n < 0 && errno != EINTR) {
            // The connection is broken: the rest of this text cannot arrive.
            failed = true;
            return;
        }
    }
}

bool send_failed() {
    return failed;
}

void close_printer() {
    if (!failed && shutdown(print_fd, SHUT_WR) == 0) {
        await_peer_close();
    }
    close(print_fd);
    print_fd = -1;
}

bool stall_report_due(long long elapsed_ms, int reports_made, const stall_timing &t) {
    const long long due_seconds = static_cast<long long>(t.first_seconds) +
                                  static_cast<long long>(reports_made) * t.repeat_seconds;
    return elapsed_ms >= due_seconds * 1000;
}

} // namespace connection
