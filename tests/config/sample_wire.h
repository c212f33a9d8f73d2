// The one builder of the configuration exchange's bytes in the tests: the
// settings fixtures and the bytes they give on the wire, written out field
// by field (the shipped sample file, the initial values, and a full fixture
// that sets every entry to a value other than its initial one where it
// can), with the exchange's sizes as the tool's layout defines them.
#pragma once

#include "records.h"
#include "wire.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace conf_test {

using bytes = std::vector<std::uint8_t>;

// The basic settings; the echo of the first answer and the LPD parameters
// after them; the whole exchange.
inline constexpr std::size_t basic_size = wire::basic_size;
inline constexpr std::size_t echo_and_lpd_size = 1 + wire::lpd_size;
inline constexpr std::size_t exchange_size = basic_size + echo_and_lpd_size;

inline bytes cat(std::initializer_list<bytes> fields) {
    bytes all;
    for (const bytes &f : fields)
        all.insert(all.end(), f.begin(), f.end());
    return all;
}

inline std::string as_string(const bytes &b) {
    return std::string(b.begin(), b.end());
}

inline bytes zeros(std::size_t count) {
    return bytes(count, 0);
}

// A text field: the text, then zeros to the field's width.
inline bytes text(const std::string &t, std::size_t width) {
    bytes field(width, 0);
    std::copy_n(t.begin(), std::min(t.size(), width), field.begin());
    return field;
}

// Bytes in hexadecimal, 16 to a line, so that a difference shows where it is.
inline std::string hex_lines(const bytes &b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i > 0)
            out += i % 16 == 0 ? '\n' : ' ';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// The mask of each port in the sample file and in the full fixture (their
// lines Port1 to Port4).
inline constexpr auto sample_masks = std::to_array<std::uint8_t>({
    0x03, // port 1: PCL PS
    0x04, // port 2: ASCII
    0x00, // port 3: unused
    0x0F, // port 4: PCL PS ASCII OTHER
});
static_assert(sample_masks.size() == records::port_count,
              "sample_masks: a mask for each port (records::port_count), as its line in "
              "config/vorprint.conf and in full_settings_text gives it");

// The basic settings of the sample file.
inline bytes sample_basic_settings() {
    return cat({
        {0x0A, 0x01, 0x02, 0x03},              // 0   ip_address 10.1.2.3
        {0xFF, 0xFF, 0xFF, 0x00},              // 4   subnet_mask 255.255.255.0
        {0x00},                                // 8   forward_broadcast N
        {0x00},                                // 9   trailers
        {0x00, 0x00, 0x02, 0x03},              // 10  base_port 515
        {0x01},                                // 14  keepalive Y
        {0x02, 0x40},                          // 15  mtu 576
        {0x00},                                // 17  broadcast 0
        text("Printer server, room 12\n", 80), // 18  sys_description
        text("1.3.6.1", 33),                   // 98  sys_object_id
        {0x01},                                // 131 ethernet Y
        {0x0A, 0x01, 0x02, 0xFE},              // 132 default_router 10.1.2.254
        {0x01},                                // 136 serial_direction OUT
        {0x00, 0x00, 0x00, 0x03},              // 137 baud_code 9600
        {0x03},                                // 141 data_bits_code 8
        {0x01},                                // 142 stop_bits_code 1
        {0x10},                                // 143 parity_code none
        {0x00},                                // 144 reserved
        {0x00, 0x01},                          // 145 ready_busy enabled
        {0x00, 0x00},                          // 147 xon_xoff disabled
        zeros(136),                            // 149 reserved
        {0x00, 0x00, 0x00, 0x09},              // 285 protocol_flags Novell, fixed bit
    });
}

// The echo of the first answer and the LPD bytes of the sample file.
inline bytes sample_echo_and_lpd() {
    return cat({
        {0x01},                                          // echo of the first answer
        {0x01},                                          // banner_on ON
        bytes(sample_masks.begin(), sample_masks.end()), // the ports' masks
        {0x00},                                          // powerup_status off
    });
}

// Everything the sample file puts on the wire, in order.
inline std::string sample_exchange() {
    return as_string(sample_basic_settings()) + as_string(sample_echo_and_lpd());
}

