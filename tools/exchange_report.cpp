/*
 * Turns the bytes received on one configuration connection into a readable report, a line for each
 * field. A constant table gives each field its name, its place and the way its bytes read, and a
 * compile-time check holds the table to the size of the exchange. render walks the table in order,
 * cuts each field out of the bytes and has value_of pick the formatter, until a field has not
 * arrived whole. Acknowledgements, missing or surplus bytes and the way the connection ended get
 * lines of their own.
 */
#include "exchange_report.h"

#include "escaped.h"

// The configuration tool's layout of the exchange and its records'
// constants, headers of constants only.
#include "records.h"
#include "wire.h"

#include <array>
#include <cstdio>

namespace exchange_report {

namespace {

// How a field's bytes read in the settings file's terms.
enum class kind {
    dotted,   // IPv4 address or mask
    yes_no,   // 1 yes, 0 no
    zero_one, // 1 or 0, shown as the digit
    hex,      // no term in the settings file
    signed32,
    unsigned16,
    text,      // NUL-terminated text in a fixed field
    direction, // 0 IN, 1 OUT
    baud,
    data_bits,
    stop_bits,
    parity,
    enabled,  // 1 Enabled, 0 Disabled
    reserved, // shown only when not all zero
    flag,     // one bit of the protocol flags
    decimal,
    on_off, // 1 ON, 0 OFF
    pdl_mask,
};

// Where a field lies among the bytes of the connection.
struct place {
    // Counted from the first byte of the connection, not of the section the field belongs to, so
    // that render can cut with it directly.
    std::size_t offset;
    std::size_t width;
};

// The places come from the configuration tool's own layout of the exchange.
constexpr place in_basic(wire::basic_field which) {
    const wire::basic_row &row = wire::basic(which);
    return {static_cast<std::size_t>(row.offset), static_cast<std::size_t>(row.width)};
}

// The serial fields' offsets in wire.h count from the start of this image within the basic
// settings. in_serial adds this base, and reserved_field takes it off again for display.
constexpr std::size_t serial_image_offset =
    static_cast<std::size_t>(wire::basic(wire::basic_field::serial_image).offset);

constexpr place in_serial(wire::serial_field which) {
    const wire::serial_row &row = wire::serial(which);
    return {serial_image_offset + static_cast<std::size_t>(row.offset),
            static_cast<std::size_t>(row.width)};
}

// The echo of the first answer comes right after the basic settings, the
// LPD parameters after the echo.
constexpr place echo = {basic_size, 1};

constexpr place in_lpd(wire::lpd_field which) {
    // The 1 steps over the echo byte, so the parameter with index 0 lies at basic_size + 1. Each
    // LPD parameter is one byte wide.
    return {basic_size + 1 + static_cast<std::size_t>(wire::lpd(which)), 1};
}

struct field {
    std::string_view name;
    place where;
    kind how;
    // Rows may share a place: Novell, Apple and LAT each test a bit of the protocol flags, and
    // ProtocolFlags then shows the whole value, so that bits without a row of their own can be
    // seen too.
    unsigned param = 0; // the bit, for kind flag
};

using wire::basic_field;
using wire::lpd_field;
using wire::serial_field;

// The fields in the order they arrive.
constexpr auto fields = std::to_array<field>({
    {"IPAddress", in_basic(basic_field::ip_address), kind::dotted},
    {"SubnetMask", in_basic(basic_field::subnet_mask), kind::dotted},
    {"Forwarding", in_basic(basic_field::forward_broadcast), kind::yes_no},
    {"Trailers", in_basic(basic_field::trailers), kind::hex},
    {"BasePort", in_basic(basic_field::base_port), kind::signed32},
    {"Keepalive", in_basic(basic_field::keepalive), kind::yes_no},
    {"MTU", in_basic(basic_field::mtu), kind::unsigned16},
    {"Broadcast", in_basic(basic_field::broadcast), kind::zero_one},
    {"SysDescription", in_basic(basic_field::sys_description), kind::text},
    {"SysObjectID", in_basic(basic_field::sys_object_id), kind::text},
    {"Ethernet", in_basic(basic_field::ethernet), kind::yes_no},
    {"DefaultRouter", in_basic(basic_field::default_router), kind::dotted},
    {"SerialDirection", in_basic(basic_field::serial_direction), kind::direction},
    {"BaudRate", in_serial(serial_field::baud_code), kind::baud},
    {"DataBits", in_serial(serial_field::data_bits_code), kind::data_bits},
    {"StopBits", in_serial(serial_field::stop_bits_code), kind::stop_bits},
    {"Parity", in_serial(serial_field::parity_code), kind::parity},
    {"SerialReserved", in_serial(serial_field::reserved), kind::reserved},
    {"ReadyBusy", in_serial(serial_field::ready_busy), kind::enabled},
    {"XonXoff", in_serial(serial_field::xon_xoff), kind::enabled},
    {"SerialPadding", in_serial(serial_field::reserved_tail), kind::reserved},
    {"Novell", in_basic(basic_field::protocol_flags), kind::flag, records::protocol_novell},
    {"Apple", in_basic(basic_field::protocol_flags), kind::flag, records::protocol_apple},
    {"LAT", in_basic(basic_field::protocol_flags), kind::flag, records::protocol_lat},
    {"ProtocolFlags", in_basic(basic_field::protocol_flags), kind::hex},
    // The first acknowledgement is reported here.
    {"Echo", echo, kind::decimal},
    {"Banner", in_lpd(lpd_field::banner_on), kind::on_off},
    {"Port1", in_lpd(lpd_field::port_1), kind::pdl_mask},
    {"Port2", in_lpd(lpd_field::port_2), kind::pdl_mask},
    {"Port3", in_lpd(lpd_field::port_3), kind::pdl_mask},
    {"Port4", in_lpd(lpd_field::port_4), kind::pdl_mask},
    {"PowerUp", in_lpd(lpd_field::powerup_status), kind::on_off},
});
// Whether every byte of the exchange lies in a field's row: a field of wire.h without its row
// leaves its bytes out.
constexpr bool every_byte_in_a_row() {
    for (std::size_t at = 0; at < exchange_size; ++at) {
        bool found = false;
        for (const field &f : fields) {
            // One covering row is enough, so rows that overlap, as those of the protocol flags do,
            // pass.
            found = found || (f.where.offset <= at && at < f.where.offset + f.where.width);
        }
        if (!found) {
            return false;
        }
    }
    return true;
}
// The first condition keeps the last row from ending short of the exchange or beyond it; the
// second finds gaps before that. The rows must also stay in order of arrival, because render stops
// at the first one that is incomplete.
static_assert(fields.back().where.offset + fields.back().where.width == exchange_size &&
                  every_byte_in_a_row(),
              "tools/exchange_report.cpp: fields wants a row for each field of the exchange "
              "(config/wire.h), the last ending where the exchange does");

// One row of a table that lookup searches by code, so the codes need be neither sorted nor
// contiguous, as the parities show.
struct code_name {
    std::uint32_t code;
    std::string_view name;
};

constexpr auto baud_rates = std::to_array<code_name>({
    {1, "2400"},
    {2, "4800"},
    {3, "9600"},
    {4, "19200"},
    {5, "38400"},
    {6, "57600"},
    {7, "76800"},
    {8, "115200"},
});
constexpr auto data_bits = std::to_array<code_name>({{0, "5"}, {1, "6"}, {2, "7"}, {3, "8"}});
constexpr auto stop_bits = std::to_array<code_name>({{1, "1"}, {2, "1.5"}, {3, "2"}});
constexpr auto parities = std::to_array<code_name>({{0x10, "None"}, {4, "Odd"}, {0, "Even"}});
constexpr auto yes_no = std::to_array<code_name>({{1, "yes"}, {0, "no"}});
constexpr auto zero_one = std::to_array<code_name>({{1, "1"}, {0, "0"}});
constexpr auto directions = std::to_array<code_name>({{0, "IN"}, {1, "OUT"}});
constexpr auto enabled = std::to_array<code_name>({{1, "Enabled"}, {0, "Disabled"}});
constexpr auto on_off = std::to_array<code_name>({{1, "ON"}, {0, "OFF"}});
// Single bits rather than whole codes: pdl_mask tests each row against the mask and prints the
// names in this order.
constexpr auto pdl_bits = std::to_array<code_name>({
    {records::pdl_pcl, "PCL"},
    {records::pdl_ps, "PS"},
    {records::pdl_ascii, "ASCII"},
    {records::pdl_other, "OTHER"},
});

// The width is in bytes, at two digits each: the value 5 with width 2 gives "0x0005".
std::string hex(std::uint32_t value, std::size_t width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", static_cast<int>(width * 2), value);
    return text;
}

std::string byte_count(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// The first byte is the most significant: 0x23 0x8c gives 0x238c, which is 9100. Of more than four
// bytes the last four remain, the earlier ones being shifted out.
std::uint32_t big_endian(std::string_view bytes) {
    std::uint32_t value = 0;
    for (unsigned char b : bytes)
        value = (value << 8) | b;
    return value;
}

template <std::size_t N>
std::string lookup(const std::array<code_name, N> &table, std::uint32_t code, std::size_t width) {
    for (const auto &row : table)
        if (row.code == code)
            return std::string(row.name);
    // An unlisted code stays visible in the report instead of failing it: code 9 as a baud rate of
    // width 1 reads "unknown code 0x09".
    return "unknown code " + hex(code, width);
}

std::string dotted(std::string_view b) {
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        out += i ? "." : "";
        // Without the cast a byte above 127 would come out negative where char is signed, 192 as
        // -64.
        out += std::to_string(static_cast<unsigned char>(b[i]));
    }
    return out;
}

// A fixed text field: the text up to its terminator, and what is wrong with the rest.
std::string text_field(std::string_view b) {
    // Without a terminator end is npos, and the substr below then takes the whole field.
    auto end = b.find('\0');
    std::string out = "\"";
    out += text_escape::escaped(b.substr(0, end));
    out += "\"";
    if (end == std::string_view::npos)
        return out + " (no terminator)";
    // Leftovers behind the terminator are counted, not shown: the bytes 'a', 'b', 0, 'c', 0 give
    // "ab" in quotes, then "(1 byte after the terminator not zero)".
    std::size_t not_zero = 0;
    for (char c : b.substr(end + 1))
        not_zero += c != '\0';
    if (not_zero)
        out += " (" + byte_count(not_zero) + " after the terminator not zero)";
    return out;
}

// Reserved bytes: "" when all are zero, else each byte that is not, at its
// offset in the serial settings image.
std::string reserved_field(std::string_view b, std::size_t offset) {
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] == '\0')
            continue;
        out += out.empty() ? "" : " ";
        // A field at offset 5 of the image whose second byte is 0x20 gives "6:0x20".
        out += std::to_string(offset + i - serial_image_offset) + ":" +
               hex(static_cast<unsigned char>(b[i]), 1);
    }
    return out;
}

