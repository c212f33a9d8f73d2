// The four settings records that one run of vorset carries from the settings
// file to the print server, with their initial values.
#pragma once

#include <array>
#include <cstdint>

namespace records {

// Rooms of the two SNMP texts, terminator not counted.
inline constexpr int sys_description_room = 79;
inline constexpr int sys_object_id_room = 32;
inline constexpr int port_count = 4;
inline constexpr int serial_reserved_size = 136;

// Page-description-language mask bits of a printer port.
inline constexpr std::uint8_t pdl_pcl = 0x01;
inline constexpr std::uint8_t pdl_ps = 0x02;
inline constexpr std::uint8_t pdl_ascii = 0x04;
inline constexpr std::uint8_t pdl_other = 0x08;

// Protocol bits; 0x08 is always set and no entry changes it.
inline constexpr std::uint32_t protocol_novell = 0x01;
inline constexpr std::uint32_t protocol_apple = 0x02;
inline constexpr std::uint32_t protocol_fixed = 0x08;
inline constexpr std::uint32_t protocol_lat = 0x10;

// TCP/IP settings, SNMP identification and LPD parameters. Addresses hold the
// first part of their dotted form in the most significant byte.
struct net_settings {
    std::uint32_t ip_address = 0;
    std::uint32_t subnet_mask = 0;
    std::uint8_t forward_broadcast = 0;
    std::uint8_t trailers = 0;
    std::int32_t base_port = 0;
    std::uint8_t keepalive = 0;
    std::int16_t mtu = 0;
    std::uint8_t broadcast = 0;
    std::array<char, sys_description_room + 1> sys_description{};
    std::array<char, sys_object_id_room + 1> sys_object_id{};
    std::uint8_t ethernet = 0;
    std::uint32_t default_router = 0;
    std::uint8_t banner_on = 0;
    std::array<std::uint8_t, port_count> pdl_mask{};
    std::uint8_t powerup_status = 0;

    bool operator==(const net_settings &) const = default;
};

// Serial port direction: 0 IN, 1 OUT.
using serial_direction = std::uint8_t;
inline constexpr serial_direction direction_in = 0;
inline constexpr serial_direction direction_out = 1;

// Serial line parameters, as codes the print server knows.
struct serial_settings {
    std::int32_t baud_code = 3;
    std::uint8_t data_bits_code = 0;
    std::uint8_t stop_bits_code = 3;
    std::uint8_t parity_code = 0x10;
    std::uint8_t reserved = 0;
    std::int16_t ready_busy = 1;
    std::int16_t xon_xoff = 1;
    std::array<std::uint8_t, serial_reserved_size> reserved_tail{};

    bool operator==(const serial_settings &) const = default;
};

// Which further network protocols the print server runs.
using protocol_flags = std::uint32_t;
inline constexpr protocol_flags initial_protocol_flags =
    protocol_novell | protocol_apple | protocol_fixed | protocol_lat;

// The four records of one run, owned by the run's top level and passed on by
// reference from the settings file to the print server.
struct settings {
    net_settings net;
    serial_direction direction = direction_in;
    serial_settings serial;
    protocol_flags flags = initial_protocol_flags;

    bool operator==(const settings &) const = default;
};

// Gives the four records their initial values.
void initialise(settings &values);

} // namespace records