// The basic settings of the initial values, which a settings file that sets
// nothing leaves standing.
inline bytes initial_basic_settings() {
    return cat({
        zeros(18),                // 0   addresses, flags, base port, mtu, broadcast
        zeros(80),                // 18  sys_description
        zeros(33),                // 98  sys_object_id
        {0x00},                   // 131 ethernet
        zeros(4),                 // 132 default_router
        {0x00},                   // 136 serial_direction IN
        {0x00, 0x00, 0x00, 0x03}, // 137 baud_code 9600
        {0x00},                   // 141 data_bits_code 5
        {0x03},                   // 142 stop_bits_code 2
        {0x10},                   // 143 parity_code none
        {0x00},                   // 144 reserved
        {0x00, 0x01},             // 145 ready_busy enabled
        {0x00, 0x01},             // 147 xon_xoff enabled
        zeros(136),               // 149 reserved
        {0x00, 0x00, 0x00, 0x1B}, // 285 protocol_flags Novell, Apple, fixed bit, LAT
    });
}

// The echo of the first answer and the LPD bytes of the initial values.
inline bytes initial_echo_and_lpd() {
    return cat({
        {0x01},                // echo of the first answer
        zeros(wire::lpd_size), // banner off, ports unused, power-up status off
    });
}

// Wire bytes with some of them replaced, from offset on.
inline std::string patched(std::string wire, std::size_t offset, const bytes &replacement) {
    wire.replace(offset, replacement.size(), as_string(replacement));
    return wire;
}

// A well-formed vorprint.conf that sets every entry to a value other than
// its initial one where it can.
inline std::string full_settings_text() {
    return "# settings of the print server\n"
           "IPAddress 10.1.2.3\n"
           "SubnetMask 255.255.255.0\n"
           "Forwarding Y\n"
           "BasePort 515\n"
           "Keepalive Y\n"
           "MTU 1500\n"
           "Broadcast 1\n"
           "SysDescription Printer server, room 12\n"
           "SysObjectID 1.3.6.1.4.1\n"
           "Ethernet Y\n"
           "DefaultRouter 10.1.2.254\n"
           "SerialDirection OUT\n"
           "BaudRate 19200\n"
           "DataBits 7\n"
           "StopBits 1.5\n"
           "Parity Odd\n"
           "ReadyBusy Disabled\n"
           "XonXoff Enabled\n"
           "Novell Y\n"
           "Apple N\n"
           "Banner ON\n"
           "Port1 PCL PS\n"
           "Port2 ascii\n"
           "Port3 UNUSED\n"
           "Port4 PCL PS ASCII OTHER\n"
           "LAT N\n"
           "PowerUp on\n";
}

// The basic settings of the full fixture.
inline bytes full_basic_settings() {
    return cat({
        {0x0A, 0x01, 0x02, 0x03},              // 0   ip_address 10.1.2.3
        {0xFF, 0xFF, 0xFF, 0x00},              // 4   subnet_mask 255.255.255.0
        {0x01},                                // 8   forward_broadcast Y
        {0x00},                                // 9   trailers
        {0x00, 0x00, 0x02, 0x03},              // 10  base_port 515
        {0x01},                                // 14  keepalive Y
        {0x05, 0xDC},                          // 15  mtu 1500
        {0x01},                                // 17  broadcast 1 reaches the wire
        text("Printer server, room 12\n", 80), // 18  sys_description with its line end
        text("1.3.6.1.4.1", 33),               // 98  sys_object_id
        {0x01},                                // 131 ethernet Y
        {0x0A, 0x01, 0x02, 0xFE},              // 132 default_router 10.1.2.254
        {0x01},                                // 136 serial_direction OUT
        {0x00, 0x00, 0x00, 0x04},              // 137 baud_code 19200
        {0x02},                                // 141 data_bits_code 7
        {0x02},                                // 142 stop_bits_code 1.5
        {0x04},                                // 143 parity_code odd
        {0x00},                                // 144 reserved
        {0x00, 0x00},                          // 145 ready_busy disabled
        {0x00, 0x01},                          // 147 xon_xoff enabled
        zeros(136),                            // 149 reserved
        {0x00, 0x00, 0x00, 0x09},              // 285 Novell on, Apple off, LAT off
    });
}

// The echo of the first answer and the LPD bytes of the full fixture.
inline bytes full_echo_and_lpd() {
    return cat({
        {0x01},                                          // echo of the first answer
        {0x01},                                          // banner_on ON
        bytes(sample_masks.begin(), sample_masks.end()), // the ports' masks
        {0x01},                                          // powerup_status on
    });
}

// Everything the full fixture puts on the wire, in order.
inline std::string full_exchange() {
    return as_string(full_basic_settings()) + as_string(full_echo_and_lpd());
}

} // namespace conf_test
