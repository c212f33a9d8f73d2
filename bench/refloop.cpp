// bench_refloop ADDRESS PORT
//
// The reference sender for the throughput benchmark: the filter's transfer
// loop at its plainest. Standard input is taken with getc into a 1024-byte
// block, each block goes out in one send, and the end of input closes the
// connection. Nothing else (no banner, no recognition, no retries).
#include <arpa/inet.h>
#include <charconv>
#include <cstdio>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int block_size = 1024;
char block[block_size];

int read_block() {
    int count = 0;
    while (count < block_size) {
        int c = getc(stdin);
        if (c == EOF)
            break;
        block[count++] = char(c);
    }
    return count;
}

// Returns a socket connected to address:port, or -1.
int connect_to(const char *address, std::string_view port_text) {
    int port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535 || inet_pton(AF_INET, address, &addr.sin_addr) != 1)
        return -1;
    addr.sin_port = htons(std::uint16_t(port));
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_refloop ADDRESS PORT\n");
        return 2;
    }
    int fd = connect_to(argv[1], argv[2]);
    if (fd < 0) {
        std::perror("bench_refloop: connect");
        return 1;
    }
    for (int n = read_block(); n > 0; n = read_block())
        send(fd, block, std::size_t(n), 0);
    close(fd);
    return 0;
}
