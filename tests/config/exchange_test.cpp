// The byte layout of the basic settings and the LPD parameters on the wire.
#include "exchange.h"
#include "records.h"
#include "sample_wire.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>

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
    net.pdl_mask = {0x03, 0x04, 0x00, 0x0F};
    net.powerup_status = 0;
    std::array<std::uint8_t, exchange::lpd_size> block;
    block.fill(0xA5);
    exchange::pack_lpd_parameters(net, block);
    // The sample's LPD bytes, after its echo.
    const bytes sample = sample_echo_and_lpd();
    EXPECT_EQ(hex_lines(bytes(block.begin(), block.end())),
              hex_lines(bytes(sample.begin() + 1, sample.end())));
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
