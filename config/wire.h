// The layout of the configuration exchange on the wire: the port it is held
// on, every field the tool sends, where it lies, and what a failed write of
// it reports. The packing, the sending and the emulator's decoder all take
// their offsets from here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace wire {

// The TCP port of the print server's configuration service.
inline constexpr int config_port = 10000;

inline constexpr int basic_size = 289;
inline constexpr int serial_image_size = 148;
inline constexpr int lpd_size = 6;

// The fields of the basic settings, in the order they go out.
enum class basic_field {
    ip_address,
    subnet_mask,
    forward_broadcast,
    trailers,
    base_port,
    keepalive,
    mtu,
    broadcast,
    sys_description,
    sys_object_id,
    ethernet,
    default_router,
    serial_direction,
    serial_image,
    protocol_flags,
};

// One field of the basic settings: where it lies, and what a failed write of it reports.
struct basic_row {
    basic_field field;
    int offset;
    int width;
    std::string_view message;
};

// One row a field, in the order of basic_field; each field is one write.
inline constexpr auto basic_fields = std::to_array<basic_row>({
    {basic_field::ip_address, 0, 4, "Vorset: Couldn't write Internet Address to socket.\n"},
    {basic_field::subnet_mask, 4, 4, "Vorset: Couldn't write Subnet Mask to socket.\n"},
    {basic_field::forward_broadcast, 8, 1, "Vorset: Couldn't write Forward Broadcast to socket.\n"},
    {basic_field::trailers, 9, 1, "Vorset: Couldn't write Trailers to socket.\n"},
    {basic_field::base_port, 10, 4, "Vorset: Couldn't write Base Port Number to socket.\n"},
    {basic_field::keepalive, 14, 1, "Vorset: Couldn't write Keepalive to socket.\n"},
    {basic_field::mtu, 15, 2, "Vorset: Couldn't write Max. Transmission Unit to socket.\n"},
    {basic_field::broadcast, 17, 1, "Vorset: Couldn't write Broadcast to socket.\n"},
    {basic_field::sys_description, 18, 80,
     "Vorset: Couldn't write System Description to socket.\n"},
    {basic_field::sys_object_id, 98, 33, "Vorset: Couldn't write System Object ID to socket.\n"},
    {basic_field::ethernet, 131, 1, "Vorset: Couldn't write Ethernet to socket.\n"},
    {basic_field::default_router, 132, 4,
     "Vorset: Couldn't write default router IP Address to socket.\n"},
    {basic_field::serial_direction, 136, 1,
     "Vorset: Couldn't write <Serial in or out> to socket.\n"},
    {basic_field::serial_image, 137, serial_image_size,
     "Vorset: Couldn't write Serial Config Info to socket.\n"},
    {basic_field::protocol_flags, 285, 4, "Vorset: Couldn't write Protocols Info to socket.\n"},
});

// The row of a field of the basic settings.
constexpr const basic_row &basic(basic_field field) {
    return basic_fields[static_cast<std::size_t>(field)];
}

// The fields of the serial settings image, which goes out as one write.
enum class serial_field {
    baud_code,
    data_bits_code,
    stop_bits_code,
    parity_code,
    reserved,
    ready_busy,
    xon_xoff,
    reserved_tail,
};

// One field of the serial settings image: where it lies inside the image.
struct serial_row {
    serial_field field;
    int offset;
    int width;
};

// One row a field, in the order of serial_field.
inline constexpr auto serial_fields = std::to_array<serial_row>({
    {serial_field::baud_code, 0, 4},
    {serial_field::data_bits_code, 4, 1},
    {serial_field::stop_bits_code, 5, 1},
    {serial_field::parity_code, 6, 1},
    {serial_field::reserved, 7, 1},
    {serial_field::ready_busy, 8, 2},
    {serial_field::xon_xoff, 10, 2},
    {serial_field::reserved_tail, 12, 136},
});

// The row of a field of the serial settings image.
constexpr const serial_row &serial(serial_field field) {
    return serial_fields[static_cast<std::size_t>(field)];
}

// The LPD parameters, one byte each, in the order they go out after the echo.
enum class lpd_field { banner_on, port_1, port_2, port_3, port_4, powerup_status };

// One byte of the LPD parameters and what a failed write of it reports.
struct lpd_row {
    lpd_field field;
    std::string_view message;
};

// One row a byte, in the order of lpd_field; the offset is the row's index.
inline constexpr auto lpd_fields = std::to_array<lpd_row>({
    {lpd_field::banner_on, "Vorset: Couldn't write banner on/off to socket.\n"},
    {lpd_field::port_1, "Vorset: Couldn't write port 1 pdl mask to socket.\n"},
    {lpd_field::port_2, "Vorset: Couldn't write port 2 pdl mask to socket.\n"},
    {lpd_field::port_3, "Vorset: Couldn't write port 3 pdl mask to socket.\n"},
    {lpd_field::port_4, "Vorset: Couldn't write port 4 pdl mask to socket.\n"},
    {lpd_field::powerup_status, "Vorset: Couldn't write PowerUP Status information to socket.\n"},
});
static_assert(lpd_fields.size() == lpd_size,
              "lpd_fields: a row for each byte of the LPD parameters (lpd_size)");

// The offset of a byte of the LPD parameters inside their block.
constexpr int lpd(lpd_field field) {
    return static_cast<int>(field);
}

// Whether rows follow their enumeration's order and lie end to end over size bytes.
template <typename Table> constexpr bool tiles(const Table &table, int size) {
    int next = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (static_cast<std::size_t>(table[i].field) != i || table[i].offset != next)
            return false;
        next += table[i].width;
    }
    return next == size;
}
static_assert(
    tiles(basic_fields, basic_size),
    "basic_fields: a row for each basic_field, in its order, each at the offset where the "
    "one before it ends, the last ending at basic_size");
static_assert(
    tiles(serial_fields, serial_image_size),
    "serial_fields: a row for each serial_field, in its order, each at the offset where the "
    "one before it ends, the last ending at serial_image_size");

constexpr bool lpd_rows_in_order() {
    for (std::size_t i = 0; i < lpd_fields.size(); ++i)
        if (static_cast<std::size_t>(lpd_fields[i].field) != i)
            return false;
    return true;
}
static_assert(lpd_rows_in_order(), "lpd_fields: a row for each lpd_field, in its order");

} // namespace wire
