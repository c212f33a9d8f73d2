#include "exchange.h"

#include "fdio.h"
#include "run.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

namespace exchange {

namespace {

using wire::basic_field;
using wire::lpd_field;
using wire::serial_field;

// Also the byte sent back as the echo, so it must stay a one-byte object whose address can be
// taken.
constexpr std::uint8_t answer_taken = 1;
constexpr std::uint8_t answer_server_error = 0;

constexpr std::string_view socket_failed = "\nclient: can't open stream socket.\n";
constexpr std::string_view connect_failed = "\nclient: can't connect with the server.\n";
constexpr std::string_view read_failed = "Vorset: Couldn't read Acknowledgment from socket.\n";
// Covers both a stream that ends before the first answer and an answer byte other than 0 or 1.
constexpr std::string_view bad_answer = "Vorset: Error reading Acknowledgment from server.\n";
constexpr std::string_view server_error = "Vorset: Error on server end.\n";
// The echo of the first answer reports with the banner byte's text.
constexpr std::string_view echo_failed = wire::lpd_fields[0].message;

// A number big-endian over the width of its field, which lies at base plus the field's offset.
template <typename Row>
void put_number(std::span<std::uint8_t, basic_size> out, int base, const Row &row,
                std::uint32_t value) {
    // Filling from the last byte backwards puts the low byte at the highest offset: 0x1234 in a
    // field of width 2 becomes 0x12, 0x34. Bits that do not fit the width are dropped without an
    // error.
    for (int i = row.width - 1; i >= 0; --i) {
        out[static_cast<std::size_t>(base + row.offset + i)] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

void put(std::span<std::uint8_t, basic_size> out, basic_field field, std::uint32_t value) {
    put_number(out, 0, wire::basic(field), value);
}

// A text field: the text, its terminator, then zeros to the end of the field.
template <std::size_t width>
void put_text(std::span<std::uint8_t, basic_size> out, basic_field field,
              const std::array<char, width> &text) {
    static_assert(width <= basic_size, "a text record wider than the whole basic settings");
    const wire::basic_row &row = wire::basic(field);
    const std::size_t length = strnlen(text.data(), width - 1);
    std::memset(&out[static_cast<std::size_t>(row.offset)], 0, static_cast<std::size_t>(row.width));
    std::memcpy(&out[static_cast<std::size_t>(row.offset)], text.data(), length);
}

void put_serial_image(std::span<std::uint8_t, basic_size> out,
                      const records::serial_settings &serial) {
    const int base = wire::basic(basic_field::serial_image).offset;
    std::memset(&out[static_cast<std::size_t>(base)], 0, wire::serial_image_size);
    auto put_serial = [&](serial_field field, std::uint32_t value) {
        put_number(out, base, wire::serial(field), value);
    };
    put_serial(serial_field::baud_code, static_cast<std::uint32_t>(serial.baud_code));
    put_serial(serial_field::data_bits_code, serial.data_bits_code);
    put_serial(serial_field::stop_bits_code, serial.stop_bits_code);
    put_serial(serial_field::parity_code, serial.parity_code);
    put_serial(serial_field::reserved, serial.reserved);
    put_serial(serial_field::ready_busy, static_cast<std::uint16_t>(serial.ready_busy));
    put_serial(serial_field::xon_xoff, static_cast<std::uint16_t>(serial.xon_xoff));
    const wire::serial_row &tail = wire::serial(serial_field::reserved_tail);
    static_assert(records::serial_reserved_size == wire::serial_fields.back().width,
                  "the serial record's reserved tail (records::serial_reserved_size) fills the "
                  "image's last field (serial_fields in wire.h)");
    std::memcpy(&out[static_cast<std::size_t>(base + tail.offset)], serial.reserved_tail.data(),
                serial.reserved_tail.size());
}

// The text fields fit their records' arrays, terminator included.
static_assert(wire::basic(basic_field::sys_description).width == records::sys_description_room + 1,
              "sys_description's field in basic_fields (wire.h) holds the record's text and its "
              "terminator (records::sys_description_room + 1)");
static_assert(wire::basic(basic_field::sys_object_id).width == records::sys_object_id_room + 1,
              "sys_object_id's field in basic_fields (wire.h) holds the record's text and its "
              "terminator (records::sys_object_id_room + 1)");

// Waits until fd is ready for events, at most wait_ms; false on time-out or error.
bool wait_ready(int fd, short events, long long wait_ms) {
    // The deadline is set once, so signals cannot stretch the wait: with 5000 ms and an
    // interruption after 2000, the next poll gets about 3000.
    const long long deadline = fdio::now_ms() + wait_ms;
    for (;;) {
        long long left = deadline - fdio::now_ms();
        // A negative time-out would make poll wait without limit; 0 gives one last look instead.
        if (left < 0)
            left = 0;
        pollfd entry{fd, events, 0};
        int ready = poll(&entry, 1, static_cast<int>(left));
        // An error or a hang-up also counts as ready, so callers must find out themselves what
        // happened.
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// One connection attempt, bounded by wait_ms.
bool connect_bounded(int fd, const sockaddr_in &address, long long wait_ms) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        // With either error the attempt goes on in the background, so it is waited for below
        // rather than started again.
        if (errno != EINPROGRESS && errno != EINTR)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        // Becoming writable only says that the attempt is over; SO_ERROR tells whether it
        // succeeded.
        if (!wait_ready(fd, POLLOUT, wait_ms) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return false;
    }
    // The sends that follow need blocking mode back: otherwise a full send buffer would fail with
    // EAGAIN instead of waiting.
    return fcntl(fd, F_SETFL, flags) == 0;
}

// The connection to the print server; closed when an error report unwinds
// past its holder, otherwise by the holder's close(), whose result the run returns.
fdio::unique_fd open_connection(std::uint32_t address, long long wait_ms) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(wire::config_port));
    // Already in network byte order, so unlike the port it is stored unconverted.
    server.sin_addr.s_addr = address;
    fdio::unique_fd link(socket(AF_INET, SOCK_STREAM, 0));
    if (!link.valid())
        run::conf_error(socket_failed);
    if (!connect_bounded(link.get(), server, wait_ms))
        run::conf_error(connect_failed);
    return link;
}

void write_field(int fd, const std::uint8_t *data, int width, std::string_view message) {
    if (!fdio::send_all(fd, data, static_cast<std::size_t>(width)))
        run::conf_error(message);
}

// An end of stream is kept apart from an error because the second answer treats them differently:
// the end counts as acceptance, an error as missing LPD support.
enum class answer { byte, end, error };

// Reads one answer byte within wait_ms; a time-out counts as a read error.
answer read_answer(int fd, std::uint8_t &byte, long long wait_ms) {
    if (!wait_ready(fd, POLLIN, wait_ms))
        return answer::error;
    const ssize_t got = fdio::read_some(fd, &byte, 1);
    if (got == 1)
        return answer::byte;
    if (got == 0)
        return answer::end;
    return answer::error;
}

// The format must take exactly one string, so fixed texts are passed through "%s". The flush shows
// progress before the next wait even when stdout is a pipe or a file.
void print_now(const char *format, const char *host) {
    std::printf(format, host);
    std::fflush(stdout);
}

// Bytes leave in the order of the table's rows, not of their offsets, so the rows must stand in
// wire order. One send for each row lets a failure report that field's own message.
void send_basic_settings(int fd, const std::array<std::uint8_t, basic_size> &block) {
    for (const wire::basic_row &row : wire::basic_fields)
        write_field(fd, &block[static_cast<std::size_t>(row.offset)], row.width, row.message);
}

// Reports an answer other than 1: 0 is an error on the print server's side,
// anything else no answer at all.
void require_taken(std::uint8_t byte) {
    if (byte == answer_server_error)
        run::conf_error(server_error);
    if (byte != answer_taken)
        run::conf_error(bad_answer);
}

// Takes the first answer, which must be 1, and echoes it.
void take_first_answer(int fd, const char *host, long long wait_ms) {
    std::uint8_t byte = 0;
    switch (read_answer(fd, byte, wait_ms)) {
    // This case and the next need no break, since conf_error does not come back.
    case answer::error:
        run::conf_error(read_failed);
    case answer::end:
        run::conf_error(bad_answer);
    case answer::byte:
        break;
    }
    require_taken(byte);
    print_now("\nVorset(%s) : Basic TCP/IP configuration succeeded.\n", host);
    print_now("%s", "\nVorset: Sending LPD parameters...\n\n");
    write_field(fd, &answer_taken, 1, echo_failed);
}

void send_lpd_parameters(int fd, const records::net_settings &net) {
    std::array<std::uint8_t, lpd_size> block{};
    pack_lpd_parameters(net, block);
    for (const wire::lpd_row &row : wire::lpd_fields)
        write_field(fd, &block[static_cast<std::size_t>(wire::lpd(row.field))], 1, row.message);
}

// Takes the second answer; false when it cannot be read, which means a print
// server whose ROM takes no LPD parameters: its basic settings stand.
bool take_second_answer(int fd, const char *host, long long wait_ms) {
    std::uint8_t byte = 0;
    switch (read_answer(fd, byte, wait_ms)) {
    // A time-out lands here too, so a server that stays silent is reported only after the full
    // wait.
    case answer::error:
        print_now("%s", "Vorset: LPD is not supported by this Rom Release.\n");
        print_now("\nVorset: Successfully reconfigured %s.\n", host);
        return false;
    case answer::end:
        // The end of the stream leaves the first answer, 1, standing.
        byte = answer_taken;
        break;
    case answer::byte:
        break;
    }
    // A byte that was read still has to be 1; a 0 here ends the run although the basic settings
    // were accepted.
    require_taken(byte);
    print_now("Vorset: Successfully reconfigured %s.\n", host);
    return true;
}

} // namespace

void pack_basic_settings(const records::settings &values, std::span<std::uint8_t, basic_size> out) {
    const records::net_settings &net = values.net;
    put(out, basic_field::ip_address, net.ip_address);
    put(out, basic_field::subnet_mask, net.subnet_mask);
    put(out, basic_field::forward_broadcast, net.forward_broadcast);
    put(out, basic_field::trailers, net.trailers);
    put(out, basic_field::base_port, static_cast<std::uint32_t>(net.base_port));
    put(out, basic_field::keepalive, net.keepalive);
    // The cast undoes the signed storage: an MTU of 40000 is held as -25536 and goes out as
    // 0x9C40, which is 40000 again.
    put(out, basic_field::mtu, static_cast<std::uint16_t>(net.mtu));
    put(out, basic_field::broadcast, net.broadcast);
    put_text(out, basic_field::sys_description, net.sys_description);
    put_text(out, basic_field::sys_object_id, net.sys_object_id);
    put(out, basic_field::ethernet, net.ethernet);
    put(out, basic_field::default_router, net.default_router);
    put(out, basic_field::serial_direction, values.direction);
    put_serial_image(out, values.serial);
    put(out, basic_field::protocol_flags, values.flags);
}

void pack_lpd_parameters(const records::net_settings &net, std::span<std::uint8_t, lpd_size> out) {
    out[wire::lpd(lpd_field::banner_on)] = net.banner_on;
    // The port masks lie end to end from port 1 up to the power-up status.
    static_assert(wire::lpd(lpd_field::powerup_status) - wire::lpd(lpd_field::port_1) ==
                      records::port_count,
                  "a port mask in lpd_field and lpd_fields (wire.h) for each of "
                  "records::port_count, end to end from port_1 up to powerup_status");
    for (std::size_t port = 0; port < net.pdl_mask.size(); ++port)
        out[wire::lpd(lpd_field::port_1) + port] = net.pdl_mask[port];
    out[wire::lpd(lpd_field::powerup_status)] = net.powerup_status;
}

// The descriptor stays the caller's to close. The LPD parameters are sent only once the first
// answer has been accepted.
bool hold_exchange(int fd, const records::settings &values, const char *host, long long wait_ms) {
    std::array<std::uint8_t, basic_size> basic{};
    pack_basic_settings(values, basic);
    send_basic_settings(fd, basic);
    take_first_answer(fd, host, wait_ms);
    send_lpd_parameters(fd, values.net);
    return take_second_answer(fd, host, wait_ms);
}

int send_configuration_details(const records::settings &values, std::uint32_t address,
                               const char *host, int wait_seconds) {
    // The limit starts afresh for the connection and for each of the two answers, so 10 seconds
    // allow up to 30 seconds of such waiting.
    const long long wait_ms = static_cast<long long>(wait_seconds) * 1000;
    fdio::unique_fd link = open_connection(address, wait_ms);
    if (!hold_exchange(link.get(), values, host, wait_ms)) {
        // The result of closing is dropped here: the basic settings were accepted, so the run
        // counts as successful.
        link.close();
        return 0;
    }
    return link.close();
}

} // namespace exchange
