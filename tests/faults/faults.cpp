#include "faults.h"

#include "sha256.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace faults {

harness::result run_vorset(const char *program, const std::string &conf, const std::string &host,
                           harness::command *shown) {
    harness::temp_dir dir;
    harness::write_file(dir / "vorprint.conf", conf);
    harness::command cmd;
    cmd.argv = {program, host};
    cmd.cwd = dir.path();
    cmd.timeout = 60;
    harness::result res = harness::run(cmd);
    if (shown)
        *shown = cmd;
    return res;
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    sha256::state state;
    sha256::init(state);
    sha256::update(state, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    char hex[sha256::hex_size];
    sha256::final_hex(state, hex);
    return hex;
}

feeder::feeder() : path_(dir_ / "input") {
    if (mkfifo(path_.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    // Read and write, so that the open does not wait for a reader; the
    // program's open for reading then finds a writer at once.
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        throw std::runtime_error("cannot open the feeder FIFO");
}

feeder::~feeder() {
    close();
}

// Gives up after 30 s without progress: the reader may have died, and the
// test's own read end keeps the FIFO from reporting that.
bool feeder::write(std::string_view data) {
    int idle_ms = 0;
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            idle_ms = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (idle_ms >= 30000)
            return false;
        pollfd out = {fd_, POLLOUT, 0};
        poll(&out, 1, 100);
        idle_ms += 100;
    }
    return true;
}

void feeder::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace faults
