// The byte layout of the basic settings and the LPD parameters on the wire,
// and what a failed write of each field reports.
#include "conf_error_catch.h"
#include "exchange.h"
#include "records.h"
#include "sample_wire.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// The descriptor whose sends fail, and after how many bytes sent on it.
int failing_fd = -1;
std::size_t fail_at = 0;
// The bytes sent on failing_fd so far.
std::size_t sent_so_far = 0;

} // namespace

// The send(2) of this test program, which the exchange's sending reaches
// through fdio::send_all: on failing_fd it fails with EPIPE once fail_at
// bytes have gone, and otherwise is the system's own.
extern "C" ssize_t send(int fd, const void *data, size_t length, int flags) {
    if (fd == failing_fd && sent_so_far >= fail_at) {
        errno = EPIPE;
        return -1;
    }
    const ssize_t sent = syscall(SYS_sendto, fd, data, length, flags, nullptr, 0);
    if (fd == failing_fd && sent > 0)
        sent_so_far += static_cast<std::size_t>(sent);
    return sent;
}

namespace {

using namespace conf_test;

bytes basic_block(const records::settings &values) {
    std::array<std::uint8_t, exchange::basic_size> block;
    block.fill(0xA5); // every byte must be written
    exchange::pack_basic_settings(values, block);
    return bytes(block.begin(), block.end());
}

void copy_text(const std::string &t, char *field) {
    t.copy(field, t.size());
}

TEST(exchange_packing, lays_out_the_sample_settings) {
    records::settings initial;
    records::initialise(initial);
    records::net_settings &net = initial.net;
    records::serial_settings &serial = initial.serial;
    net.ip_address = 0x0A010203;
    net.subnet_mask = 0xFFFFFF00;
    net.base_port = 515;
    net.keepalive = 1;
    net.mtu = 576;
    copy_text("Printer server, room 12\n", net.sys_description.data());
    copy_text("1.3.6.1", net.sys_object_id.data());
    net.ethernet = 1;
    net.default_router = 0x0A0102FE;
    initial.direction = 1;
    serial.data_bits_code = 3;
    serial.stop_bits_code = 1;
    serial.xon_xoff = 0;
    initial.flags = 0x09;

    const bytes expected = sample_basic_settings();
    ASSERT_EQ(expected.size(), basic_size);
    EXPECT_EQ(hex_lines(basic_block(initial)), hex_lines(expected));
}

TEST(exchange_packing, sends_the_initial_values_of_fields_no_entry_set) {
    records::settings initial;
    records::initialise(initial);
    const bytes expected = initial_basic_settings();
    ASSERT_EQ(expected.size(), basic_size);
    EXPECT_EQ(hex_lines(basic_block(initial)), hex_lines(expected));
}

TEST(exchange_packing, puts_multi_byte_numbers_big_endian_at_their_offsets) {
    records::settings values;
    values.net.ip_address = 0x0A010203;
    values.net.mtu = 1500;
    values.net.base_port = 2147483647;
    values.serial.baud_code = 3;
    values.flags = 0x1B;
    const bytes block = basic_block(values);
    struct row {
        const char *name;
        std::size_t offset;
        bytes expected;
    };
    const std::vector<row> rows = {
        {"ip_address", 0, {0x0A, 0x01, 0x02, 0x03}},
        {"base_port", 10, {0x7F, 0xFF, 0xFF, 0xFF}},
        {"mtu", 15, {0x05, 0xDC}},
        {"baud_code", 137, {0x00, 0x00, 0x00, 0x03}},
        {"protocol_flags", 285, {0x00, 0x00, 0x00, 0x1B}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(hex_lines(bytes(block.begin() + static_cast<long>(r.offset),
                                  block.begin() + static_cast<long>(r.offset + r.expected.size()))),
                  hex_lines(r.expected));
    }
    values.net.mtu = -1; // 65535 read, its low 16 bits kept
    const bytes negative = basic_block(values);
    EXPECT_EQ(hex_lines(bytes(negative.begin() + 15, negative.begin() + 17)), "FF FF");
}

TEST(exchange_packing, ends_full_texts_with_their_terminator) {
    records::settings values;
    copy_text(std::string(79, 'd'), values.net.sys_description.data());
    copy_text(std::string(32, 'o'), values.net.sys_object_id.data());
    const bytes block = basic_block(values);
    EXPECT_EQ(hex_lines(bytes(block.begin() + 18, block.begin() + 98)),
              hex_lines(text(std::string(79, 'd'), 80)));
    EXPECT_EQ(hex_lines(bytes(block.begin() + 98, block.begin() + 131)),
              hex_lines(text(std::string(32, 'o'), 33)));
}

TEST(exchange_packing, lays_out_the_lpd_parameters) {
    records::net_settings net;
    net.banner_on = 1;
    net.pdl_mask = sample_masks;
    net.powerup_status = 0;
    std::array<std::uint8_t, exchange::lpd_size> block;
    block.fill(0xA5);
    exchange::pack_lpd_parameters(net, block);
    // The sample's LPD bytes, after its echo.
    const bytes sample = sample_echo_and_lpd();
    EXPECT_EQ(hex_lines(bytes(block.begin(), block.end())),
              hex_lines(bytes(sample.begin() + 1, sample.end())));
}

// Where each field that goes out in a write of its own starts, in the order
// of write_failed_messages: the basic settings' fields, the echo, the LPD bytes.
std::vector<std::size_t> write_offsets() {
    std::vector<std::size_t> offsets = {0,  4,  8,   9,   10,  14,  15, 17,
                                        18, 98, 131, 132, 136, 137, 285};
    for (std::size_t i = 0; i < echo_and_lpd_size; ++i)
        offsets.push_back(basic_size + i);
    return offsets;
}

TEST(exchange_sending, reports_the_write_that_failed_by_its_field) {
    const std::vector<std::size_t> offsets = write_offsets();
    ASSERT_EQ(offsets.size(), write_failed_messages.size());
    records::settings initial;
    records::initialise(initial);
    const std::string all = as_string(initial_basic_settings()) + as_string(initial_echo_and_lpd());
    // The sends fail at each field in turn, and at none after the last.
    for (std::size_t row = 0; row <= offsets.size(); ++row) {
        const bool fails = row < offsets.size();
        const std::size_t at = fails ? offsets[row] : exchange_size;
        SCOPED_TRACE("sends fail after " + std::to_string(at) + " bytes");
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // Both acknowledgements wait in the socket before they are read.
        ASSERT_EQ(write(pair[1], "\x01\x01", 2), 2);
        failing_fd = pair[0];
        fail_at = at;
        sent_so_far = 0;
        bool lpd_taken = false;
        std::optional<std::string> report;
        std::string printed;
        if (fails) {
            report = error_report(
                [&] { lpd_taken = exchange::hold_exchange(pair[0], initial, "printer", 1000); });
        } else {
            testing::internal::CaptureStdout();
            lpd_taken = exchange::hold_exchange(pair[0], initial, "printer", 1000);
            printed = testing::internal::GetCapturedStdout();
        }
        failing_fd = -1;
        close(pair[0]);
        std::string received(exchange_size + 1, '\0');
        const ssize_t got = recv(pair[1], received.data(), received.size(), MSG_DONTWAIT);
        close(pair[1]);
        received.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        EXPECT_EQ(hex_lines(bytes(received.begin(), received.end())),
                  hex_lines(bytes(all.begin(), all.begin() + static_cast<long>(at))));
        if (!fails) {
            EXPECT_EQ(printed, basic_success("printer") + reconfigured("printer"));
            EXPECT_TRUE(lpd_taken);
            continue;
        }
        const std::string before = at < basic_size ? "" : basic_success("printer");
        ASSERT_TRUE(report) << "no error report";
        EXPECT_EQ(*report, before + report_of(write_failed_messages[row]));
    }
}

// The one place where the sizes are written out: as the print server's
// exchange defines them, which every other test takes from the layout.
TEST(exchange_layout, has_the_sizes_of_the_print_servers_exchange) {
    EXPECT_EQ(wire::basic_size, 289);
    EXPECT_EQ(wire::lpd_size, 6);
    EXPECT_EQ(exchange_size, 296u);
    EXPECT_EQ(wire::config_port, 10000);
}

} // namespace
