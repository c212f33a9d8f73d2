// The settings-file reader over a whole file of arbitrary bytes.
//
// A refused file is an ordinary outcome (the error exit throws here). An
// accepted file must leave records that the checks allow, and its packed
// basic settings must keep the reserved bytes and text tails zero.
#include "check.h"
#include "config/exchange.h"
#include "config/reader.h"
#include "config/records.h"
#include "refusal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using fuzz_support::check;

bool yes_no(std::uint8_t v) {
    return v == 0 || v == 1;
}

// A text field: terminated within its room, zeros after the terminator.
template <std::size_t N> void check_text_field(const std::array<char, N> &field) {
    const void *end = std::memchr(field.data(), '\0', N);
    check(end != nullptr);
    for (auto *p = static_cast<const char *>(end); p < field.data() + N; ++p)
        check(*p == '\0');
}

bool address_parts_ok(std::uint32_t a) {
    for (int shift = 0; shift < 32; shift += 8)
        if (((a >> shift) & 0xFF) == 0xFF)
            return false;
    return true;
}

void check_records(const records::net_settings &net, records::serial_direction direction,
                   const records::serial_settings &serial, records::protocol_flags flags) {
    // Entry 1's check always runs: an accepted file has an address.
    check(net.ip_address != 0 && address_parts_ok(net.ip_address));
    check(net.subnet_mask == 0 || (net.subnet_mask >> 24) == 0xFF);
    check(yes_no(net.forward_broadcast) && net.trailers == 0 && yes_no(net.keepalive));
    check(yes_no(net.broadcast) && yes_no(net.ethernet));
    check(net.base_port >= 0);
    check(address_parts_ok(net.default_router));
    check(net.default_router == 0 ||
          (net.default_router & net.subnet_mask) == (net.ip_address & net.subnet_mask));
    check_text_field(net.sys_description);
    check_text_field(net.sys_object_id);
    check(yes_no(net.banner_on) && yes_no(net.powerup_status));
    for (std::uint8_t mask : net.pdl_mask)
        check((mask & 0xF0) == 0);
    check(yes_no(direction));
    check(serial.baud_code >= 1 && serial.baud_code <= 8);
    check(serial.data_bits_code <= 3);
    check(serial.stop_bits_code >= 1 && serial.stop_bits_code <= 3);
    check(serial.parity_code == 0x10 || serial.parity_code == 4 || serial.parity_code == 0);
    check(serial.reserved == 0);
    check(serial.ready_busy == 0 || serial.ready_busy == 1);
    check(serial.xon_xoff == 0 || serial.xon_xoff == 1);
    for (std::uint8_t b : serial.reserved_tail)
        check(b == 0);
    check((flags & ~std::uint32_t{0x1B}) == 0 && (flags & 0x08) != 0);
}

void check_packed(const records::net_settings &net, records::serial_direction direction,
                  const records::serial_settings &serial, records::protocol_flags flags) {
    std::array<std::uint8_t, exchange::basic_size> packed{};
    exchange::pack_basic_settings({net, direction, serial, flags}, packed);
    // The text fields and the reserved serial bytes, at their wire offsets.
    auto tail_is_zero = [&](std::size_t from, std::size_t width) {
        const auto *end = static_cast<const std::uint8_t *>(std::memchr(&packed[from], 0, width));
        check(end != nullptr);
        for (const std::uint8_t *p = end; p < &packed[from] + width; ++p)
            check(*p == 0);
    };
    tail_is_zero(18, 80);
    tail_is_zero(98, 33);
    check(packed[144] == 0);
    for (std::size_t i = 149; i < 285; ++i)
        check(packed[i] == 0);
    check(packed[285] == 0 && packed[286] == 0 && packed[287] == 0 && (packed[288] & 0x08));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_support::catch_refusals();
    // fmemopen wants a buffer of at least one byte; the stream ends at size.
    auto copy = std::make_unique<char[]>(size + 1);
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    std::FILE *file = size == 0 ? std::fopen("/dev/null", "r") : fmemopen(copy.get(), size, "r");
    if (file == nullptr)
        return 0;

    records::settings values;
    records::initialise(values);
    bool accepted = true;
    try {
        reader::read_configuration_file(file, values);
    } catch (const fuzz_support::refused &) {
        accepted = false;
    }
    std::fclose(file);
    if (accepted) {
        check_records(values.net, values.direction, values.serial, values.flags);
        check_packed(values.net, values.direction, values.serial, values.flags);
    }
    return 0;
}
