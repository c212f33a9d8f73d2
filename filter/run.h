// The filter's run: arguments, connection, blocks, banner and exit.
#pragma once

#include "connection.h"

namespace run {

// What differs between the installed filter and its test build.
struct variant {
    const char *printers_dir;
    connection::stall_timing stall;
    // The test build's pause before the connection is shut down; 0 in the installed programs.
    int pause_before_shutdown_ms;
    // Ends the process with a status: std::exit in the filter's programs. The backend's child
    // takes _exit, since the exit handlers of the libraries it has loaded are the backend's.
    void (*end)(int status);
};

// Carries standard input to the print server that argv names and ends the process.
[[noreturn]] void filter(char **argv, const variant &config);

} // namespace run
