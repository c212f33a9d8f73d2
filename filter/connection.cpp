#include "connection.h"

#include "events.h"
#include "fdio.h"
#include "waits.h"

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

constexpr int retry_pause_ms = 5000;
constexpr int linger_seconds = 10;
// What the print server sends while the filter waits for its close is read reply_size bytes at a
// time, and after a whole reply_size the next read waits reply_pause_ms: a print server that
// floods costs the filter little, and status data is still drained (6.4 MB a second).
constexpr int reply_size = 64 * 1024;
constexpr int reply_pause_ms = 10;
constexpr int ipv4_length = 4;
constexpr long highest_port = 65535;
constexpr int longest_port_digits = 5;

constexpr std::string_view socket_message = "can't get socket: ";
constexpr std::string_view host_message_start = "host ";
constexpr std::string_view host_message_end = " not found, trying again every 5 seconds";
constexpr std::string_view cannot_connect_start = "cannot connect to ";
constexpr std::string_view cannot_connect_end = ", trying again every 5 seconds";
constexpr std::string_view connected_start = "connected to ";
constexpr std::string_view stall_start = "the print server has taken no data for ";
constexpr std::string_view stall_end = " bytes taken so far)";
constexpr std::string_view resumed_message = "the print server is taking data again";
constexpr std::string_view awaiting_close_start =
    "the print server has taken the whole job and not closed the connection for ";
constexpr std::string_view awaiting_close_end = " seconds";
constexpr std::string_view all_taken_message =
    "the print server has taken the whole job and its end";
// Why the job was lost: the head, which spoolers match, then the cause. The exception, a reset
// once every byte and the job's end were acknowledged, goes without the head: the print server
// took the whole job, and may have dropped it unread.
constexpr std::string_view lost_head = "the job did not reach the print server completely";
constexpr std::string_view reset_cause = ": it reset the connection after taking ";
constexpr std::string_view ended_early_cause =
    ": it ended the connection before the job's end, after taking ";
constexpr std::string_view end_unacknowledged_cause =
    ": it ended the connection without acknowledging the job's end";
constexpr std::string_view broken_cause = ": the connection failed after the print server took ";
constexpr std::string_view reset_after_whole_message =
    "the print server reset the connection after taking the whole job: it may not have printed it";

// The print server's host name (argument 1).
const char *host_arg = nullptr;
// The print server's port, 1 to 65535 (argument 2).
int port_num = 0;
// The print server's address, built once by get_host_data.
sockaddr_in saddr{};
// The connection, from open_printer to close_printer.
int print_fd = -1;
// The job's input, whether a read of it may block (anything but a regular file or a block
// device), so that it is waited for first, and whether it is a regular file, whose end a read
// that takes less than it asks for reaches (no read of 0 bytes is needed to tell).
int input_fd = 0;
bool input_waits = true;
bool input_is_file = false;
bool input_ended = false;
// The input buffer: read(2) fills it straight from the input.
char input[input_size];

// When a stalled print server is reported.
stall_timing timing = {60, 600, 1000};
// Bytes handed to the connection, banner included.
unsigned long long bytes_sent = 0;
// A send failed, or the print server broke the connection: the job did not arrive whole.
bool failed = false;
// Why, as the first look that found it judged, with the socket's error and the bytes taken and
// sent at that moment.
verdict loss = verdict::waiting;
int loss_error = 0;
unsigned long long loss_taken = 0;
unsigned long long loss_sent = 0;
// What the print server sends during the wait for its close, read and dropped.
char reply[reply_size];
// The print server's close is waited for linger_seconds at most once everything is acknowledged
// (set_bounded_wait); otherwise for as long as it takes.
bool bounded_wait = false;
// A stop came while the wait for the close had everything acknowledged.
bool taken_when_stopped = false;
// The host was reported not found: its connection, when it comes, is reported too.
bool host_reported = false;
// The reason of a read of the input that failed other than for a signal or for input not there
// yet; 0 while reads succeed.
int input_error = 0;
// The test build only: a pause before this side of the connection is shut down, for a reset to
// fall into.
int pause_before_shutdown_ms = 0;

// One wait for the print server: since when it has taken nothing, and the stall reports made
// since then. The clock is read only when a wait begins.
struct stall_watch {
    bool running;
    long long since_ms;
    int reports;
};

