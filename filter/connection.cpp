#include "connection.h"

#include "fdio.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace connection {

namespace {

constexpr unsigned retry_pause_seconds = 5;
constexpr int linger_seconds = 10;
constexpr int ipv4_length = 4;
constexpr long highest_port = 65535;
constexpr int longest_port_digits = 5;
// The wait for the print server's acknowledgements looks again after 1 ms,
// then after twice as long each time, up to a tick; progress starts it over.
constexpr int first_look_ms = 1;

// Standard input is read through this buffer rather than stdio's own: fewer
// reads, and nothing allocated.
constexpr std::size_t input_buffer_size = 64 * 1024;
char input_buffer[input_buffer_size];

constexpr std::string_view socket_message = "can't get socket";
constexpr std::string_view host_message_start = "vorfilter: host ";
constexpr std::string_view host_message_end = " not found, trying again every 5 seconds\n";
constexpr const char *cannot_connect_message =
    "vorfilter: cannot connect to %s:%d: %s, trying again every 5 seconds\n";
constexpr const char *connected_message = "vorfilter: connected to %s:%d\n";
constexpr const char *stall_message =
    "vorfilter: the print server has taken no data for %d seconds (%llu bytes sent so far)\n";
constexpr std::string_view resumed_message = "vorfilter: the print server is taking data again\n";

// The print server's host name (argument 1).
const char *host_arg = nullptr;
// The print server's port, 1 to 65535 (argument 2).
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
// A send failed, or the print server broke the connection: the job did not arrive whole.
bool failed = false;

// One wait for the print server: since when it has taken nothing, and the
// stall reports made since then.
struct stall_watch {
    long long since_ms = fdio::now_ms();
    int reports = 0;
};

void write_stderr(const char *text, std::size_t length) {
    fdio::write_all(2, text, length);
}

// One line made by snprintf, in one write; a longer line is cut to the buffer.
template <typename... Values> void report_line(const char *format, Values... values) {
    std::array<char, 512> line{};
    const int n = std::snprintf(line.data(), line.size(), format, values...);
    if (n > 0) {
        write_stderr(line.data(), static_cast<std::size_t>(n) < line.size()
                                      ? static_cast<std::size_t>(n)
                                      : line.size() - 1);
    }
}

// The print server took data: says so when its stall was reported, and starts the watch over.
void progress(stall_watch &watch) {
    if (watch.reports > 0) {
        write_stderr(resumed_message.data(), resumed_message.size());
    }
    watch = stall_watch{};
}

// The print server took nothing since the last look: makes the stall reports that are due.
void no_progress(stall_watch &watch) {
    const long long now = fdio::now_ms();
    while (stall_report_due(now - watch.since_ms, watch.reports, timing)) {
        report_line(stall_message, timing.first_seconds + watch.reports * timing.repeat_seconds,
                    bytes_sent);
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

// Bytes sent that the print server's TCP has not acknowledged yet; 0 when
// the system cannot tell.
int unacknowledged() {
    int queued = 0;
    if (ioctl(print_fd, SIOCOUTQ, &queued) != 0) {
        return 0;
    }
    return queued;
}

// Reads and drops what the print server sends; notes its close, and a reset as a failure.
void drop_input(bool &peer_closed) {
    char drain[512];
    const ssize_t n = recv(print_fd, drain, sizeof drain, MSG_DONTWAIT);
    if (n == 0) {
        peer_closed = true;
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        failed = true;
    }
}

// A send only puts the bytes into the socket's queue. Waits until the
// print server's TCP has acknowledged every byte sent, for as long as it
// takes, reporting a stall as a blocked send does. A reset meanwhile is a
// failure.
void await_acknowledgement() {
    stall_watch watch;
    int pause_ms = first_look_ms;
    bool peer_closed = false;
    for (int queued = unacknowledged(); queued > 0 && !failed;) {
        // After the print server's close only an error or a hang-up is news.
        pollfd look{print_fd, static_cast<short>(peer_closed ? 0 : POLLIN), 0};
        if (poll(&look, 1, pause_ms) > 0) {
            if ((look.revents & (POLLIN | POLLERR)) != 0) {
                drop_input(peer_closed);
            }
            if ((look.revents & POLLHUP) != 0) {
                // Both directions are shut and this side shut none: a reset.
                failed = true;
            }
        }
        const int now_queued = unacknowledged();
        if (now_queued < queued) {
            progress(watch);
            pause_ms = first_look_ms;
        } else {
            no_progress(watch);
            pause_ms = pause_ms * 2 < timing.tick_ms ? pause_ms * 2 : timing.tick_ms;
        }
        queued = now_queued;
    }
}

// Everything sent is acknowledged, but the print server may still drop
// what it has not read yet: the bytes sit in its receive buffer when it
// resets the connection. Having ended this side, waits for the print
// server's own close as long as the close would linger; a reset meanwhile
// is a failure, the time-out is not (all was acknowledged). What the print
// server sends meanwhile is read and dropped.
void await_peer_close() {
    const long long deadline = fdio::now_ms() + static_cast<long long>(linger_seconds) * 1000;
    bool peer_closed = false;
    for (long long left = deadline - fdio::now_ms(); left > 0 && !peer_closed && !failed;
         left = deadline - fdio::now_ms()) {
        pollfd watch{print_fd, POLLIN, 0};
        const int ready = poll(&watch, 1, static_cast<int>(left));
        if (ready == 0 || (ready < 0 && errno != EINTR)) {
            return;
        }
        if (ready > 0) {
            drop_input(peer_closed);
        }
    }
}

} // namespace

void prepare_input() {
    std::setvbuf(stdin, input_buffer, _IOFBF, input_buffer_size);
}

bool set_server(const char *host, const char *port) {
    host_arg = host;
    // Decimal digits only: no blank, no sign, nothing after them.
    long value = 0;
    int digits = 0;
    for (const char *c = port; *c != '\0'; ++c, ++digits) {
        if (*c < '0' || *c > '9' || digits == longest_port_digits) {
            return false;
        }
        value = value * 10 + (*c - '0');
    }
    if (digits == 0 || value < 1 || value > highest_port) {
        return false;
    }
    port_num = static_cast<int>(value);
    return true;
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
    saddr.sin_port = htons(static_cast<std::uint16_t>(port_num));
    std::memcpy(&saddr.sin_addr, entry->h_addr_list[0], ipv4_length);
}

void open_printer() {
    bool reported = false;
    for (;;) {
        print_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (print_fd < 0) {
            std::perror(socket_message.data());
            std::exit(-1);
        }
        if (connect(print_fd, reinterpret_cast<const sockaddr *>(&saddr), sizeof saddr) == 0) {
            break;
        }
        const int reason = errno;
        close(print_fd);
        // The first failure only: the spooler learns that the print server
        // is not there, not every attempt.
        if (!reported) {
            report_line(cannot_connect_message, host_arg, port_num, std::strerror(reason));
            reported = true;
        }
        // An interrupted pause ends early; the next attempt follows.
        sleep(retry_pause_seconds);
    }
    if (reported) {
        report_line(connected_message, host_arg, port_num);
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
    // After a failed send nothing more goes out; a broken connection makes
    // the send fail rather than raise SIGPIPE.
    while (done < length && !failed) {
        const ssize_t n =
            send(print_fd, data + done, static_cast<std::size_t>(length - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<int>(n);
            bytes_sent += static_cast<unsigned long long>(n);
            progress(watch);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            no_progress(watch);
        } else if (n < 0 && errno != EINTR) {
            // The connection is broken: the rest of the job cannot arrive.
            failed = true;
        }
    }
}

bool send_failed() {
    return failed;
}

void close_printer() {
    if (!failed) {
        await_acknowledgement();
    }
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
