// The banner command's output on its way to the printer: read in pieces
// from a descriptor, each newline turned into CR LF, and CR LF added after
// a last line without newline.
//
// The input is the command's whole output. Besides memory errors the target
// checks the pieces (at most piece_max bytes, a newline only at the end) and
// that the converted output is exactly the input with LF made CR LF.
#include "filter/banner.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

std::string expected(const std::uint8_t *data, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            out += '\r';
        out += static_cast<char>(data[i]);
    }
    if (size > 0 && data[size - 1] != '\n')
        out += "\r\n";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const int fd = memfd_create("banner-output", 0);
    check(fd >= 0);
    check(ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0);
    check(size == 0 || write(fd, data, size) == static_cast<ssize_t>(size));
    check(lseek(fd, 0, SEEK_SET) == 0);

    auto reader = std::make_unique<banner::piece_reader>();
    reader->fd = fd;
    banner::line_state state;
    std::string converted;
    std::size_t taken = 0;
    for (;;) {
        auto piece = std::make_unique<char[]>(banner::piece_max);
        const int n = banner::next_piece(*reader, piece.get());
        check(n >= 0 && n <= banner::piece_max);
        if (n == 0)
            break;
        const void *newline = std::memchr(piece.get(), '\n', static_cast<std::size_t>(n));
        check(newline == nullptr || newline == piece.get() + n - 1);
        check(std::memcmp(piece.get(), data + taken, static_cast<std::size_t>(n)) == 0);
        taken += static_cast<std::size_t>(n);
        auto out = std::make_unique<char[]>(static_cast<std::size_t>(n) + 1);
        const int m = banner::convert_piece(state, piece.get(), n, out.get());
        check(m >= 0 && m <= n + 1);
        converted.append(out.get(), static_cast<std::size_t>(m));
    }
    check(taken == size);
    char end[2];
    const int e = banner::finish_output(state, end);
    check(e >= 0 && e <= 2);
    converted.append(end, static_cast<std::size_t>(e));
    check(converted == expected(data, size));
    return 0;
}
