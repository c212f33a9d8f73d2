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
constexpr int linger_seconds = 10;
// After a whole reply_size of what the print server sends while the filter waits for its close,
// the next read waits reply_pause_ms: a print server that floods costs the filter little, and
// status data is still drained (6.4 MB a second).
constexpr int reply_pause_ms = 10;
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
// Why the job was lost: the head, which spoolers match, then the cause. The exception, a reset
// once every byte and the job's end were acknowledged, goes without the head: the print server
// took the whole job, and may have dropped it unread.
constexpr std::string_view lost_head = "the job did not reach the print server completely";
constexpr std::string_view reset_cause = ": it reset the connection after taking ";
constexpr std::string_view ended_early_cause =
    ": it ended the connection before the job's end, after taking ";
constexpr std::string_view end_unacknowledged_cause =
    ": it ended the connection without acknowledging the job's end";
constexpr std::string_view broken_cause = ": the connection c.failed after the print server took ";
constexpr std::string_view reset_after_whole_message =
    "the print server reset the connection after taking the whole job: it may not have printed it";

// One wait for the print server: since when it has taken nothing, and the stall reports made
// since then. The clock is read only when a wait begins.
struct stall_watch {
    bool running;
    long long since_ms;
    int reports;
};

// One read of the connection's TCP_INFO: the state, and what the print server's TCP has
// acknowledged, in the units the system counts: the connection's start (its SYN) and end (its
// FIN) take one each beside the bytes, so that tcpi_bytes_acked is 1 once connected, 1 + N once
// N bytes are and 2 + N once the end is too; a reset leaves it where it was. (SIOCOUTQ is no
// proof: after a reset it still counts the end.) Each is 0 when the system cannot give it (an
// older kernel's shorter record may lack the count): nothing is then taken for acknowledged.
struct tcp_look {
    int state;
    unsigned long long acknowledged;
};

tcp_look look_at_tcp(const state &c) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(c.print_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return {0, 0};
    }
    const bool has_state = length >= offsetof(tcp_info, tcpi_state) + sizeof info.tcpi_state;
    const bool has_count =
        length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
    return {has_state ? info.tcpi_state : 0, has_count ? info.tcpi_bytes_acked : 0};
}

unsigned long long acknowledged(const state &c) {
    return look_at_tcp(c).acknowledged;
}

// Units of the job that the print server's TCP has not acknowledged yet, of done acknowledged:
// the bytes and the job's end, this side's FIN, which counts before it is sent too (nothing is
// taken whole without it).
unsigned long long unacknowledged_of(const state &c, unsigned long long done) {
    const unsigned long long all = 1 + c.bytes_sent + 1;
    return done < all ? all - done : 0;
}

unsigned long long unacknowledged(const state &c) {
    return unacknowledged_of(c, acknowledged(c));
}

// The bytes of the job that the print server's TCP has acknowledged.
unsigned long long bytes_taken(const state &c) {
    const unsigned long long done = acknowledged(c);
    const unsigned long long bytes = done > 0 ? done - 1 : 0;
    return bytes < c.bytes_sent ? bytes : c.bytes_sent;
}

