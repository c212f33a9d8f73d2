// The emulator's command line: what it serves and how it misbehaves on
// purpose.
#pragma once

#include "fault_mode.h"

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>

namespace options {

// What the emulator does where the print server answers an acknowledgement.
struct ack_action {
    enum kind_t { byte, close, reset, silent } kind = byte;
    int value = 1; // the byte sent, for kind byte
};

// What the command line asks the emulator to serve and how to misbehave.
struct choices {
    in_addr address{};
    std::string address_text;
    bool config = true; // off with --no-config
    ack_action ack1, ack2;
    bool config_slow = false;
    std::optional<std::uint64_t> config_close_after;
    std::string record; // empty: no record
    int job_port = 0;   // 0: no job service
    std::string job_dir = ".";
    double refuse_for = 0;
    std::optional<std::uint64_t> close_after, reset_after, stall_after;
    std::optional<double> stall_for; // absent: stall for ever
    // The hostile print servers: each holds the job unread for its seconds, then drops it.
    std::optional<double> never_accept, never_read, half_close_at_once;
    int receive_buffer = 0;      // the job port's SO_RCVBUF; 0: the system's own
    fault_mode::settings faults; // --faults and the options that shape them
    std::string ready;           // empty: no ready file
    std::optional<std::uint64_t> count;
    double timeout = 120;
};

struct parsed {
    choices values;
    bool help = false;
    bool version = false;
    std::string error; // not empty: the command line is bad, and why
};

// Reads the command line; --help and --version stop the reading.
parsed parse(int argc, const char *const *argv);

// The --help text, written so that a manual page can be made from it.
std::string_view help_text();

// The text of an acknowledgement action as the report shows it ("sent 1", "reset").
std::string describe(const ack_action &action);

} // namespace options
