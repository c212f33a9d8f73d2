// bench_sink ADDRESS PORT [--count N] [--sha256] [--ready FILE] [--timeout SECONDS]
//
// Listens on ADDRESS:PORT, takes N connections (default 1) one after the
// other, reads each until its end and prints one line per connection: the
// byte count, and with --sha256 the SHA-256 of the bytes after a blank.
// Creates FILE once it listens. Ends by SIGALRM after SECONDS (default 600),
// so a sender that never closes cannot hang a benchmark.
#include "fdio.h"
#include "sha256.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Reads as much as the kernel has queued for us; large enough that the sink
// never paces a sender on loopback.
constexpr int read_size = 256 * 1024;
unsigned char read_buf[read_size];

struct options {
    const char *address = nullptr;
    int port = 0;
    int count = 1;
    bool hash = false;
    const char *ready = nullptr;
    int timeout = 600;
};

bool parse_int(std::string_view text, int low, int high, int &value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

bool parse_options(int argc, char **argv, options &opt) {
    if (argc < 3 || !parse_int(argv[2], 1, 65535, opt.port))
        return false;
    opt.address = argv[1];
    for (int i = 3; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--sha256")
            opt.hash = true;
        else if (arg == "--count" && has_value) {
            if (!parse_int(argv[++i], 1, 1000000, opt.count))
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

// Returns a listening socket on the address, or -1 after a message.
int listen_on(const options &opt) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(std::uint16_t(opt.port));
    if (inet_pton(AF_INET, opt.address, &addr.sin_addr) != 1) {
        std::fprintf(stderr, "bench_sink: bad address %s\n", opt.address);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        std::perror("bench_sink: socket");
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A deep backlog lets the small-job senders connect and finish while
    // earlier connections are still being read.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0) {
        std::perror("bench_sink: bind/listen");
        close(fd);
        return -1;
    }
    return fd;
}

bool create_ready_file(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::perror("bench_sink: ready file");
        return false;
    }
    close(fd);
    return true;
}

// Reads one connection to its end and prints its line; false on a read error.
bool drain(int fd, bool hash) {
    sha256::state digest;
    sha256::init(digest);
    long long total = 0;
    for (;;) {
        ssize_t n = fdio::read_some(fd, read_buf, read_size);
        if (n < 0) {
            std::perror("bench_sink: read");
            return false;
        }
        if (n == 0)
            break;
        total += n;
        if (hash)
            sha256::update(digest, read_buf, std::size_t(n));
    }
    if (hash) {
        char hex[sha256::hex_size];
        sha256::final_hex(digest, hex);
        std::printf("%lld %s\n", total, hex);
    } else {
        std::printf("%lld\n", total);
    }
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr, "usage: bench_sink ADDRESS PORT [--count N] [--sha256] [--ready FILE] "
                             "[--timeout SECONDS]\n");
        return 2;
    }
    alarm(unsigned(opt.timeout));
    fdio::unique_fd listener(listen_on(opt));
    if (!listener.valid())
        return 1;
    if (opt.ready && !create_ready_file(opt.ready))
        return 1;
    for (int served = 0; served < opt.count; ++served) {
        int conn = accept(listener.get(), nullptr, nullptr);
        if (conn < 0 && errno == EINTR) {
            --served;
            continue;
        }
        if (conn < 0) {
            std::perror("bench_sink: accept");
            return 1;
        }
        fdio::unique_fd connection(conn);
        if (!drain(connection.get(), opt.hash))
            return 1;
    }
    return 0;
}
