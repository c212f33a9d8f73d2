// Descriptor ownership and the plain read/write loops of the filter.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace fdio {

// Owns a descriptor and closes it at the end of its scope.
struct unique_fd {
    int fd = -1;
    unique_fd() = default;
    explicit unique_fd(int owned) : fd(owned) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd();
};

// Writes all length bytes, resuming after signals; false when a write fails.
bool write_all(int fd, const char *data, std::size_t length);
// One read of up to length bytes, resumed after signals; the read's result.
ssize_t read_some(int fd, char *data, std::size_t length);

} // namespace fdio
