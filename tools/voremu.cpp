// voremu: the print server's emulator. One thread, one poll loop over the
// listeners and every open connection; see options.cpp for the command line.
#include "exchange_report.h"
#include "fault_mode.h"
#include "fdio.h"
#include "job_report.h"
#include "options.h"
#include "wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <list>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

constexpr int listen_backlog = 64;
// Small enough that a sender blocks soon after the emulator stops reading.
constexpr int small_receive_buffer = 4096;
constexpr auto slow_pause = std::chrono::milliseconds(2);
constexpr std::size_t read_chunk = 64 * 1024;
// Names a job file may take before the emulator gives up on the job.
constexpr int job_file_tries = 1000;
constexpr std::string_view job_file_prefix = "job-";

struct config_connection {
    fdio::unique_fd sock;
    int number = 0;
    int sequence = 0; // accept order among all connections
    std::string peer;
    std::string bytes; // every byte taken, as received
    // exchange: reading the exchange's bytes; waiting: for the peer to close;
    // draining: the emulator has closed its side, input is discarded.
    enum { exchange, waiting, draining } phase = exchange;
    std::string first_ack, second_ack;
    std::uint64_t discarded = 0;
    steady::time_point next_read{}; // with --config-slow
    bool done = false;
};

// A job connection held unread, then dropped: --never-accept, --never-read,
// --half-close-at-once, or the fault mode's hold-unread.
struct unread_hold {
    std::string_view mode; // the option's name for the report; "" for the fault mode's
    double seconds = 0;
    steady::time_point drop_at{};
    std::string ending;       // how it ended, once it has
    std::uint64_t unread = 0; // bytes the system took and nobody read, when it ended
};

struct job_connection {
    fdio::unique_fd sock;
    int number = 0;
    int sequence = 0;
    fdio::unique_fd file;
    std::uint64_t size = 0;
    std::string head; // the first bytes, for the report
    // This connection's faults: the command line's, or drawn in fault mode.
    std::optional<std::uint64_t> reset_after, close_after, stall_after;
    std::optional<double> stall_for; // absent: stall for ever
    fault_mode::plan fault;
    bool fault_hit = false;
    timespec accepted{}; // on the system's clock, for the fault mode's report
    bool stalled = false;
    bool stall_over = false;
    std::optional<steady::time_point> stall_until; // absent: for ever
    steady::time_point next_read{};                // reading slowly
    std::optional<steady::time_point> hold_until;  // the peer's end came, the close is held
    std::optional<unread_hold> unread;             // held unread until it is dropped
    bool done = false;
};

// Set by SIGTERM and SIGINT; the loop ends when it sees it.
volatile std::sig_atomic_t stop_requested = 0;

// The run's state: the command line's choices, listeners and open connections.
options::choices opt;
fdio::unique_fd config_listener, job_listener;
bool job_listener_due = false;
// With --never-accept: when the connections waiting in the listening queue are dropped.
std::optional<steady::time_point> queue_drop_at;
steady::time_point job_listen_at, end_at;
fdio::unique_fd record_file;
bool record_opened = false;
int config_count = 0, job_count = 0, sequence_count = 0;
std::uint64_t served = 0;
std::list<config_connection> configs;
std::list<job_connection> jobs;

void on_stop_signal(int) {
    stop_requested = 1;
}

void say(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void complain(const std::string &text) {
    std::fprintf(stderr, "voremu: %s\n", text.c_str());
}

steady::time_point after(double seconds) {
    return steady::now() +
           std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
}

// A listening socket on the emulator's address; exits with status 1 when
// the port cannot be had.
fdio::unique_fd listen_on(int port, int receive_buffer) {
    fdio::unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr = opt.address;
    bool ok = sock.valid() &&
              setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
              (receive_buffer == 0 || setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer,
                                                 sizeof receive_buffer) == 0) &&
              bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              listen(sock.get(), listen_backlog) == 0;
    if (!ok) {
        complain("cannot listen on " + opt.address_text + ":" + std::to_string(port) + ": " +
                 std::strerror(errno));
        std::exit(1);
    }
    return sock;
}

