// bench_floor ADDRESS PORT [USER PAGE-BYTES]
//
// The least a filter must do to carry a job, as one program linked as the
// filter is: connect to ADDRESS:PORT; with USER, run `banner USER` once
// through a pipe and send a page of PAGE-BYTES bytes (the command's output,
// then blanks, or its first PAGE-BYTES bytes); then standard input in sends of 1024 bytes; then
// shut the sending side down and wait for the print server's close. Nothing is recognised, recorded
// or reported. The small-job benchmark divides each sender's time by this one's; the throughput
// benchmark takes it without a banner as the limit of 1 KiB sends.
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string_view>
#include <sys/socket.h>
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

// Waits for the print server's close, dropping what it sends.
void await_close(int fd) {
    char drain[512];
    for (ssize_t n; (n = recv(fd, drain, sizeof drain, 0)) != 0;) {
        if (n < 0 && errno != EINTR)
            return;
    }
}

} // namespace

int main(int argc, char **argv) {
    int port = 0;
    int page_size = 0;
    if ((argc != 3 && argc != 5) || !parse_int(argv[2], 1, 65535, port) ||
        (argc == 5 && !parse_int(argv[4], 1, page_max, page_size))) {
        std::fprintf(stderr, "usage: bench_floor ADDRESS PORT [USER PAGE-BYTES]\n");
        return 2;
    }
    int fd = connect_to(argv[1], port);
    if (fd < 0) {
        std::perror("bench_floor: connect");
        return 1;
    }
    if (argc == 5) {
        if (!make_page(argv[3], page_size)) {
            std::fprintf(stderr, "bench_floor: banner gave no page of %d bytes\n", page_size);
            return 1;
        }
        if (!send_blocks(fd, page, page_size)) {
            std::perror("bench_floor: send");
            return 1;
        }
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
    }
    if (shutdown(fd, SHUT_WR) != 0) {
        std::perror("bench_floor: shutdown");
        return 1;
    }
    await_close(fd);
    close(fd);
    return 0;
}