// The job is lost, as why says: the first cause found is kept, with what had been taken by then.
void lose(state &c, verdict why, int error) {
    if (!c.failed) {
        c.loss = why;
        c.loss_error = error;
        c.loss_taken = bytes_taken(c);
        c.loss_sent = c.bytes_sent;
    }
    c.failed = true;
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

// The address of a dotted address in its usual form, four numbers from 0 to 255 in decimal
// without a leading zero, into address: the name service reads every such text so too, and this
// needs none of the C library's conversions (their code and tables are pages more to load).
// False for any other text.
bool usual_dotted(const char *text, in_addr &address) {
    constexpr int parts = 4;
    constexpr int highest_part = 255;
    std::uint32_t value = 0;
    const char *c = text;
    for (int part = 0; part < parts; ++part) {
        if (part > 0 && *c++ != '.') {
            return false;
        }
        if (*c < '0' || *c > '9' || (*c == '0' && c[1] >= '0' && c[1] <= '9')) {
            return false;
        }
        int number = 0;
        for (; *c >= '0' && *c <= '9' && number <= highest_part; ++c) {
            number = number * 10 + (*c - '0');
        }
        if (number > highest_part) {
            return false;
        }
        value = value << 8 | static_cast<std::uint32_t>(number);
    }
    if (*c != '\0') {
        return false;
    }
    address.s_addr = htonl(value);
    return true;
}

// The host's IPv4 address from the name service into address; false when the name has none.
// Its own function, so that a dotted address never takes the stack its scratch needs.
__attribute__((noinline)) bool look_up_name(const char *host, in_addr &address) {
    hostent result{};
    hostent *entry = nullptr;
    char scratch[16 * 1024];
    int error = 0;
    if (gethostbyname_r(host, &result, scratch, sizeof scratch, &entry, &error) != 0 ||
        entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != ipv4_length ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr) {
        return false;
    }
    std::memcpy(&address, entry->h_addr_list[0], ipv4_length);
    return true;
}

// The host's IPv4 address into address; false when the name has none. A dotted address is
// converted as the name service would convert it, without reading its settings.
bool look_up(const state &c, in_addr &address) {
    if (looks_dotted(c.host_arg)) {
        return usual_dotted(c.host_arg, address) || inet_aton(c.host_arg, &address) != 0;
    }
    return look_up_name(c.host_arg, address);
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
    return look_at_tcp(c).state;
}

// Reads and drops at most one reply_size of what the print server has sent, into seen: its end
// (a read of 0 bytes, once what it sent is read) or the error a read found. True when it read a
// whole reply_size, so that more may be waiting.
bool drop_input(state &c, end_seen &seen) {
    const ssize_t n = recv(c.print_fd, c.reply, sizeof c.reply, MSG_DONTWAIT);
    if (n == 0) {
        seen.peer_closed = true;
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        seen.error = errno;
    }
    return n == static_cast<ssize_t>(sizeof c.reply);
}

// The socket's error, which a reset that came after the print server's end leaves there (recv
// tells only the end); the system's reason when it cannot be read.
int socket_error(const state &c) {
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(c.print_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
}

// Before this side is shut down: an end of the print server's that is there already came
// before the job's end, so the print server cannot have read the job whole; the job is lost, and
// so it is after a reset. The end shows as a read of 0 bytes once what the print server sent is
// read, or as the state CLOSE_WAIT. The state and the count come from one look: with this side's
// end not sent yet, that end at least is unacknowledged whenever the count is read, and no
// verdict tells one such count from another.
void check_early_end(state &c) {
    const tcp_look tcp = look_at_tcp(c);
    end_seen seen{tcp.state, unacknowledged_of(c, tcp.acknowledged), false, 0};
    drop_input(c, seen);
    if (seen.error == 0) {
        seen.error = socket_error(c);
    }
    const verdict now = judge_end(seen);
    if (now != verdict::waiting) {
        lose(c, now, seen.error);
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
// the job; each look is judged by judge_end, the state read at once when the wait wakes
// (vorfilter(8) says why a send alone proves nothing). The wait takes as long as it takes,
// reporting a stall as a send does and a print server that took everything and does not close
// at the same times; with bounded_wait, such a print server gets linger_seconds and then counts
// as having taken the job, with a close that lingers. What the print server sends is dropped,
// reply_size at a time, with a pause of reply_pause_ms after a whole one. A stop ends the wait at
// once, noted as late when everything had been acknowledged. True when the job was delivered.
bool await_delivery(run::job &job) {
    state &c = job.connection;
    stall_watch stall{};
    stall_watch closing{};
    bool peer_closed = false;
    bool more_waiting = false;
    unsigned long long queued = unacknowledged(c);
    long long all_taken_ms = -1;
    while (!c.failed) {
        const long long began = fdio::now_ms();
        const bool pausing = more_waiting;
        int wait_ms = pausing ? reply_pause_ms : c.timing.tick_ms;
        if (c.bounded_wait && all_taken_ms >= 0) {
            const long long left = all_taken_ms + linger_seconds * 1000LL - began;
            if (left <= 0) {
                // The print server took everything and may still be reading what its TCP took,
                // which a reset would drop: the close lingers instead.
                const linger lingering = {1, linger_seconds};
                setsockopt(c.print_fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof lingering);
                return true;
            }
            wait_ms = left < wait_ms ? static_cast<int>(left) : wait_ms;
        }
        pollfd look{c.print_fd, static_cast<short>(pausing ? POLLRDHUP : POLLIN | POLLRDHUP), 0};
        if (!waits::wait(job.waits, &look, 1, wait_ms)) {
            c.taken_when_stopped = unacknowledged(c) == 0;
            return false;
        }
        const bool timed_out = look.revents == 0;
        const tcp_look woke = look_at_tcp(c);
        end_seen seen{woke.state, 0, false, 0};
        more_waiting = false;
        if (!timed_out || pausing) {
            more_waiting = drop_input(c, seen);
            peer_closed = peer_closed || seen.peer_closed;
        }
        seen.peer_closed = peer_closed;
        if (seen.error == 0) {
            seen.error = socket_error(c);
        }
        // The count after the reads: a connection that was closed already when the wait woke
        // (both ends acknowledged, or reset) takes nothing more, and keeps the count read then.
        seen.unacknowledged =
            unacknowledged_of(c, woke.state == tcp::closed ? woke.acknowledged : acknowledged(c));
        const verdict now = judge_end(seen);
        if (now != verdict::delivered && now != verdict::waiting) {
            lose(c, now, seen.error);
            return false;
        }
        if (seen.unacknowledged == 0 && all_taken_ms < 0) {
            // Said once, also when the print server's close came with the last acknowledgement.
            progress(job, stall);
            all_taken_ms = fdio::now_ms();
            events::say(job.events, events::kind::all_taken, all_taken_message, "", "%s", "");
        }
        if (now == verdict::delivered) {
            progress(job, stall);
            return true;
        }
        if (seen.unacknowledged == 0) {
            progress(job, stall);
            awaiting_close(job, closing, all_taken_ms);
        } else if (seen.unacknowledged < queued) {
            progress(job, stall);
        } else if (timed_out) {
            no_progress(job, stall, began);
        }
        queued = seen.unacknowledged;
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
    c.failed = false;
    c.loss = verdict::waiting;
    c.loss_error = 0;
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
            const int error = errno;
            lose(c, judge_end({tcp_state(c), unacknowledged(c), false, error}), error);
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
    // the job is lost, as for a reset during the wait, which the socket's error tells.
    if (!c.failed && !waits::stopped(job.waits) && shutdown(c.print_fd, SHUT_WR) != 0) {
        const int shutdown_error = errno;
        const int pending = socket_error(c);
        const int error = pending != 0 ? pending : shutdown_error;
        lose(c, judge_end({tcp_state(c), unacknowledged(c), false, error}), error);
    }
    const bool delivered = !c.failed && !waits::stopped(job.waits) && await_delivery(job);
    if (!delivered) {
        c.failed = c.failed || !waits::stopped(job.waits);
        abandon_printer(c);
        return;
    }
    // Delivered: the print server has closed after its TCP acknowledged this side's end, so the
    // connection has ended (the system keeps no more of it than its time-wait), and the close
    // sends nothing whatever the linger; or, with the bounded wait, it took everything and the
    // wait made the close linger.
    if (close(c.print_fd) != 0 && errno != EINTR) {
        lose(c, verdict::broken, errno);
    }
    c.print_fd = -1;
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

void report_loss(const run::job &job) {
    const state &c = job.connection;
    // The cause, what the print server's TCP had taken of what was sent, and a reason.
    const auto counts = [&job, &c](std::string_view cause, const char *reason) {
        events::say(job.events, events::kind::job_lost, lost_head, "",
                    "%.*s%llu of the %llu bytes sent so far%s%s", static_cast<int>(cause.size()),
                    cause.data(), c.loss_taken, c.loss_sent, *reason != '\0' ? ": " : "", reason);
    };
    switch (c.loss) {
    case verdict::reset_after_whole:
        events::say(job.events, events::kind::job_lost, reset_after_whole_message, "", "%s", "");
        return;
    case verdict::reset:
        counts(reset_cause, "");
        return;
    case verdict::ended_early:
        counts(ended_early_cause, "");
        return;
    case verdict::end_unacknowledged:
        events::say(job.events, events::kind::job_lost, lost_head, end_unacknowledged_cause, "%s",
                    "");
        return;
    case verdict::broken:
        counts(broken_cause, std::strerror(c.loss_error));
        return;
    case verdict::waiting:
    case verdict::delivered:
        break;
    }
    events::say(job.events, events::kind::job_lost, lost_head, "", "%s", "");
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
