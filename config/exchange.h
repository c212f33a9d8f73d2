// The configuration exchange with the print server on TCP port 10000.
#pragma once

#include "records.h"

#include <cstdint>
#include <span>

namespace exchange {

inline constexpr int basic_size = 289;
inline constexpr int lpd_size = 6;

// Lays out the basic settings as they go on the wire, multi-byte numbers big-endian.
void pack_basic_settings(const records::net_settings &net, records::serial_direction direction,
                         const records::serial_settings &serial, records::protocol_flags flags,
                         std::span<std::uint8_t, basic_size> out);

// Lays out the LPD parameters: banner, the four port masks, power-up status.
void pack_lpd_parameters(const records::net_settings &net, std::span<std::uint8_t, lpd_size> out);

// Holds the whole exchange with the print server at address (network byte
// order); host is the argument as typed, for the messages. Returns the
// result of closing the connection; ends the run on every failure.
int send_configuration_details(const records::net_settings &net,
                               records::serial_direction direction,
                               const records::serial_settings &serial,
                               const records::protocol_flags &flags, std::uint32_t address,
                               const char *host);

} // namespace exchange
