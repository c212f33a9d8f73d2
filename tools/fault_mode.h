// The emulator's fault mode: for each job connection, a seeded random
// choice, at a given rate, of one way in which a print server on a bad
// network fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fault_mode {

enum class kind {
    none,
    refuse,       // reset the connection at once and stop listening for a while
    reset_after,  // reset after K bytes
    close_after,  // close after K bytes
    stall_short,  // take nothing for S seconds after K bytes, S below the filter's stall threshold
    stall_long,   // the same, S above it
    slow,         // read slowly, at a few hundred KiB a second
    reset_at_end, // take everything, then reset instead of closing
    hold_open,    // take everything, then keep the connection open for S seconds
    hold_unread,  // take nothing, then drop the connection unread (a reset) after S seconds
};
inline constexpr int kind_count = 10;

// What the command line sets.
struct settings {
    double rate = 0;         // the share of job connections that get a fault; 0: fault mode off
    std::uint64_t seed = 1;  // of the random choices
    std::uint32_t kinds = 0; // bit (1 << kind) per kind drawn from; 0: every fault kind
    std::uint64_t max_bytes = 4 * 1024 * 1024 + 16 * 1024; // the top of K's range
    double stall_threshold = 60; // the filter's: short stalls stay below it, long ones above
    double final_wait = 10;      // the filter's wait for the close: hold_open stays within it
    // hold_unread outlasts both waits.
};

// One connection's fault, as drawn.
struct plan {
    kind what = kind::none;
    std::uint64_t bytes = 0;            // K, for reset_after, close_after and the stalls
    double seconds = 0;                 // S, for refuse, the stalls, hold_open and hold_unread
    std::uint64_t bytes_per_second = 0; // for slow
};

// The fault kinds' names, as --fault-kinds takes them and the report shows them.
std::string_view name(kind k);
// Reads a comma-separated list of fault kind names into a bit mask; false
// when a name is unknown.
bool parse_kinds(std::string_view list, std::uint32_t &mask);

// Starts the fault mode with its settings (the random choices from the seed on).
void configure(const settings &s);
// Whether the fault mode is on.
bool enabled();
// The next job connection's fault, kind::none for most of them.
plan draw();

// How the connection's report shows its fault: "fault KIND ARGS, hit|missed"
// (missed: the connection ended before the fault could act).
std::string describe(const plan &p, bool hit);

// How many bytes a slow reading takes at once, and how long it pauses after them.
inline constexpr std::size_t slow_chunk = 1024;
double slow_pause_seconds(const plan &p);

} // namespace fault_mode