void open_job_listener() {
    int receive_buffer = opt.receive_buffer;
    if (receive_buffer == 0 && (opt.stall_after || fault_mode::enabled()))
        receive_buffer = small_receive_buffer;
    job_listener = listen_on(opt.job_port, receive_buffer);
    job_listener_due = false;
}

std::optional<fdio::unique_fd> accept_one(const fdio::unique_fd &listener, std::string &peer) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    int fd = accept4(listener.get(), reinterpret_cast<sockaddr *>(&addr), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    peer = text;
    return fdio::unique_fd(fd);
}

// Closing with a zero linger time makes the peer's next read or write fail.
void reset_socket(fdio::unique_fd &sock) {
    linger hard{1, 0};
    setsockopt(sock.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    sock.reset();
}

// ---- configuration connections -------------------------------------------

void end_config(config_connection &c, const std::string &ending) {
    c.sock.reset();
    c.done = true;
    ++served;
    exchange_report::facts f;
    f.number = c.number;
    f.peer = c.peer;
    f.bytes = c.bytes;
    f.first_ack = c.first_ack;
    f.second_ack = c.second_ack;
    f.discarded = c.discarded;
    f.ending = ending;
    say(exchange_report::render(f));
}

// An orderly close: the peer reads the end of the stream. The socket stays
// open, discarding input, until the peer closes too, so that nothing unread
// turns the close into a reset.
void begin_close(config_connection &c) {
    shutdown(c.sock.get(), SHUT_WR);
    c.phase = config_connection::draining;
}

void answer(config_connection &c, const options::ack_action &action, std::string &reported) {
    reported = options::describe(action);
    switch (action.kind) {
    case options::ack_action::byte: {
        char byte = static_cast<char>(action.value);
        send(c.sock.get(), &byte, 1, MSG_NOSIGNAL);
        break;
    }
    case options::ack_action::close:
        begin_close(c);
        break;
    case options::ack_action::reset:
        reset_socket(c.sock);
        end_config(c, "reset by the emulator");
        break;
    case options::ack_action::silent:
        c.phase = config_connection::waiting;
        break;
    }
}

// What the exchange does after its bytes have reached a count.
void after_bytes(config_connection &c) {
    if (opt.config_close_after && c.bytes.size() >= *opt.config_close_after) {
        begin_close(c);
        return;
    }
    if (c.phase != config_connection::exchange)
        return;
    if (c.bytes.size() == exchange_report::basic_size) {
        answer(c, opt.ack1, c.first_ack);
    } else if (c.bytes.size() == exchange_report::exchange_size) {
        answer(c, opt.ack2, c.second_ack);
        if (!c.done && c.phase == config_connection::exchange)
            c.phase = config_connection::waiting;
    }
}

// With --count, the emulator takes no more connections than it serves: once the last of them is
// accepted its listeners close, and a later attempt is refused at once rather than accepted by
// the system and reset at the exit.
void stop_listening_when_counted() {
    if (!opt.count || static_cast<std::uint64_t>(sequence_count) < *opt.count)
        return;
    config_listener.reset();
    job_listener.reset();
    job_listener_due = false;
}

void accept_config() {
    std::string peer;
    while (auto sock = accept_one(config_listener, peer)) {
        auto &c = configs.emplace_back();
        c.sock = std::move(*sock);
        c.number = ++config_count;
        c.sequence = ++sequence_count;
        c.peer = peer;
        stop_listening_when_counted();
        if (!opt.record.empty() && !record_opened) {
            record_opened = true;
            record_file.reset(
                open(opt.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
            if (!record_file.valid())
                complain("cannot open " + opt.record + ": " + std::strerror(errno));
        }
        after_bytes(c);
    }
}

std::size_t config_read_size(const config_connection &c) {
    std::size_t want = read_chunk;
    if (c.phase == config_connection::draining)
        return want;
    std::size_t have = c.bytes.size();
    if (c.phase == config_connection::exchange)
        want = (have < exchange_report::basic_size ? exchange_report::basic_size
                                                   : exchange_report::exchange_size) -
               have;
    if (opt.config_slow && have < exchange_report::basic_size)
        want = 1;
    if (opt.config_close_after)
        want = std::min<std::uint64_t>(want, *opt.config_close_after - have);
    return want;
}

void read_config(config_connection &c) {
    char buf[read_chunk];
    ssize_t n = recv(c.sock.get(), buf, config_read_size(c), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        bool draining = c.phase == config_connection::draining;
        std::string how = n == 0 ? "closed by the peer"
                          : errno == ECONNRESET
                              ? "reset by the peer"
                              : std::string("read error: ") + std::strerror(errno);
        end_config(c, draining ? "closed by the emulator" : how);
        return;
    }
    std::size_t got = static_cast<std::size_t>(n);
    if (c.phase == config_connection::draining) {
        c.discarded += got;
        return;
    }
    c.bytes.append(buf, got);
    if (record_file.valid() && !fdio::write_all(record_file.get(), buf, got))
        complain("cannot write " + opt.record + ": " + std::strerror(errno));
    if (opt.config_slow && c.bytes.size() < exchange_report::basic_size)
        c.next_read = steady::now() + slow_pause;
    after_bytes(c);
}

// ---- job connections -----------------------------------------------------

// The bytes that the system took on sock and that nobody read.
std::uint64_t unread_bytes(const fdio::unique_fd &sock) {
    int count = 0;
    return ioctl(sock.get(), SIOCINQ, &count) == 0 && count > 0 ? static_cast<std::uint64_t>(count)
                                                                : 0;
}

// How a connection held unread stands when the emulator drops it: the peer
// may have reset it, or sent its end, which nobody read.
std::string held_state(const fdio::unique_fd &sock) {
    int error = 0;
    socklen_t length = sizeof error;
    // A reset after the peer's end reads as EPIPE.
    if (getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
        (error == ECONNRESET || error == EPIPE))
        return "reset by the peer";
    tcp_info info{};
    length = sizeof info;
    if (getsockopt(sock.get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
        if (info.tcpi_state == TCP_CLOSE_WAIT)
            return "dropped after the peer's end";
        if (info.tcpi_state == TCP_CLOSE)
            return "closed by the peer";
    }
    return "dropped";
}

// The job line's ending for a connection held unread: "; MODE S s, ENDING, U bytes unread".
std::string held_report(const unread_hold &hold) {
    char text[160];
    std::snprintf(text, sizeof text, "; %.*s %.2f s, %s, %llu bytes unread",
                  static_cast<int>(hold.mode.size()), hold.mode.data(), hold.seconds,
                  hold.ending.c_str(), static_cast<unsigned long long>(hold.unread));
    return text;
}

void end_job(job_connection &j) {
    if (j.unread && j.unread->ending.empty()) {
        j.unread->ending = "emulator stopped";
        j.unread->unread = unread_bytes(j.sock);
    }
    j.sock.reset();
    j.file.reset();
    j.done = true;
    ++served;
    std::string report = job_report::line(j.number, j.size, j.head);
    if (j.unread && !j.unread->mode.empty())
        report += held_report(*j.unread);
    if (fault_mode::enabled()) {
        char at[48];
        std::snprintf(at, sizeof at, "; accepted %lld.%06ld",
                      static_cast<long long>(j.accepted.tv_sec), j.accepted.tv_nsec / 1000);
        report += "; " + fault_mode::describe(j.fault, j.fault_hit) + at;
    }
    say(report + "\n");
}

// Holds a new connection unread for seconds; the half-close ends the
// emulator's side of it at once.
void hold_unread(job_connection &j, std::string_view mode, double seconds) {
    j.unread = unread_hold{mode, seconds, after(seconds), "", 0};
    if (mode == "half-close-at-once")
        shutdown(j.sock.get(), SHUT_WR);
}

// The end of a connection held unread: dropped by the emulator with a
// reset (SO_LINGER 0: the bytes left unread would make it one anyway), or
// found ended by the peer, in which case nothing is left to drop.
void end_held(job_connection &j) {
    std::string state = held_state(j.sock);
    j.unread->ending = state;
    j.unread->unread = unread_bytes(j.sock);
    bool dropped = state.rfind("dropped", 0) == 0;
    if (j.fault.what == fault_mode::kind::hold_unread)
        j.fault_hit = dropped;
    if (dropped)
        reset_socket(j.sock);
    end_job(j);
}

// The faults that apply once a job has reached its byte count.
void after_job_bytes(job_connection &j) {
    if (j.reset_after && j.size >= *j.reset_after) {
        j.fault_hit = true;
        reset_socket(j.sock);
        end_job(j);
    } else if (j.close_after && j.size >= *j.close_after) {
        // Closed as a print server's program closes it, without a half-close first: the
        // system resets the connection when bytes of the job that its TCP took are still
        // unread, and answers any that come later with a reset. A half-close first would
        // end the connection in order once the peer has acknowledged it, and the close
        // would then drop the unread bytes without a word: the peer, whose bytes were all
        // acknowledged and whose end was answered by an orderly close, could not tell that
        // job from one the print server took whole.
        j.fault_hit = true;
        end_job(j);
    } else if (j.stall_after && !j.stall_over && !j.stalled && j.size >= *j.stall_after) {
        j.fault_hit = true;
        j.stalled = true;
        if (j.stall_for)
            j.stall_until = after(*j.stall_for);
    }
}

// Gives a new connection its faults: the fixed ones of the command line, or
// in fault mode the one drawn for it.
void plan_faults(job_connection &j) {
    j.fault = fault_mode::draw();
    switch (j.fault.what) {
    case fault_mode::kind::none:
        j.reset_after = opt.reset_after;
        j.close_after = opt.close_after;
        j.stall_after = opt.stall_after;
        j.stall_for = opt.stall_for;
        if (opt.never_read)
            hold_unread(j, "never-read", *opt.never_read);
        else if (opt.half_close_at_once)
            hold_unread(j, "half-close-at-once", *opt.half_close_at_once);
        break;
    case fault_mode::kind::hold_unread:
        hold_unread(j, "", j.fault.seconds);
        break;
    case fault_mode::kind::reset_after:
        j.reset_after = j.fault.bytes;
        break;
    case fault_mode::kind::close_after:
        j.close_after = j.fault.bytes;
        break;
    case fault_mode::kind::stall_short:
    case fault_mode::kind::stall_long:
        j.stall_after = j.fault.bytes;
        j.stall_for = j.fault.seconds;
        break;
    case fault_mode::kind::refuse:
    case fault_mode::kind::slow:
    case fault_mode::kind::reset_at_end:
    case fault_mode::kind::hold_open:
        break;
    }
}

// The number of a stored job's file name "job-N", or 0 for any other name.
int stored_job_number(std::string_view name) {
    if (name.substr(0, job_file_prefix.size()) != job_file_prefix)
        return 0;
    std::string_view digits = name.substr(job_file_prefix.size());
    if (digits.empty() || digits.size() > 9 || digits.front() == '0' ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    return std::atoi(std::string(digits).c_str());
}

// Continues the numbering after the highest job already stored in the job
// directory, so that a restarted emulator keeps the jobs of its last run.
void number_after_stored_jobs() {
    DIR *dir = opendir(opt.job_dir.c_str());
    if (!dir) {
        complain("cannot read --job-dir " + opt.job_dir + ": " + std::strerror(errno));
        std::exit(1);
    }
    while (const dirent *entry = readdir(dir))
        job_count = std::max(job_count, stored_job_number(entry->d_name));
    closedir(dir);
}

// Creates the job's file under the next free number; a file that appeared
// since (another emulator on the same directory) is skipped, never
// overwritten.
void open_job_file(job_connection &j) {
    for (int tries = 0; tries < job_file_tries; ++tries) {
        j.number = ++job_count;
        std::string path =
            opt.job_dir + "/" + std::string(job_file_prefix) + std::to_string(j.number);
        j.file.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (j.file.valid())
            return;
        if (errno != EEXIST) {
            complain("cannot create " + path + ": " + std::strerror(errno));
            return;
        }
    }
    complain("cannot create a job file in " + opt.job_dir + ": " + std::to_string(job_file_tries) +
             " names in a row are taken");
}

// --never-accept: the connections waiting in the listening queue, never
// accepted until now, are taken only to be dropped, one report each.
void drop_queue(bool stopping) {
    queue_drop_at.reset();
    std::string peer;
    while (auto sock = accept_one(job_listener, peer)) {
        auto &j = jobs.emplace_back();
        j.sock = std::move(*sock);
        j.sequence = ++sequence_count;
        clock_gettime(CLOCK_REALTIME, &j.accepted);
        open_job_file(j);
        j.unread = unread_hold{"never-accept", *opt.never_accept, steady::now(), "", 0};
        if (stopping) {
            end_job(j);
            continue;
        }
        end_held(j);
    }
    jobs.remove_if([](const job_connection &j) { return j.done; });
}

// A refusal closes the listener for a while, which resets the connections
// still waiting in its queue, and then resets its own connection: by the
// time the peer sees the reset, new connections are refused.
void accept_job() {
    if (opt.never_accept) {
        // A connection waits in the queue: the drop is due, and the
        // listener is not watched until then.
        queue_drop_at = after(*opt.never_accept);
        return;
    }
    std::string peer;
    while (job_listener.valid()) {
        auto sock = accept_one(job_listener, peer);
        if (!sock)
            return;
        auto &j = jobs.emplace_back();
        j.sock = std::move(*sock);
        j.sequence = ++sequence_count;
        clock_gettime(CLOCK_REALTIME, &j.accepted);
        stop_listening_when_counted();
        open_job_file(j);
        plan_faults(j);
        if (j.fault.what == fault_mode::kind::refuse) {
            job_listener.reset();
            job_listener_due = true;
            job_listen_at = after(j.fault.seconds);
            stop_listening_when_counted();
            j.fault_hit = true;
            reset_socket(j.sock);
            end_job(j);
            return;
        }
        after_job_bytes(j);
    }
}

std::size_t job_read_size(const job_connection &j) {
    std::uint64_t want =
        j.fault.what == fault_mode::kind::slow ? fault_mode::slow_chunk : read_chunk;
    auto limit = [&](const std::optional<std::uint64_t> &mark) {
        if (mark && *mark > j.size)
            want = std::min(want, *mark - j.size);
    };
    limit(j.reset_after);
    limit(j.close_after);
    if (!j.stall_over)
        limit(j.stall_after);
    return static_cast<std::size_t>(want);
}

// A reset at the end waits this long after the peer's end, beyond the
// longest that the system delays an acknowledgement (200 ms), so that the
// peer's TCP has been told of every byte and of its end before the reset,
// as the fault says: everything taken, then a reset. An acknowledgement
// that rides on the reset is never read by the peer.
constexpr double reset_at_end_pause_seconds = 0.25;

// Ends a connection whose close was held: with a reset when its fault says so.
void end_held_job(job_connection &j) {
    if (j.fault.what == fault_mode::kind::reset_at_end)
        reset_socket(j.sock);
    end_job(j);
}

// The peer has sent everything and ended its side: the connection ends,
// at once, or after a held close or a pause and a reset when its fault says
// so.
void job_input_ended(job_connection &j) {
    if (j.fault.what == fault_mode::kind::reset_at_end) {
        j.fault_hit = true;
        j.hold_until = after(reset_at_end_pause_seconds);
        return;
    } else if (j.fault.what == fault_mode::kind::hold_open) {
        j.fault_hit = true;
        j.hold_until = after(j.fault.seconds);
        return;
    }
    end_job(j);
}

void read_job(job_connection &j) {
    char buf[read_chunk];
    ssize_t n = recv(j.sock.get(), buf, job_read_size(j), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n == 0) {
        job_input_ended(j);
        return;
    }
    if (n < 0) {
        end_job(j);
        return;
    }
    std::size_t got = static_cast<std::size_t>(n);
    if (j.fault.what == fault_mode::kind::slow) {
        j.fault_hit = true;
        j.next_read = after(fault_mode::slow_pause_seconds(j.fault));
    }
    if (j.file.valid() && !fdio::write_all(j.file.get(), buf, got))
        complain("cannot write job " + std::to_string(j.number) + ": " + std::strerror(errno));
    if (j.head.size() < job_report::head_limit)
        j.head.append(buf, std::min(got, job_report::head_limit - j.head.size()));
    j.size += got;
    after_job_bytes(j);
}

// ---- the loop ------------------------------------------------------------

enum class target { config_service, job_service, config, job };

struct watch {
    target what;
    void *conn;
};

// Ends the stalls and the held closes that are over, and drops what is held unread.
void resume_stalls(steady::time_point now) {
    if (queue_drop_at && now >= *queue_drop_at)
        drop_queue(false);
    for (auto &j : jobs) {
        if (j.done)
            continue;
        if (j.unread && now >= j.unread->drop_at) {
            end_held(j);
            continue;
        }
        if (j.stalled && j.stall_until && now >= *j.stall_until) {
            j.stalled = false;
            j.stall_over = true;
        }
        if (j.hold_until && now >= *j.hold_until)
            end_held_job(j);
    }
    jobs.remove_if([](const job_connection &j) { return j.done; });
}

// Fills the poll set and returns the earliest time at which something is due.
steady::time_point build_poll_set(std::vector<pollfd> &fds, std::vector<watch> &watches,
                                  steady::time_point now) {
    fds.clear();
    watches.clear();
    steady::time_point due = end_at;
    if (job_listener_due)
        due = std::min(due, job_listen_at);
    if (config_listener.valid()) {
        fds.push_back({config_listener.get(), POLLIN, 0});
        watches.push_back({target::config_service, nullptr});
    }
    if (queue_drop_at)
        due = std::min(due, *queue_drop_at);
    if (job_listener.valid() && !queue_drop_at) {
        fds.push_back({job_listener.get(), POLLIN, 0});
        watches.push_back({target::job_service, nullptr});
    }
    for (auto &c : configs) {
        bool pausing = c.next_read > now;
        if (pausing)
            due = std::min(due, c.next_read);
        fds.push_back({c.sock.get(), static_cast<short>(pausing ? 0 : POLLIN), 0});
        watches.push_back({target::config, &c});
    }
    for (auto &j : jobs) {
        if (j.stalled && j.stall_until)
            due = std::min(due, *j.stall_until);
        if (j.hold_until)
            due = std::min(due, *j.hold_until);
        if (j.unread)
            due = std::min(due, j.unread->drop_at);
        bool pausing = j.next_read > now;
        if (pausing)
            due = std::min(due, j.next_read);
        bool reading = !j.stalled && !pausing && !j.hold_until && !j.unread;
        fds.push_back({j.sock.get(), static_cast<short>(reading ? POLLIN : 0), 0});
        watches.push_back({target::job, &j});
    }
    return due;
}

void dispatch(const std::vector<pollfd> &fds, const std::vector<watch> &watches) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents)
            continue;
        switch (watches[i].what) {
        case target::config_service:
            accept_config();
            break;
        case target::job_service:
            accept_job();
            break;
        case target::config: {
            auto &c = *static_cast<config_connection *>(watches[i].conn);
            if (!c.done)
                read_config(c);
            break;
        }
        case target::job: {
            auto &j = *static_cast<job_connection *>(watches[i].conn);
            // A connection that is not read reports only an error (the
            // peer reset it) or, half-closed, the peer's end too.
            if (j.done)
                break;
            if (j.unread)
                end_held(j);
            else
                j.hold_until                                 ? end_held_job(j)
                : (j.stalled || j.next_read > steady::now()) ? end_job(j)
                                                             : read_job(j);
            break;
        }
        }
    }
    configs.remove_if([](const config_connection &c) { return c.done; });
    jobs.remove_if([](const job_connection &j) { return j.done; });
}

timespec until(steady::time_point due, steady::time_point now) {
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
    if (wait.count() < 0)
        wait = std::chrono::nanoseconds(0);
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(wait);
    return {static_cast<time_t>(whole.count()), static_cast<long>((wait - whole).count())};
}

void run_loop(const sigset_t &wait_mask) {
    std::vector<pollfd> fds;
    std::vector<watch> watches;
    while (!stop_requested) {
        auto now = steady::now();
        if (now >= end_at)
            return;
        if (job_listener_due && now >= job_listen_at)
            open_job_listener();
        resume_stalls(now);
        if (opt.count && served >= *opt.count)
            return;
        auto due = build_poll_set(fds, watches, now);
        timespec wait = until(due, now);
        int ready = ppoll(fds.data(), fds.size(), &wait, &wait_mask);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            complain(std::string("poll failed: ") + std::strerror(errno));
            return;
        }
        dispatch(fds, watches);
        if (opt.count && served >= *opt.count)
            return;
    }
}

// Reports every connection still open, in accept order.
void finish_open_connections() {
    if (opt.never_accept && job_listener.valid())
        drop_queue(true);
    struct still_open {
        int sequence;
        config_connection *config;
        job_connection *job;
    };
    std::vector<still_open> open;
    for (auto &c : configs)
        open.push_back({c.sequence, &c, nullptr});
    for (auto &j : jobs)
        open.push_back({j.sequence, nullptr, &j});
    std::sort(open.begin(), open.end(),
              [](const still_open &a, const still_open &b) { return a.sequence < b.sequence; });
    for (const auto &o : open) {
        if (o.config)
            end_config(*o.config, "emulator stopped");
        else
            end_job(*o.job);
    }
}

// SIGTERM and SIGINT are blocked except while the loop waits in ppoll, so
// that none can slip in between a check of the flag and the wait.
sigset_t install_signals() {
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    sigdelset(&previous, SIGTERM);
    sigdelset(&previous, SIGINT);
    return previous;
}

void write_ready_file() {
    if (opt.ready.empty())
        return;
    fdio::unique_fd ready(open(opt.ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::string pid = std::to_string(getpid()) + "\n";
    if (!ready.valid() || !fdio::write_all(ready.get(), pid.data(), pid.size())) {
        complain("cannot write " + opt.ready + ": " + std::strerror(errno));
        std::exit(1);
    }
}

} // namespace

int main(int argc, char **argv) {
    options::parsed parsed = options::parse(argc, argv);
    if (parsed.help) {
        say(std::string(options::help_text()));
        return 0;
    }
    if (parsed.version) {
        say("voremu (vorprint) " VORPRINT_VERSION "\n");
        return 0;
    }
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "voremu: %s\nTry 'voremu --help' for more information.\n",
                     parsed.error.c_str());
        return 2;
    }
    opt = parsed.values;
    fault_mode::configure(opt.faults);
    sigset_t wait_mask = install_signals();
    // --timeout 0: until SIGTERM, SIGINT or --count ends the run.
    end_at = opt.timeout > 0 ? after(opt.timeout) : steady::time_point::max();
    if (opt.config)
        config_listener = listen_on(wire::config_port, 0);
    if (opt.job_port) {
        number_after_stored_jobs();
        job_listener_due = true;
        job_listen_at = after(opt.refuse_for);
        if (opt.refuse_for == 0)
            open_job_listener();
    }
    write_ready_file();
    run_loop(wait_mask);
    finish_open_connections();
    return 0;
}
