// bench_sink ADDRESS[,ADDRESS...] PORT [--count N] [--sha256] [--ready FILE]
//            [--timeout SECONDS] [--address] [--times]
//
// Listens on PORT of each ADDRESS and serves every connection at once: each
// is read until its end and then closed, and gets one line on standard
// output, written before the close: the byte count, with --sha256 the
// SHA-256 of the bytes after a blank, with --address the address it came
// in on before them, and with --times the time of its end (microseconds
// since the epoch, as bash's EPOCHREALTIME) after them. Ends once N
// connections (default 1) have ended. Creates FILE once it listens. Ends by
// SIGALRM after SECONDS (default 600), so a sender that never closes cannot
// hang a benchmark.
#include "fdio.h"
#include "sha256.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads as much as the kernel has queued for us; large enough that the sink
// never paces a sender on loopback.
constexpr int read_size = 256 * 1024;
unsigned char read_buf[read_size];

constexpr int max_listeners = 16;
// More connections than any benchmark has open at once.
constexpr int max_connections = 256;

struct options {
    const char *addresses = nullptr;
    int port = 0;
    int count = 1;
    bool hash = false;
    bool show_address = false;
    bool show_time = false;
    const char *ready = nullptr;
    int timeout = 600;
};

// One connection being read: its descriptor (-1 for a free slot), the
// address it came in on, its byte count and its digest.
struct connection {
    int fd = -1;
    char address[INET_ADDRSTRLEN];
    long long total = 0;
    sha256::state digest;
};

// The listening sockets, one per address.
int listeners[max_listeners];
int listener_count = 0;
// The connections being read.
connection connections[max_connections];
// The descriptors polled: the listeners, then one slot per connection.
pollfd polled[max_listeners + max_connections];

bool parse_int(std::string_view text, int low, int high, int &value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

bool parse_options(int argc, char **argv, options &opt) {
    if (argc < 3 || !parse_int(argv[2], 1, 65535, opt.port))
        return false;
    opt.addresses = argv[1];
    for (int i = 3; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--sha256")
            opt.hash = true;
        else if (arg == "--address")
            opt.show_address = true;
        else if (arg == "--times")
            opt.show_time = true;
        else if (arg == "--count" && has_value) {
            if (!parse_int(argv[++i], 1, 100000000, opt.count))
                return false;
        } else if (arg == "--timeout" && has_value) {
            if (!parse_int(argv[++i], 1, 86400, opt.timeout))
                return false;
        } else if (arg == "--ready" && has_value)
            opt.ready = argv[++i];
        else
            return false;
    }
    return true;
}

// Returns a listening socket on address:port, or -1 after a message.
int listen_on(const char *address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(port));
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
        std::fprintf(stderr, "bench_sink: bad address %s\n", address);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("bench_sink: socket");
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0) {
        std::fprintf(stderr, "bench_sink: bind/listen on %s:%d: %s\n", address, port,
                     std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Opens a listener on each address of the comma-separated list.
bool listen_on_all(const options &opt) {
    const char *at = opt.addresses;
    while (*at != '\0') {
        const char *comma = std::strchr(at, ',');
        const std::size_t length = comma ? std::size_t(comma - at) : std::strlen(at);
        char address[INET_ADDRSTRLEN + 1] = {};
        if (length == 0 || length >= sizeof address || listener_count == max_listeners) {
            std::fprintf(stderr, "bench_sink: bad address list %s\n", opt.addresses);
            return false;
        }
        std::memcpy(address, at, length);
        int fd = listen_on(address, opt.port);
        if (fd < 0)
            return false;
        listeners[listener_count++] = fd;
        at += length + (comma ? 1 : 0);
    }
    return listener_count > 0;
}

bool create_ready_file(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("bench_sink: ready file");
        return false;
    }
    close(fd);
    return true;
}

long long now_realtime_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Takes every connection waiting on the listener into a free slot; false
// when there is no slot left or accept fails.
bool accept_all(int listener, const options &opt) {
    for (;;) {
        sockaddr_in local{};
        int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                return true;
            std::perror("bench_sink: accept");
            return false;
        }
        int slot = 0;
        while (slot < max_connections && connections[slot].fd >= 0)
            ++slot;
        if (slot == max_connections) {
            std::fprintf(stderr, "bench_sink: more than %d connections at once\n", max_connections);
            close(conn);
            return false;
        }
        connection &c = connections[slot];
        c.fd = conn;
        c.total = 0;
        socklen_t length = sizeof local;
        if (getsockname(conn, reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
            inet_ntop(AF_INET, &local.sin_addr, c.address, sizeof c.address) == nullptr)
            std::snprintf(c.address, sizeof c.address, "?");
        if (opt.hash)
            sha256::init(c.digest);
    }
}

// Prints the line of a connection that has ended.
void report(connection &c, const options &opt) {
    char line[256];
    int n = 0;
    if (opt.show_address)
        n += std::snprintf(line + n, sizeof line - std::size_t(n), "%s ", c.address);
    n += std::snprintf(line + n, sizeof line - std::size_t(n), "%lld", c.total);
    if (opt.hash) {
        char hex[sha256::hex_size];
        sha256::final_hex(c.digest, hex);
        n += std::snprintf(line + n, sizeof line - std::size_t(n), " %s", hex);
    }
    if (opt.show_time)
        n += std::snprintf(line + n, sizeof line - std::size_t(n), " %lld", now_realtime_us());
    std::snprintf(line + n, sizeof line - std::size_t(n), "\n");
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// Reads what the connection has; 1 when it is still open, 0 when it ended
// (and was reported and closed), -1 on a read error.
int read_from(connection &c, const options &opt) {
    ssize_t n = fdio::read_some(c.fd, read_buf, read_size);
    if (n < 0) {
        std::perror("bench_sink: read");
        return -1;
    }
    if (n > 0) {
        c.total += n;
        if (opt.hash)
            sha256::update(c.digest, read_buf, std::size_t(n));
        return 1;
    }
    report(c, opt);
    close(c.fd);
    c.fd = -1;
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr, "usage: bench_sink ADDRESS[,ADDRESS...] PORT [--count N] [--sha256] "
                             "[--ready FILE] [--timeout SECONDS] [--address] [--times]\n");
        return 2;
    }
    alarm(unsigned(opt.timeout));
    if (!listen_on_all(opt))
        return 1;
    if (opt.ready && !create_ready_file(opt.ready))
        return 1;
    for (int ended = 0; ended < opt.count;) {
        int polled_count = 0;
        for (int i = 0; i < listener_count; ++i)
            polled[polled_count++] = {listeners[i], POLLIN, 0};
        for (const connection &c : connections)
            polled[polled_count++] = {c.fd, POLLIN, 0};
        if (poll(polled, nfds_t(polled_count), -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("bench_sink: poll");
            return 1;
        }
        for (int i = 0; i < listener_count; ++i) {
            if (polled[i].revents != 0 && !accept_all(listeners[i], opt))
                return 1;
        }
        for (int i = 0; i < max_connections && ended < opt.count; ++i) {
            connection &c = connections[i];
            if (c.fd < 0 || polled[listener_count + i].fd != c.fd ||
                polled[listener_count + i].revents == 0)
                continue;
            int open = read_from(c, opt);
            if (open < 0)
                return 1;
            ended += open == 0;
        }
    }
    return 0;
}
