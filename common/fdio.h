// The helpers every program of the project shares: a descriptor holder, the
// read and write loops that finish short transfers, and the monotonic clock.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace fdio {

// Owns a descriptor and closes it at the end of its scope.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int owned) : fd_(owned) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release();
    // Closes the descriptor held, if any, and holds fd instead.
    void reset(int fd = -1);
    // Closes the descriptor now; close's result.
    int close();

  private:
    int fd_ = -1;
};

// Writes all length bytes, resuming after signals; false when a write fails.
bool write_all(int fd, const void *data, std::size_t length);
// Sends all length bytes on a socket like write_all; a peer that has gone
// away makes it fail with EPIPE instead of raising SIGPIPE.
bool send_all(int fd, const void *data, std::size_t length);
// One read of up to length bytes, resumed after signals; the read's result.
ssize_t read_some(int fd, void *data, std::size_t length);
// Milliseconds on the monotonic clock.
long long now_ms();
// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file or socket the program opens lands on them; false when one
// stays closed.
bool open_standard_descriptors();

} // namespace fdio
