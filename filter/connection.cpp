#include "connection.h"

#include "fdio.h"
#include "run.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace connection {

namespace {

// A host not found, or a connection refused, is tried again after this pause.
constexpr int retry_pause_seconds = 5;
constexpr int retry_pause_ms = retry_pause_seconds * 1000;
// The states of TCP_INFO's tcpi_state that the end of the job looks at, as Linux numbers them
// (include/net/tcp_states.h; linux/tcp.h, which TCP_INFO needs, does not name them).
constexpr int tcp_close_wait = 8; // the print server has ended its side, this side has not
constexpr int tcp_last_ack = 9;   // the print server ended its side first, and this side's end
                                  // is not acknowledged yet
constexpr int tcp_closing = 11;   // both have, and this side's end is not acknowledged
constexpr int linger_seconds = 10;
constexpr int ipv4_length = 4;
constexpr long highest_port = 65535;
constexpr int longest_port_digits = 5;

// A fixed text with a number in it, made at compile time: before, the number, after.
struct numbered_text {
    char bytes[64] = {};
    std::size_t size = 0;
    constexpr numbered_text(std::string_view before, int number, std::string_view after) {
        for (const char ch : before) {
            bytes[size++] = ch;
        }
        char digits[12] = {};
        int count = 0;
        for (int rest = number; count == 0 || rest > 0; rest /= 10) {
            digits[count++] = static_cast<char>('0' + rest % 10);
        }
        while (count > 0) {
            bytes[size++] = digits[--count];
        }
        for (const char ch : after) {
            bytes[size++] = ch;
        }
    }
    constexpr std::string_view text() const { return {bytes, size}; }
};

constexpr std::string_view socket_message = "can't get socket: ";
constexpr std::string_view host_message_start = "host ";
constexpr numbered_text host_message_end(" not found, trying again every ", retry_pause_seconds,
                                         " seconds");
constexpr std::string_view cannot_connect_start = "cannot connect to ";
constexpr numbered_text cannot_connect_end(", trying again every ", retry_pause_seconds,
                                           " seconds");
constexpr std::string_view connected_start = "connected to ";
constexpr std::string_view stall_start = "the print server has taken no data for ";
constexpr std::string_view stall_end = " bytes taken so far)";
constexpr std::string_view resumed_message = "the print server is taking data again";
constexpr std::string_view awaiting_close_start =
    "the print server has taken the whole job and not closed the connection for ";
constexpr std::string_view awaiting_close_end = " seconds";
constexpr std::string_view all_taken_message =
    "the print server has taken the whole job and its end";

// One wait for the print server: since when it has taken nothing, and the stall reports made
// since then. The clock is read only when a wait begins.
struct stall_watch {
    bool running;
    long long since_ms;
    int reports;
};

// The connection's TCP_INFO; false when the system cannot give it, or gives less than its
// first needed bytes (an older kernel's shorter record).
bool read_tcp_info(const state &c, tcp_info &info, std::size_t needed) {
    socklen_t length = sizeof info;
    return getsockopt(c.print_fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && length >= needed;
}

// What the print server's TCP has acknowledged, in the units the system counts: the
// connection's start (its SYN) and end (its FIN) take one each beside the bytes, so that
// tcpi_bytes_acked is 1 once connected, 1 + N once N bytes are and 2 + N once the end is too; a
// reset leaves it where it was. (SIOCOUTQ is no proof: after a reset it still counts the end.)
// 0 when the system cannot tell: nothing is then taken for acknowledged.
unsigned long long acknowledged(const state &c) {
    tcp_info info{};
    return read_tcp_info(c, info,
                         offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
               ? info.tcpi_bytes_acked
               : 0;
}

// Units sent that the print server's TCP has not acknowledged yet: the bytes, and the end once
// this side is shut down.
unsigned long long unacknowledged(const state &c) {
    const unsigned long long all = 1 + c.bytes_sent + (c.shut_down ? 1 : 0);
    const unsigned long long done = acknowledged(c);
    return done < all ? all - done : 0;
}

// The bytes of the job that the print server's TCP has acknowledged.
unsigned long long bytes_taken(const state &c) {
    const unsigned long long done = acknowledged(c);
    const unsigned long long bytes = done > 0 ? done - 1 : 0;
    return bytes < c.bytes_sent ? bytes : c.bytes_sent;
}

// The print server took data: says so when its stall was reported, and stops the watch.
void progress(const run::job &job, stall_watch &watch) {
    if (watch.reports > 0) {
        events::say(job.events, events::kind::flowing, resumed_message, "", "%s", "");
    }
    watch.running = false;
    watch.reports = 0;
}

// The print server took nothing in a wait that began at began_ms: starts the watch then, or
// makes the stall reports that are due. Each counts what the print server's TCP has
// acknowledged.
void no_progress(const run::job &job, stall_watch &watch, long long began_ms) {
    const state &c = job.connection;
    if (!watch.running) {
        watch = {true, began_ms, 0};
    }
    const long long now = fdio::now_ms();
    while (stall_report_due(now - watch.since_ms, watch.reports, c.timing)) {
        events::say(job.events, events::kind::stalled, stall_start, stall_end, "%d seconds (%llu",
                    c.timing.first_seconds + watch.reports * c.timing.repeat_seconds,
                    bytes_taken(c));
        ++watch.reports;
    }
}

// Whether text is written as the name service takes a dotted address without asking the name
// service: digits and dots, a digit first and no dot last.
bool looks_dotted(const char *text) {
    if (*text < '0' || *text > '9') {
        return false;
    }
    const char *c = text;
    for (; *c != '\0'; ++c) {
        if ((*c < '0' || *c > '9') && *c != '.') {
            return false;
        }
    }
    return c[-1] != '.';
}

// The host's IPv4 address into address; false when the name has none. A dotted address is
// converted as the name service would convert it, without reading its settings.
bool look_up(const state &c, in_addr &address) {
    if (looks_dotted(c.host_arg)) {
        return inet_aton(c.host_arg, &address) != 0;
    }
    hostent result{};
    hostent *entry = nullptr;
    char scratch[16 * 1024];
    int error = 0;
    if (gethostbyname_r(c.host_arg, &result, scratch, sizeof scratch, &entry, &error) != 0 ||
        entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != ipv4_length ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        return false;
    }
    std::memcpy(&address, entry->h_addr_list[0], ipv4_length);
    return true;
}

// One connection attempt on print_fd, which does not block: 0 once connected, -1 when the run
// was stopped meanwhile, or the reason it failed. The attempt is waited for through the hook, so
// that a stop need not wait out the system's connection time-out.
int attempt(run::job &job) {
    const state &c = job.connection;
    if (connect(c.print_fd, reinterpret_cast<const sockaddr *>(&c.saddr), sizeof c.saddr) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return errno;
    }
    pollfd out{c.print_fd, POLLOUT, 0};
    while (out.revents == 0) {
        if (!waits::wait(job.waits, &out, 1, -1)) {
            return -1;
        }
    }
    // Writable without an error: connected. Otherwise the socket tells why not.
    if ((out.revents & (POLLERR | POLLHUP)) == 0) {
        return 0;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(c.print_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

// The state of the connection as the system's TCP has it; 0 when the system cannot tell.
int tcp_state(const state &c) {
    tcp_info info{};
    return read_tcp_info(c, info, offsetof(tcp_info, tcpi_state) + sizeof info.tcpi_state)
               ? info.tcpi_state
               : 0;
}

// Reads and drops what the print server has sent so far; notes its end, and a reset (or any
// other error) as a failure.
void drop_input(state &c, bool &peer_closed) {
    char drain[512];
    for (;;) {
        const ssize_t n = recv(c.print_fd, drain, sizeof drain, MSG_DONTWAIT);
        if (n > 0) {
            continue;
        }
        if (n == 0) {
            peer_closed = true;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            c.failed = true;
        }
        return;
    }
}

// A reset that the socket holds: recv tells only the print server's end, the socket's error a
// reset that came after it.
void check_reset(state &c) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(c.print_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        c.failed = true;
    }
}

// Before this side is shut down: an end of the print server's that is there already came
// before the job's end, so the print server cannot have read the job whole; the job is lost.
// The end shows as a read of 0 bytes once what the print server sent is read, or as the state
// CLOSE_WAIT.
void check_early_end(state &c) {
    bool peer_closed = false;
    drop_input(c, peer_closed);
    if (peer_closed || tcp_state(c) == tcp_close_wait) {
        c.failed = true;
    }
}

// Says that the print server, which has acknowledged the whole job and this side's end, has not
// closed its side for a while: at the times of the stall reports, counted from when everything
// was acknowledged.
void awaiting_close(const run::job &job, stall_watch &watch, long long since_ms) {
    const state &c = job.connection;
    if (!watch.running) {
        watch = {true, since_ms, 0};
    }
    const long long now = fdio::now_ms();
    while (stall_report_due(now - watch.since_ms, watch.reports, c.timing)) {
        events::say(job.events, events::kind::awaiting_close, awaiting_close_start,
                    awaiting_close_end, "%d",
                    c.timing.first_seconds + watch.reports * c.timing.repeat_seconds);
        ++watch.reports;
    }
}

// With this side shut down, waits for the print server's close, which it sends once it has read
// the job: the job is delivered when the close comes after every byte and this side's end were
// acknowledged, with no reset; an earlier end, a reset or an error loses it (vorfilter(8) says
// why a send alone proves nothing). The wait takes as long as it takes, reporting a stall as a
// send does and a print server that took everything and does not close at the same times; with
// bounded_wait, such a print server gets linger_seconds and then counts as having taken the job.
// What the print server sends is dropped. A stop ends the wait at once, noted as late when
// everything had been acknowledged. True when the job was delivered.
bool await_delivery(run::job &job) {
    state &c = job.connection;
    stall_watch stall{};
    stall_watch closing{};
    bool peer_closed = false;
    unsigned long long queued = unacknowledged(c);
    long long all_taken_ms = -1;
    while (!c.failed) {
        const long long began = fdio::now_ms();
        int wait_ms = c.timing.tick_ms;
        if (c.bounded_wait && all_taken_ms >= 0) {
            const long long left = all_taken_ms + linger_seconds * 1000LL - began;
            if (left <= 0) {
                return true;
            }
            wait_ms = left < wait_ms ? static_cast<int>(left) : wait_ms;
        }
        pollfd look{c.print_fd, POLLIN | POLLRDHUP, 0};
        if (!waits::wait(job.waits, &look, 1, wait_ms)) {
            c.taken_when_stopped = unacknowledged(c) == 0;
            return false;
        }
        const bool timed_out = look.revents == 0;
        if (!timed_out) {
            // The state at once, before an acknowledgement that may follow the print server's
            // end moves it on: its end came while this side's was unacknowledged, or before it.
            const int state = tcp_state(c);
            if (state == tcp_closing || state == tcp_last_ack) {
                c.failed = true;
                return false;
            }
            drop_input(c, peer_closed);
        }
        check_reset(c);
        if (c.failed) {
            return false;
        }
        const unsigned long long now_queued = unacknowledged(c);
        if (now_queued == 0 && all_taken_ms < 0) {
            // Said once, also when the print server's close came with the last acknowledgement.
            progress(job, stall);
            all_taken_ms = fdio::now_ms();
            events::say(job.events, events::kind::all_taken, all_taken_message, "", "%s", "");
        }
        if (peer_closed) {
            c.failed = now_queued != 0;
            if (!c.failed) {
                progress(job, stall);
            }
            return !c.failed;
        }
        if (now_queued == 0) {
            progress(job, stall);
            awaiting_close(job, closing, all_taken_ms);
        } else if (now_queued < queued) {
            progress(job, stall);
        } else if (timed_out) {
            no_progress(job, stall, began);
        }
        queued = now_queued;
    }
    return false;
}

} // namespace

void start_over(state &c, int fd, const run::variant &config) {
    if (c.print_fd >= 0) {
        abandon_printer(c);
    }
    c.host_arg = nullptr;
    c.port_num = 0;
    c.saddr = sockaddr_in{};
    c.timing = config.stall;
    c.bytes_sent = 0;
    c.shut_down = false;
    c.failed = false;
    c.bounded_wait = config.bounded_close_wait;
    c.taken_when_stopped = false;
    c.host_reported = false;
    c.input_error = 0;
    c.pause_before_shutdown_ms = config.pause_before_shutdown_ms;
    c.input_fd = fd;
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    c.input_is_file = known && S_ISREG(st.st_mode);
    c.input_waits = !known || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    c.input_ended = false;
}

bool set_server(state &c, const char *host, const char *port) {
    c.host_arg = host;
    // Decimal digits only: no blank, no sign, nothing after them.
    long value = 0;
    int digits = 0;
    for (const char *d = port; *d != '\0'; ++d, ++digits) {
        if (*d < '0' || *d > '9' || digits == longest_port_digits) {
            return false;
        }
        value = value * 10 + (*d - '0');
    }
    if (digits == 0 || value < 1 || value > highest_port) {
        return false;
    }
    c.port_num = static_cast<int>(value);
    return true;
}

bool get_host_data(run::job &job) {
    state &c = job.connection;
    in_addr address{};
    while (!look_up(c, address)) {
        if (!c.host_reported) {
            events::say(job.events, events::kind::host_not_found, host_message_start,
                        host_message_end.text(), "%s", c.host_arg);
            c.host_reported = true;
        }
        if (!waits::pause(job.waits, retry_pause_ms)) {
            return false;
        }
    }
    c.saddr = sockaddr_in{};
    c.saddr.sin_family = AF_INET;
    c.saddr.sin_port = htons(static_cast<std::uint16_t>(c.port_num));
    c.saddr.sin_addr = address;
    return true;
}

opened open_printer(run::job &job, int &error) {
    state &c = job.connection;
    bool reported = false;
    for (;;) {
        c.print_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (c.print_fd < 0) {
            error = errno;
            events::say(job.events, events::kind::no_socket, socket_message, "", "%s",
                        std::strerror(error));
            return opened::no_socket;
        }
        // Until the job is delivered, the connection ends by a reset, however it ends (a cancel,
        // a failure, the process killed): the print server then drops what it has of the job,
        // and never takes an end that passes for the job's.
        const linger at_once = {1, 0};
        setsockopt(c.print_fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
        const int reason = attempt(job);
        if (reason == 0) {
            break;
        }
        close(c.print_fd);
        c.print_fd = -1;
        if (reason < 0) {
            return opened::stopped;
        }
        // The first failure only: the spooler learns that the print server
        // is not there, not every attempt.
        if (!reported) {
            events::say(job.events, events::kind::cannot_connect, cannot_connect_start,
                        cannot_connect_end.text(), "%s:%d: %s", c.host_arg, c.port_num,
                        std::strerror(reason));
            reported = true;
        }
        if (!waits::pause(job.waits, retry_pause_ms)) {
            return opened::stopped;
        }
    }
    if (reported || c.host_reported) {
        events::say(job.events, events::kind::connected, connected_start, "", "%s:%d", c.host_arg,
                    c.port_num);
    }
    return opened::connected;
}

int read_input(run::job &job, char *into, int room) {
    state &c = job.connection;
    if (c.input_ended) {
        return 0;
    }
    for (;;) {
        if (c.input_waits) {
            pollfd in{c.input_fd, POLLIN, 0};
            if (!waits::wait(job.waits, &in, 1, -1)) {
                return -1;
            }
            if (in.revents == 0) {
                continue;
            }
        }
        const ssize_t n = read(c.input_fd, into, static_cast<std::size_t>(room));
        if (n >= 0) {
            c.input_ended = c.input_is_file && n < room;
            return static_cast<int>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // An input that does not block: its next bytes are waited for.
            c.input_waits = true;
        } else if (errno != EINTR) {
            c.input_error = errno;
            return -1;
        }
    }
}

void send_unless_failed(run::job &job, const char *data, int length) {
    state &c = job.connection;
    stall_watch watch{};
    int done = 0;
    // After a failed send nothing more goes out; a broken connection makes
    // the send fail rather than raise SIGPIPE.
    while (done < length && !c.failed && !waits::stopped(job.waits)) {
        const ssize_t n = send(c.print_fd, data + done, static_cast<std::size_t>(length - done),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<int>(n);
            c.bytes_sent += static_cast<unsigned long long>(n);
            progress(job, watch);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The print server takes nothing for now: its room is waited for, a tick at a time.
            const long long began = fdio::now_ms();
            pollfd out{c.print_fd, POLLOUT, 0};
            if (waits::wait(job.waits, &out, 1, c.timing.tick_ms) && out.revents == 0) {
                no_progress(job, watch, began);
            }
        } else if (n < 0 && errno != EINTR) {
            // The connection is broken: the rest of the job cannot arrive.
            c.failed = true;
        }
    }
}

void close_printer(run::job &job) {
    state &c = job.connection;
    if (!c.failed && c.pause_before_shutdown_ms > 0) {
        waits::pause(job.waits, c.pause_before_shutdown_ms);
    }
    if (!c.failed && !waits::stopped(job.waits)) {
        check_early_end(c);
    }
    // A print server that is gone by now makes shutdown fail (ENOTCONN):
    // the job is lost, as for a reset during the wait.
    if (!c.failed && !waits::stopped(job.waits)) {
        c.shut_down = shutdown(c.print_fd, SHUT_WR) == 0;
        c.failed = !c.shut_down;
    }
    const bool delivered = !c.failed && !waits::stopped(job.waits) && await_delivery(job);
    if (!delivered) {
        c.failed = c.failed || !waits::stopped(job.waits);
        abandon_printer(c);
        return;
    }
    // Delivered: the print server has closed (the connection has ended, and no reset reaches it
    // any more), or, with the bounded wait, took everything and may still be reading what its
    // TCP took, which a reset would drop: the close then lingers.
    const linger lingering = {1, linger_seconds};
    setsockopt(c.print_fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
    if (close(c.print_fd) != 0 && errno != EINTR) {
        c.failed = true;
    }
    c.print_fd = -1;
}

void abandon_printer(state &c) {
    const linger at_once = {1, 0};
    setsockopt(c.print_fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    close(c.print_fd);
    c.print_fd = -1;
}

bool stall_report_due(long long elapsed_ms, int reports_made, const stall_timing &t) {
    const long long due_seconds = static_cast<long long>(t.first_seconds) +
                                  static_cast<long long>(reports_made) * t.repeat_seconds;
    return elapsed_ms >= due_seconds * 1000;
}

} // namespace connection