std::string pdl_mask(std::uint32_t mask) {
    std::string out;
    for (const auto &row : pdl_bits) {
        if (mask & row.code) {
            out += out.empty() ? "" : " ";
            out += row.name;
        }
    }
    // The known bits are gathered from the table itself, so a row added to pdl_bits is both named
    // above and no longer reported as unknown here.
    std::uint32_t known = 0;
    for (const auto &row : pdl_bits)
        known |= row.code;
    if (std::uint32_t unknown = mask & ~known; unknown != 0) {
        out += out.empty() ? "" : ", ";
        out += "unknown bits ";
        out += hex(unknown, 1);
    }
    // Nothing has been written only when the mask is zero, since any set bit gives a name or an
    // unknown bit.
    return out.empty() ? "UNUSED" : out;
}

std::string value_of(const field &f, std::string_view b) {
    // Worked out for every kind, though dotted, text and reserved fields are formatted from the
    // bytes themselves and leave it unused.
    std::uint32_t v = big_endian(b);
    switch (f.how) {
    case kind::dotted:
        return dotted(b);
    case kind::yes_no:
        return lookup(yes_no, v, f.where.width);
    case kind::zero_one:
        return lookup(zero_one, v, f.where.width);
    case kind::hex:
        return hex(v, f.where.width);
    case kind::signed32:
        // The port is shown with its sign: 0xffffffff reads as -1.
        return std::to_string(static_cast<std::int32_t>(v));
    case kind::unsigned16:
        return std::to_string(v);
    case kind::text:
        return text_field(b);
    case kind::direction:
        return lookup(directions, v, f.where.width);
    case kind::baud:
        return lookup(baud_rates, v, f.where.width);
    case kind::data_bits:
        return lookup(data_bits, v, f.where.width);
    case kind::stop_bits:
        return lookup(stop_bits, v, f.where.width);
    case kind::parity:
        return lookup(parities, v, f.where.width);
    case kind::enabled:
        return lookup(enabled, v, f.where.width);
    case kind::reserved:
        return reserved_field(b, f.where.offset);
    case kind::flag:
        return (v & f.param) ? "yes" : "no";
    case kind::decimal:
        return std::to_string(v);
    case kind::on_off:
        return lookup(on_off, v, f.where.width);
    case kind::pdl_mask:
        return pdl_mask(v);
    }
    // The switch has no default, so that compilers which warn of unhandled enumerators can point
    // out a new kind without its case.
    return "";
}

