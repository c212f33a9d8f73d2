#include "exchange.h"

#include "run.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

// The bound on the connection attempt and on each acknowledgement; the
// test build lowers it.
#ifndef VORSET_WAIT_SECONDS
#define VORSET_WAIT_SECONDS 30
#endif

namespace exchange {

namespace {

constexpr std::uint16_t configuration_port = 10000;
constexpr int wait_seconds = VORSET_WAIT_SECONDS;
constexpr int serial_image_size = 148;

constexpr std::uint8_t answer_taken = 1;
constexpr std::uint8_t answer_server_error = 0;

constexpr std::string_view socket_failed = "\nclient: can't open stream socket.\n";
constexpr std::string_view connect_failed = "\nclient: can't connect with the server.\n";
constexpr std::string_view read_failed = "Vorset: Couldn't read Acknowledgment from socket.\n";
constexpr std::string_view bad_answer = "Vorset: Error reading Acknowledgment from server.\n";
constexpr std::string_view server_error = "Vorset: Error on server end.\n";
// The echo of the first answer reports with the banner byte's text.
constexpr std::string_view echo_failed = "Vorset: Couldn't write banner on/off to socket.\n";

// One field of the basic settings: where it lies, and what a failed write of it reports.
struct field_row {
    int offset;
    int width;
    std::string_view message;
};

constexpr std::array<field_row, 15> basic_fields = {{
    {0, 4, "Vorset: Couldn't write Internet Address to socket.\n"},
    {4, 4, "Vorset: Couldn't write Subnet Mask to socket.\n"},
    {8, 1, "Vorset: Couldn't write Forward Broadcast to socket.\n"},
    {9, 1, "Vorset: Couldn't write Trailers to socket.\n"},
    {10, 4, "Vorset: Couldn't write Base Port Number to socket.\n"},
    {14, 1, "Vorset: Couldn't write Keepalive to socket.\n"},
    {15, 2, "Vorset: Couldn't write Max. Transmission Unit to socket.\n"},
    {17, 1, "Vorset: Couldn't write Broadcast to socket.\n"},
    {18, 80, "Vorset: Couldn't write System Description to socket.\n"},
    {98, 33, "Vorset: Couldn't write System Object ID to socket.\n"},
    {131, 1, "Vorset: Couldn't write Ethernet to socket.\n"},
    {132, 4, "Vorset: Couldn't write default router IP Address to socket.\n"},
    {136, 1, "Vorset: Couldn't write <Serial in or out> to socket.\n"},
    {137, serial_image_size, "Vorset: Couldn't write Serial Config Info to socket.\n"},
    {285, 4, "Vorset: Couldn't write Protocols Info to socket.\n"},
}};

constexpr bool fields_tile_the_block() {
    int next = 0;
    for (const field_row &row : basic_fields) {
        if (row.offset != next)
            return false;
        next += row.width;
    }
    return next == basic_size;
}
static_assert(fields_tile_the_block());

constexpr std::array<std::string_view, lpd_size> lpd_messages = {
    "Vorset: Couldn't write banner on/off to socket.\n",
    "Vorset: Couldn't write port 1 pdl mask to socket.\n",
    "Vorset: Couldn't write port 2 pdl mask to socket.\n",
    "Vorset: Couldn't write port 3 pdl mask to socket.\n",
    "Vorset: Couldn't write port 4 pdl mask to socket.\n",
    "Vorset: Couldn't write PowerUP Status information to socket.\n",
};

template <std::size_t size>
void put_u32(std::span<std::uint8_t, size> out, int offset, std::uint32_t value) {
    out[offset] = static_cast<std::uint8_t>(value >> 24);
    out[offset + 1] = static_cast<std::uint8_t>(value >> 16);
    out[offset + 2] = static_cast<std::uint8_t>(value >> 8);
    out[offset + 3] = static_cast<std::uint8_t>(value);
}

template <std::size_t size>
void put_u16(std::span<std::uint8_t, size> out, int offset, std::uint16_t value) {
    out[offset] = static_cast<std::uint8_t>(value >> 8);
    out[offset + 1] = static_cast<std::uint8_t>(value);
}

// A text field: the text, its terminator, then zeros to the end of the field.
template <std::size_t size, std::size_t width>
void put_text(std::span<std::uint8_t, size> out, int offset, const std::array<char, width> &text) {
    std::size_t length = strnlen(text.data(), width - 1);
    std::memset(&out[offset], 0, width);
    std::memcpy(&out[offset], text.data(), length);
}

template <std::size_t size>
void put_serial_image(std::span<std::uint8_t, size> out, int offset,
                      const records::serial_settings &serial) {
    std::memset(&out[offset], 0, serial_image_size);
    put_u32(out, offset, static_cast<std::uint32_t>(serial.baud_code));
    out[offset + 4] = serial.data_bits_code;
    out[offset + 5] = serial.stop_bits_code;
    out[offset + 6] = serial.parity_code;
    out[offset + 7] = serial.reserved;
    put_u16(out, offset + 8, static_cast<std::uint16_t>(serial.ready_busy));
    put_u16(out, offset + 10, static_cast<std::uint16_t>(serial.xon_xoff));
    std::memcpy(&out[offset + 12], serial.reserved_tail.data(), serial.reserved_tail.size());
}

// The connection to the print server; closed when an error report unwinds
// past it, otherwise by close() whose result the run returns.
class connection {
  public:
    explicit connection(int fd) : fd_(fd) {}
    ~connection() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    int fd() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    int close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

