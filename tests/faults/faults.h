// Shared pieces of the fault table: a SHA-256 for large jobs. The common
// test helpers (job data, the feeder, running vorset, the print server)
// are in tests/support/harness.h; the configuration tool's texts and
// settings fixtures are in tests/config (config_texts.h, sample_wire.h).
#pragma once

#include "harness.h"

#include <string>
#include <string_view>

namespace faults {

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

} // namespace faults
