/*
 * Packs and unpacks side-channel messages in a stack buffer big enough for the header and the
 * largest data, so that each message passes in a single system call and neither function keeps
 * state between calls.
 */
#include "side_channel.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace side_channel {
namespace {

// The codes and the length before the data.
constexpr int header_size = 4;

bool known_command(int code) {
    return code >= CUPS_SC_CMD_SOFT_RESET && code < CUPS_SC_CMD_MAX;
}

} // namespace

bool read(int fd, cups_sc_command_t &command, cups_sc_status_t &status, char *data, int &length) {
    char message[header_size + max_data];
    ssize_t got;
    while ((got = ::read(fd, message, sizeof message)) < 0)
        if (errno != EINTR && errno != EAGAIN)
            return false;
    if (got < header_size || !known_command(static_cast<unsigned char>(message[0])))
        return false;
    command = static_cast<cups_sc_command_t>(static_cast<unsigned char>(message[0]));
    // The casts stop sign extension where char is signed: bytes 0x01 and 0xf4 give 256 + 244 =
    // 500, not a negative length.
    const int announced =
        (static_cast<unsigned char>(message[2]) << 8) | static_cast<unsigned char>(message[3]);
    // On entry length is the room in data. The command is already set here, so the caller still
    // learns which one came.
    if (announced > length || announced > got - header_size) {
        status = CUPS_SC_STATUS_TOO_BIG;
        return true;
    }
    status = static_cast<cups_sc_status_t>(static_cast<unsigned char>(message[1]));
    length = announced;
    if (announced > 0)
        std::memcpy(data, message + header_size, static_cast<std::size_t>(announced));
    return true;
}

bool write(int fd, cups_sc_command_t command, cups_sc_status_t status, const char *data, int length,
           int timeout_ms) {
    // Checked before the copy, which therefore stays inside message; data may be null only when
    // length is 0.
    if (!known_command(command) || length < 0 || length > max_data || (length > 0 && !data))
        return false;
    char message[header_size + max_data];
    message[0] = static_cast<char>(command);
    message[1] = static_cast<char>(status);
    message[2] = static_cast<char>(length >> 8);
    message[3] = static_cast<char>(length & 0xff);
    if (length > 0)
        std::memcpy(message + header_size, data, static_cast<std::size_t>(length));
    for (;;) {
        pollfd out = {fd, POLLOUT, 0};
        const int ready = poll(&out, 1, timeout_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        // 0 means the time ran out, a negative value an error other than an interruption.
        if (ready < 1)
            return false;
        const ssize_t put = ::write(fd, message, static_cast<std::size_t>(header_size + length));
        // A partial write counts as failure: read expects a header first, so the remainder sent
        // separately would be misread.
        if (put >= 0)
            return put == header_size + length;
        if (errno != EINTR && errno != EAGAIN)
            return false;
    }
}

} // namespace side_channel
