// The filter's run: arguments, connection, blocks, banner and exit.
#pragma once

#include "connection.h"

namespace run {

// What differs between the installed filter and its test build.
struct variant {
    const char *printers_dir;
    connection::stall_timing stall;
};

// Carries standard input to the print server that argv names and ends the process.
[[noreturn]] void filter(char **argv, const variant &config);

} // namespace run
