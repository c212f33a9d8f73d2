// The run of vorset from its command line to its exit status, and its one
// error exit.
#pragma once

#include <string_view>

namespace run {

// Ends the process after an error report. Must not return.
using error_exit_function = void (*)();

// Prints the error report for a message on standard output and, while the
// settings file is read, the line of the file it concerns on standard error
// (reader::say_where); then ends the run with status 1.
[[noreturn]] void conf_error(std::string_view message);

// Replaces exit(1) after an error report, so that tests and fuzzing can catch it.
void set_error_exit(error_exit_function end);

// What the program and its test build set differently.
struct variant {
    int wait_seconds; // bound on the connection attempt and on each acknowledgement
};

// The whole run; the result is the exit status.
int vorset_main(int argc, char **argv, const variant &build);

} // namespace run
