#include "fdio.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fdio {

namespace {

// The loop of write_all and send_all: write(2), or send(2) without SIGPIPE.
bool put_all(int fd, const void *data, std::size_t length, bool socket) {
    const char *bytes = static_cast<const char *>(data);
    std::size_t done = 0;
    while (done < length) {
        // The kernel may take only part: if 4 of 10 bytes go, the next round offers the 6 from
        // offset 4.
        const ssize_t n = socket ? send(fd, bytes + done, length - done, MSG_NOSIGNAL)
                                 : write(fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // EAGAIN on a non-blocking descriptor ends here too, perhaps with part of the data
            // already written.
            return false;
        }
    }
    return true;
}

} // namespace

int unique_fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void unique_fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

int unique_fd::close() {
    // Ownership is dropped before the close, so a later reset() cannot close the same number
    // again, even if this close fails.
    return ::close(release());
}

bool write_all(int fd, const void *data, std::size_t length) {
    return put_all(fd, data, length, false);
}

bool send_all(int fd, const void *data, std::size_t length) {
    return put_all(fd, data, length, true);
}

ssize_t read_some(int fd, void *data, std::size_t length) {
    for (;;) {
        const ssize_t n = read(fd, data, length);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

long long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Both divisions truncate: 2 s and 345678901 ns give 2345.
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool open_standard_descriptors() {
    // One look at all three: poll marks a closed descriptor POLLNVAL.
    pollfd standard[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (poll(standard, 3, 0) < 0)
        return false;
    for (int fd = 0; fd <= 2; ++fd) {
        if ((standard[fd].revents & POLLNVAL) == 0)
            continue;
        // The lowest free descriptor is fd, as the lower ones are open.
        const int null = open("/dev/null", O_RDWR);
        if (null != fd) {
            if (null >= 0)
                ::close(null);
            return false;
        }
    }
    return true;
}

} // namespace fdio
