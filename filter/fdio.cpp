/*
 * Wraps the raw system calls so that callers see neither leaked descriptors nor calls cut off by
 * signals.
 */
#include "fdio.h"

#include <cerrno>
#include <unistd.h>

namespace fdio {

unique_fd::~unique_fd() {
    if (fd >= 0) {
        close(fd);
    }
}

bool write_all(int fd, const char *data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, data + done, length - done);
        if (n > 0) {
            // After a short write of 100 of 128 bytes, the next pass writes the last 28.
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

ssize_t read_some(int fd, char *data, std::size_t length) {
    for (;;) {
        const ssize_t n = read(fd, data, length);
        // End of input (0) returns here too; only EINTR reads again.
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

} // namespace fdio
