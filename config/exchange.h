// The configuration exchange with the print server on its configuration port.
#pragma once

#include "records.h"
#include "wire.h"

#include <cstdint>
#include <span>

namespace exchange {

inline constexpr int basic_size = wire::basic_size;
inline constexpr int lpd_size = wire::lpd_size;

// Lays out the basic settings as they go on the wire, multi-byte numbers big-endian.
void pack_basic_settings(const records::settings &values, std::span<std::uint8_t, basic_size> out);

// Lays out the LPD parameters: banner, the four port masks, power-up status.
void pack_lpd_parameters(const records::net_settings &net, std::span<std::uint8_t, lpd_size> out);

// Holds the exchange over the open connection fd, each acknowledgement
// waited for at most wait_ms; false when the print server takes no LPD
// parameters. Ends the run on every failure.
bool hold_exchange(int fd, const records::settings &values, const char *host, long long wait_ms);

// Holds the whole exchange with the print server at address (network byte
// order); host is the argument as typed, for the messages; the connection
// attempt and each acknowledgement are waited for at most wait_seconds.
// Returns the run's exit status: the result of closing the connection, or 0
// when the print server takes no LPD parameters. Ends the run on every failure.
int send_configuration_details(const records::settings &values, std::uint32_t address,
                               const char *host, int wait_seconds);

} // namespace exchange