void add_line(std::string &out, std::string_view name, const std::string &value) {
    char head[32];
    // The precision is needed because a string_view need not end in a NUL. Names are padded to 15
    // columns to align the values, and head has room for names of up to 28 characters; the value
    // is appended outside it and may be of any length.
    std::snprintf(head, sizeof head, "  %-15.*s ", static_cast<int>(name.size()), name.data());
    out += head + value + "\n";
}

std::string incomplete(std::size_t size) {
    if (size < basic_size)
        return "basic settings: " + std::to_string(size) + " of " + std::to_string(basic_size) +
               " bytes";
    // The count starts at basic_size, so the echo byte is included. A connection that ended right
    // after the basic settings reads as 0 bytes here.
    return "LPD parameters: " + std::to_string(size - basic_size) + " of " +
           std::to_string(lpd_size) + " bytes";
}

} // namespace

std::string render(const facts &f) {
    std::string out = "configuration connection " + std::to_string(f.number) + " from " + f.peer +
                      ": " + std::to_string(f.bytes.size()) + " bytes\n";
    for (const field &fd : fields) {
        // Of the rows, only the echo's starts at basic_size, so this line comes once, between the
        // basic settings and the echo. It stands before the length check so that the
        // acknowledgement is reported even when no echo followed.
        if (fd.where.offset == basic_size && !f.first_ack.empty())
            add_line(out, "FirstAck", f.first_ack);
        // A field that arrived in part is left out, and the Incomplete line below accounts for its
        // bytes: with 3 bytes received, a field of 4 at offset 0 ends the loop.
        if (fd.where.offset + fd.where.width > f.bytes.size())
            break;
        std::string value = value_of(fd, f.bytes.substr(fd.where.offset, fd.where.width));
        // Reserved bytes are silent while zero; any other kind keeps its line even if its value
        // were empty.
        if (fd.how != kind::reserved || !value.empty())
            add_line(out, fd.name, value);
    }
    if (!f.second_ack.empty())
        add_line(out, "SecondAck", f.second_ack);
    // Exactly exchange_size bytes give neither of these two lines.
    if (f.bytes.size() < exchange_size)
        add_line(out, "Incomplete", incomplete(f.bytes.size()));
    else if (f.bytes.size() > exchange_size)
        add_line(out, "Extra", byte_count(f.bytes.size() - exchange_size) + " after the exchange");
    if (f.discarded)
        add_line(out, "Discarded", byte_count(f.discarded) + " after the emulator closed");
    add_line(out, "End", f.ending);
    return out;
}

} // namespace exchange_report