// The connection's TCP_INFO; false when the system cannot give it, or gives less than its
// first needed bytes (an older kernel's shorter record).
bool read_tcp_info(tcp_info &info, std::size_t needed) {
    socklen_t length = sizeof info;
    return getsockopt(print_fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && length >= needed;
}

// What the print server's TCP has acknowledged, in the units the system counts: the
// connection's start (its SYN) and end (its FIN) take one each beside the bytes. On Linux
// tcpi_bytes_acked is 1 once connected, 1 + N once N bytes are acknowledged and 2 + N once
// the end is too (tried on this kernel, 6.18), and a reset leaves it where it was. The count
// of unacknowledged bytes (SIOCOUTQ) is no proof: after a reset it still holds the end's one
// unit, which the wait read as nothing left. 0 when the system cannot tell: nothing is then
// taken for acknowledged.
unsigned long long acknowledged() {
    tcp_info info{};
    return read_tcp_info(info, offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
               ? info.tcpi_bytes_acked
               : 0;
}

// Units of the job that the print server's TCP has not acknowledged yet: the bytes and the job's
// end, this side's FIN, which counts before it is sent too (nothing is taken whole without it).
unsigned long long unacknowledged() {
    const unsigned long long all = 1 + bytes_sent + 1;
    const unsigned long long done = acknowledged();
    return done < all ? all - done : 0;
}

// The bytes of the job that the print server's TCP has acknowledged.
unsigned long long bytes_taken() {
    const unsigned long long done = acknowledged();
    const unsigned long long bytes = done > 0 ? done - 1 : 0;
    return bytes < bytes_sent ? bytes : bytes_sent;
}

// The job is lost, as why says: the first cause found is kept, with what had been taken by then.
void lose(verdict why, int error) {
    if (!failed) {
        loss = why;
        loss_error = error;
        loss_taken = bytes_taken();
        loss_sent = bytes_sent;
    }
    failed = true;
}

// The print server took data: says so when its stall was reported, and stops the watch.
void progress(stall_watch &watch) {
    if (watch.reports > 0) {
        events::say(events::kind::flowing, resumed_message, "", "%s", "");
    }
    watch.running = false;
    watch.reports = 0;
}

// The print server took nothing in a wait that began at began_ms: starts the watch then, or
// makes the stall reports that are due. Each counts what the print server's TCP has
// acknowledged.
void no_progress(stall_watch &watch, long long began_ms) {
    if (!watch.running) {
        watch = {true, began_ms, 0};
    }
    const long long now = fdio::now_ms();
    while (stall_report_due(now - watch.since_ms, watch.reports, timing)) {
        events::say(events::kind::stalled, stall_start, stall_end, "%d seconds (%llu",
                    timing.first_seconds + watch.reports * timing.repeat_seconds, bytes_taken());
        ++watch.reports;
    }
}

// Whether text is written as gethostbyname takes a dotted address without asking the name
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
bool look_up(in_addr &address) {
    if (looks_dotted(host_arg)) {
        return inet_aton(host_arg, &address) != 0;
    }
    const hostent *entry = gethostbyname(host_arg);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != ipv4_length ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        return false;
    }
    std::memcpy(&address, entry->h_addr_list[0], ipv4_length);
    return true;
}

// One connection attempt on print_fd, which does not block: 0 once connected, -1 when the run
// was stopped meanwhile, or the reason it failed. The attempt is waited for through the hook, so
// that a stop need not wait out the system's connection time-out.
int attempt() {
    if (connect(print_fd, reinterpret_cast<const sockaddr *>(&saddr), sizeof saddr) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return errno;
    }
    pollfd out{print_fd, POLLOUT, 0};
    while (out.revents == 0) {
        if (!waits::wait(&out, 1, -1)) {
            return -1;
        }
    }
    // Writable without an error: connected. Otherwise the socket tells why not.
    if ((out.revents & (POLLERR | POLLHUP)) == 0) {
        return 0;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(print_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

// The state of the connection as the system's TCP has it; 0 when the system cannot tell.
int tcp_state() {
    tcp_info info{};
    return read_tcp_info(info, offsetof(tcp_info, tcpi_state) + sizeof info.tcpi_state)
               ? info.tcpi_state
               : 0;
}

// Reads and drops at most one reply_size of what the print server has sent, into seen: its end
// (a read of 0 bytes, once what it sent is read) or the error a read found. True when it read a
// whole reply_size, so that more may be waiting.
bool drop_input(end_seen &seen) {
    const ssize_t n = recv(print_fd, reply, sizeof reply, MSG_DONTWAIT);
    if (n == 0) {
        seen.peer_closed = true;
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        seen.error = errno;
    }
    return n == static_cast<ssize_t>(sizeof reply);
}

// The socket's error, which a reset that came after the print server's end leaves there (recv
// tells only the end); the system's reason when it cannot be read.
int socket_error() {
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(print_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
}

// Before this side is shut down: an end of the print server's that is there already came
// before the job's end, so the print server cannot have read the job whole; the job is lost, and
// so it is after a reset. The end shows as a read of 0 bytes once what the print server sent is
// read, or as the state CLOSE_WAIT.
void check_early_end() {
    end_seen seen{tcp_state(), 0, false, 0};
    drop_input(seen);
    if (seen.error == 0) {
        seen.error = socket_error();
    }
    seen.unacknowledged = unacknowledged();
    const verdict now = judge_end(seen);
    if (now != verdict::waiting) {
        lose(now, seen.error);
    }
}

// Says that the print server, which has acknowledged the whole job and this side's end, has not
// closed its side for a while: at the times of the stall reports, counted from when everything
// was acknowledged.
void awaiting_close(stall_watch &watch, long long since_ms) {
    if (!watch.running) {
        watch = {true, since_ms, 0};
    }
    const long long now = fdio::now_ms();
    while (stall_report_due(now - watch.since_ms, watch.reports, timing)) {
        events::say(events::kind::awaiting_close, awaiting_close_start, awaiting_close_end, "%d",
                    timing.first_seconds + watch.reports * timing.repeat_seconds);
        ++watch.reports;
    }
}

// A send only puts the bytes into the socket's queue, and the print server may still drop what
// it has not read: the bytes sit in its receive buffer when it resets the connection or drops
// it unread. With this side shut down, waits for the print server's close, which a print server
// sends once it has read the job, and so once its TCP has taken this side's end: its close
// always acknowledges that end. Each look is judged by judge_end, the state read at once when the
// wait wakes, before an acknowledgement that may follow the print server's end moves it on. (A
// print server that ends its side only once its TCP has taken this side's end, and never reads,
// cannot be told from one that read everything.) The wait goes on for as long as it takes: a
// stall is reported as during a send, and a print server that took everything and does not close
// is told of at the same times. With bounded_wait, a print server that took everything gets
// linger_seconds to close, and then counts as having taken the job. What the print server sends
// meanwhile is read and dropped, reply_size at a time; after a whole one the wait pauses
// reply_pause_ms, in a poll for the print server's end alone, which its end and a reset end at
// once. A stop ends the wait at once, and is noted as late when every byte and the job's end had
// been acknowledged. True when the job was delivered.
bool await_delivery() {
    stall_watch stall{};
    stall_watch closing{};
    bool peer_closed = false;
    bool more_waiting = false;
    unsigned long long queued = unacknowledged();
    long long all_taken_ms = -1;
    while (!failed) {
        const long long began = fdio::now_ms();
        const bool pausing = more_waiting;
        int wait_ms = pausing ? reply_pause_ms : timing.tick_ms;
        if (bounded_wait && all_taken_ms >= 0) {
            const long long left = all_taken_ms + linger_seconds * 1000LL - began;
            if (left <= 0) {
                return true;
            }
            wait_ms = left < wait_ms ? static_cast<int>(left) : wait_ms;
        }
        pollfd look{print_fd, static_cast<short>(pausing ? POLLRDHUP : POLLIN | POLLRDHUP), 0};
        if (!waits::wait(&look, 1, wait_ms)) {
            taken_when_stopped = unacknowledged() == 0;
            return false;
        }
        const bool timed_out = look.revents == 0;
        end_seen seen{tcp_state(), 0, false, 0};
        more_waiting = false;
        if (!timed_out || pausing) {
            more_waiting = drop_input(seen);
            peer_closed = peer_closed || seen.peer_closed;
        }
        seen.peer_closed = peer_closed;
        if (seen.error == 0) {
            seen.error = socket_error();
        }
        seen.unacknowledged = unacknowledged();
        const verdict now = judge_end(seen);
        if (now != verdict::delivered && now != verdict::waiting) {
            lose(now, seen.error);
            return false;
        }
        if (seen.unacknowledged == 0 && all_taken_ms < 0) {
            // Said once, also when the print server's close came with the last acknowledgement.
            progress(stall);
            all_taken_ms = fdio::now_ms();
            events::say(events::kind::all_taken, all_taken_message, "", "%s", "");
        }
        if (now == verdict::delivered) {
            progress(stall);
            return true;
        }
        if (seen.unacknowledged == 0) {
            progress(stall);
            awaiting_close(closing, all_taken_ms);
        } else if (seen.unacknowledged < queued) {
            progress(stall);
        } else if (timed_out) {
            no_progress(stall, began);
        }
        queued = seen.unacknowledged;
    }
    return false;
}

} // namespace

void start_over(int fd) {
    if (print_fd >= 0) {
        abandon_printer();
    }
    host_arg = nullptr;
    port_num = 0;
    saddr = sockaddr_in{};
    timing = {60, 600, 1000};
    bytes_sent = 0;
    failed = false;
    loss = verdict::waiting;
    loss_error = 0;
    bounded_wait = false;
    taken_when_stopped = false;
    host_reported = false;
    input_error = 0;
    pause_before_shutdown_ms = 0;
    input_fd = fd;
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    input_is_file = known && S_ISREG(st.st_mode);
    input_waits = !known || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    input_ended = false;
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

bool get_host_data() {
    in_addr address{};
    while (!look_up(address)) {
        if (!host_reported) {
            events::say(events::kind::host_not_found, host_message_start, host_message_end, "%s",
                        host_arg);
            host_reported = true;
        }
        if (!waits::pause(retry_pause_ms)) {
            return false;
        }
    }
    saddr = sockaddr_in{};
    saddr.sin_family = AF_INET;
    saddr.sin_port = htons(static_cast<std::uint16_t>(port_num));
    saddr.sin_addr = address;
    return true;
}

opened open_printer(int &error) {
    bool reported = false;
    for (;;) {
        print_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (print_fd < 0) {
            error = errno;
            events::say(events::kind::no_socket, socket_message, "", "%s", std::strerror(error));
            return opened::no_socket;
        }
        // Until the job is delivered, the connection ends by a reset, however it ends (a cancel,
        // a failure, the process killed): the print server then drops what it has of the job,
        // and never takes an end that passes for the job's.
        const linger at_once = {1, 0};
        setsockopt(print_fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
        const int reason = attempt();
        if (reason == 0) {
            break;
        }
        close(print_fd);
        print_fd = -1;
        if (reason < 0) {
            return opened::stopped;
        }
        // The first failure only: the spooler learns that the print server
        // is not there, not every attempt.
        if (!reported) {
            events::say(events::kind::cannot_connect, cannot_connect_start, cannot_connect_end,
                        "%s:%d: %s", host_arg, port_num, std::strerror(reason));
            reported = true;
        }
        if (!waits::pause(retry_pause_ms)) {
            return opened::stopped;
        }
    }
    if (reported || host_reported) {
        events::say(events::kind::connected, connected_start, "", "%s:%d", host_arg, port_num);
    }
    return opened::connected;
}

void adopt(int fd) {
    print_fd = fd;
    bytes_sent = 0;
    failed = false;
    loss = verdict::waiting;
    loss_error = 0;
}

void set_pause_before_shutdown(int ms) {
    pause_before_shutdown_ms = ms;
}

int read_input(char *into, int room) {
    if (input_ended) {
        return 0;
    }
    for (;;) {
        if (input_waits) {
            pollfd in{input_fd, POLLIN, 0};
            if (!waits::wait(&in, 1, -1)) {
                return -1;
            }
            if (in.revents == 0) {
                continue;
            }
        }
        const ssize_t n = read(input_fd, into, static_cast<std::size_t>(room));
        if (n >= 0) {
            input_ended = input_is_file && n < room;
            return static_cast<int>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // An input that does not block: its next bytes are waited for.
            input_waits = true;
        } else if (errno != EINTR) {
            input_error = errno;
            return -1;
        }
    }
}

int read_error() {
    return input_error;
}

char *input_buf() {
    return input;
}

void send_unless_failed(const char *data, int length) {
    stall_watch watch{};
    int done = 0;
    // After a failed send nothing more goes out; a broken connection makes
    // the send fail rather than raise SIGPIPE.
    while (done < length && !failed && !waits::stopped()) {
        const ssize_t n = send(print_fd, data + done, static_cast<std::size_t>(length - done),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<int>(n);
            bytes_sent += static_cast<unsigned long long>(n);
            progress(watch);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The print server takes nothing for now: its room is waited for, a tick at a time.
            const long long began = fdio::now_ms();
            pollfd out{print_fd, POLLOUT, 0};
            if (waits::wait(&out, 1, timing.tick_ms) && out.revents == 0) {
                no_progress(watch, began);
            }
        } else if (n < 0 && errno != EINTR) {
            // The connection is broken: the rest of the job cannot arrive.
            const int error = errno;
            lose(judge_end({tcp_state(), unacknowledged(), false, error}), error);
        }
    }
}

bool send_failed() {
    return failed;
}

void close_printer() {
    if (!failed && pause_before_shutdown_ms > 0) {
        waits::pause(pause_before_shutdown_ms);
    }
    if (!failed && !waits::stopped()) {
        check_early_end();
    }
    // A print server that is gone by now makes shutdown fail (ENOTCONN):
    // the job is lost, as for a reset during the wait, which the socket's error tells.
    if (!failed && !waits::stopped() && shutdown(print_fd, SHUT_WR) != 0) {
        const int shutdown_error = errno;
        const int pending = socket_error();
        const int error = pending != 0 ? pending : shutdown_error;
        lose(judge_end({tcp_state(), unacknowledged(), false, error}), error);
    }
    const bool delivered = !failed && !waits::stopped() && await_delivery();
    if (!delivered) {
        failed = failed || !waits::stopped();
        abandon_printer();
        return;
    }
    // Delivered: the print server has closed (the connection has ended, and no reset reaches it
    // any more), or, with the bounded wait, took everything and may still be reading what its
    // TCP took, which a reset would drop: the close then lingers.
    const linger lingering = {1, linger_seconds};
    setsockopt(print_fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
    if (close(print_fd) != 0 && errno != EINTR) {
        lose(verdict::broken, errno);
    }
    print_fd = -1;
}

verdict judge_end(const end_seen &seen) {
    if (seen.error == ECONNRESET && seen.unacknowledged == 0) {
        return verdict::reset_after_whole;
    }
    if (seen.error == ECONNRESET) {
        return verdict::reset;
    }
    // A reset that came once the print server had ended its side.
    if (seen.error == EPIPE) {
        return verdict::ended_early;
    }
    if (seen.error != 0) {
        return verdict::broken;
    }
    // Its end came while this side's was unacknowledged (read at once when it arrives), before
    // this side's was sent (LAST_ACK once it is, CLOSE_WAIT until then), or before every byte was
    // acknowledged.
    if (seen.state == tcp::closing) {
        return seen.unacknowledged > 1 ? verdict::ended_early : verdict::end_unacknowledged;
    }
    if (seen.state == tcp::last_ack || seen.state == tcp::close_wait) {
        return verdict::ended_early;
    }
    if (!seen.peer_closed) {
        return verdict::waiting;
    }
    return seen.unacknowledged == 0 ? verdict::delivered : verdict::ended_early;
}

void report_loss() {
    // The cause, what the print server's TCP had taken of what was sent, and a reason.
    const auto counts = [](std::string_view cause, const char *reason) {
        events::say(events::kind::job_lost, lost_head, "",
                    "%.*s%llu of the %llu bytes sent so far%s%s", static_cast<int>(cause.size()),
                    cause.data(), loss_taken, loss_sent, *reason != '\0' ? ": " : "", reason);
    };
    switch (loss) {
    case verdict::reset_after_whole:
        events::say(events::kind::job_lost, reset_after_whole_message, "", "%s", "");
        return;
    case verdict::reset:
        counts(reset_cause, "");
        return;
    case verdict::ended_early:
        counts(ended_early_cause, "");
        return;
    case verdict::end_unacknowledged:
        events::say(events::kind::job_lost, lost_head, end_unacknowledged_cause, "%s", "");
        return;
    case verdict::broken:
        counts(broken_cause, std::strerror(loss_error));
        return;
    case verdict::waiting:
    case verdict::delivered:
        break;
    }
    events::say(events::kind::job_lost, lost_head, "", "%s", "");
}

bool taken_before_the_stop() {
    return taken_when_stopped;
}

void set_bounded_wait(bool bounded) {
    bounded_wait = bounded;
}

void abandon_printer() {
    const linger at_once = {1, 0};
    setsockopt(print_fd, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    close(print_fd);
    print_fd = -1;
}

bool stall_report_due(long long elapsed_ms, int reports_made, const stall_timing &t) {
    const long long due_seconds = static_cast<long long>(t.first_seconds) +
                                  static_cast<long long>(reports_made) * t.repeat_seconds;
    return elapsed_ms >= due_seconds * 1000;
}

} // namespace connection