  private:
    int fd_;
};

long now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Waits until fd is ready for events, at most wait_seconds; false on time-out or error.
bool wait_ready(int fd, short events) {
    const long deadline = now_ms() + wait_seconds * 1000L;
    for (;;) {
        long left = deadline - now_ms();
        if (left < 0)
            left = 0;
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// One connection attempt, bounded in time.
bool connect_bounded(int fd, const sockaddr_in &address) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS && errno != EINTR)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        if (!wait_ready(fd, POLLOUT) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    return fcntl(fd, F_SETFL, flags) == 0;
}

int open_connection(std::uint32_t address) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(configuration_port);
    server.sin_addr.s_addr = address;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        run::conf_error(socket_failed);
    connection holder(fd);
    if (!connect_bounded(fd, server))
        run::conf_error(connect_failed);
    return holder.release();
}

// Sends all of data, going on after a short write and resuming after an
// interruption. A peer that has gone away is an error, not a signal.
bool write_all(int fd, const std::uint8_t *data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void write_field(int fd, const std::uint8_t *data, int width, std::string_view message) {
    if (!write_all(fd, data, static_cast<std::size_t>(width)))
        run::conf_error(message);
}

enum class answer { byte, end, error };

// Reads one answer byte within the bound; a time-out counts as a read error.
answer read_answer(int fd, std::uint8_t &byte) {
    if (!wait_ready(fd, POLLIN))
        return answer::error;
    for (;;) {
        ssize_t got = read(fd, &byte, 1);
        if (got == 1)
            return answer::byte;
        if (got == 0)
            return answer::end;
        if (errno != EINTR)
            return answer::error;
    }
}

void print_now(const char *format, const char *host) {
    std::printf(format, host);
    std::fflush(stdout);
}

void send_basic_settings(int fd, const std::array<std::uint8_t, basic_size> &block) {
    for (const field_row &row : basic_fields)
        write_field(fd, &block[static_cast<std::size_t>(row.offset)], row.width, row.message);
}

void take_first_answer(int fd, std::uint8_t &byte, const char *host) {
    switch (read_answer(fd, byte)) {
    case answer::error:
        run::conf_error(read_failed);
    case answer::end:
        run::conf_error(bad_answer);
    case answer::byte:
        break;
    }
    if (byte == answer_server_error)
        run::conf_error(server_error);
    if (byte != answer_taken)
        run::conf_error(bad_answer);
    print_now("\nVorset(%s) : Basic TCP/IP configuration succeeded.\n", host);
    print_now("%s", "\nVorset: Sending LPD parameters...\n\n");
    write_field(fd, &byte, 1, echo_failed);
}

void send_lpd_parameters(int fd, const records::net_settings &net) {
    std::array<std::uint8_t, lpd_size> block{};
    pack_lpd_parameters(net, block);
    for (std::size_t i = 0; i < block.size(); ++i)
        write_field(fd, &block[i], 1, lpd_messages[i]);
}

// A read error here means a print server whose ROM takes no LPD parameters:
// its basic settings stand, and the run ends with success.
void take_second_answer(connection &link, std::uint8_t &byte, const char *host) {
    switch (read_answer(link.fd(), byte)) {
    case answer::error:
        print_now("%s", "Vorset: LPD is not supported by this Rom Release.\n");
        print_now("\nVorset: Successfully reconfigured %s.\n", host);
        link.close();
        std::exit(0);
    case answer::end: // the byte still holds the first answer, 1
    case answer::byte:
        break;
    }
    if (byte == answer_server_error)
        run::conf_error(server_error);
    if (byte != answer_taken)
        run::conf_error(bad_answer);
    print_now("Vorset: Successfully reconfigured %s.\n", host);
}

} // namespace

void pack_basic_settings(const records::net_settings &net, records::serial_direction direction,
                         const records::serial_settings &serial, records::protocol_flags flags,
                         std::span<std::uint8_t, basic_size> out) {
    put_u32(out, 0, net.ip_address);
    put_u32(out, 4, net.subnet_mask);
    out[8] = net.forward_broadcast;
    out[9] = net.trailers;
    put_u32(out, 10, static_cast<std::uint32_t>(net.base_port));
    out[14] = net.keepalive;
    put_u16(out, 15, static_cast<std::uint16_t>(net.mtu));
    out[17] = net.broadcast;
    put_text(out, 18, net.sys_description);
    put_text(out, 98, net.sys_object_id);
    out[131] = net.ethernet;
    put_u32(out, 132, net.default_router);
    out[136] = direction;
    put_serial_image(out, 137, serial);
    put_u32(out, 285, flags);
}

void pack_lpd_parameters(const records::net_settings &net, std::span<std::uint8_t, lpd_size> out) {
    out[0] = net.banner_on;
    for (std::size_t port = 0; port < net.pdl_mask.size(); ++port)
        out[1 + port] = net.pdl_mask[port];
    out[5] = net.powerup_status;
}

int send_configuration_details(const records::net_settings &net,
                               records::serial_direction direction,
                               const records::serial_settings &serial,
                               const records::protocol_flags &flags, std::uint32_t address,
                               const char *host) {
    std::array<std::uint8_t, basic_size> basic{};
    pack_basic_settings(net, direction, serial, flags, basic);

    connection link(open_connection(address));
    send_basic_settings(link.fd(), basic);
    std::uint8_t byte = 0;
    take_first_answer(link.fd(), byte, host);
    send_lpd_parameters(link.fd(), net);
    take_second_answer(link, byte, host);
    return link.close();
}

} // namespace exchange
