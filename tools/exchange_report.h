// The report of one configuration connection: the bytes received, decoded
// field by field under the names of the settings file.
#pragma once

#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace exchange_report {

// The basic settings, and the echo with the LPD parameters that follow them,
// as the configuration tool's layout of the exchange defines them.
inline constexpr std::size_t basic_size = wire::basic_size;
inline constexpr std::size_t lpd_size = 1 + wire::lpd_size;
inline constexpr std::size_t exchange_size = basic_size + lpd_size;

struct facts {
    int number = 0;
    std::string peer;       // dotted address of the peer
    std::string_view bytes; // everything taken on the connection, in order
    std::string first_ack;  // what the emulator answered; empty when not reached
    std::string second_ack;
    std::uint64_t discarded = 0; // bytes that came after the emulator closed
    std::string ending;          // how the connection ended
};

// The whole report, one line a field, each line ended by a newline.
std::string render(const facts &f);

} // namespace exchange_report
