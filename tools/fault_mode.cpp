#include "fault_mode.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>

namespace fault_mode {

namespace {

struct kind_row {
    kind what;
    std::string_view name;
};
constexpr auto kinds = std::to_array<kind_row>({
    {kind::none, "none"},
    {kind::refuse, "refuse"},
    {kind::reset_after, "reset-after"},
    {kind::close_after, "close-after"},
    {kind::stall_short, "stall-short"},
    {kind::stall_long, "stall-long"},
    {kind::slow, "slow"},
    {kind::reset_at_end, "reset-at-end"},
    {kind::hold_open, "hold-open"},
    {kind::hold_unread, "hold-unread"},
});
static_assert(kinds.size() == kind_count, "kinds: a row with its name for each kind (kind_count)");

// Where K falls: in the first block, in the banner page (which follows the
// first block's arrival but comes first on the wire, a few KiB), anywhere
// in the job, log-uniform so that small jobs and their last bytes are hit
// as often as large ones, or on the edges of a block.
constexpr std::uint64_t block_size = 1024;
constexpr std::uint64_t banner_end = 8 * 1024;
constexpr auto block_edges = std::to_array<std::uint64_t>({0, 1, 1023, 1024, 1025});

// How long the listener stays closed after a refusal: around the filter's
// 5 seconds between connection attempts.
constexpr double refuse_min = 0.5, refuse_max = 8;
// Stalls: short ones from a quarter to 0.9 of the filter's threshold, long
// ones from 1.1 to 2.5 times it.
constexpr double short_from = 0.25, short_to = 0.9, long_from = 1.1, long_to = 2.5;
// A connection held open after the job: a tenth of the filter's final
// wait up to all of it.
constexpr double hold_from = 0.1;
// A job held unread, then dropped: from 1.1 to 2.5 times the longer of the
// filter's stall threshold and its final wait, so that the filter meets
// both (it reports the stall; a filter that takes the end of its wait for
// success exits first) before the drop.
constexpr double unread_from = 1.1, unread_to = 2.5;
// Slow reading: from 128 KiB to 2 MiB a second, so that a 4 MiB job still
// ends within half a minute.
constexpr double slow_min = 128 * 1024, slow_max = 2 * 1024 * 1024;

// The run's settings and its random sequence.
settings current;
std::mt19937_64 random_source;
// The kinds that may be drawn, in table order.
std::array<kind, kind_count> allowed{};
int allowed_count = 0;

double uniform(double from, double to) {
    return std::uniform_real_distribution<double>(from, to)(random_source);
}

double log_uniform(double from, double to) {
    return std::exp(uniform(std::log(from), std::log(to)));
}

std::uint64_t draw_bytes() {
    std::uint64_t top = current.max_bytes;
    switch (std::uniform_int_distribution<int>(0, 3)(random_source)) {
    case 0:
        return std::min<std::uint64_t>(
            top, std::uniform_int_distribution<std::uint64_t>(0, block_size - 1)(random_source));
    case 1:
        return std::min<std::uint64_t>(top, std::uniform_int_distribution<std::uint64_t>(
                                                block_size, banner_end)(random_source));
    case 2:
        return block_edges[std::uniform_int_distribution<std::size_t>(0, block_edges.size() -
                                                                             1)(random_source)];
    default:
        if (top <= banner_end)
            return top;
        return static_cast<std::uint64_t>(
            log_uniform(static_cast<double>(banner_end), static_cast<double>(top)));
    }
}

} // namespace

std::string_view name(kind k) {
    for (const auto &row : kinds)
        if (row.what == k)
            return row.name;
    return "?";
}

bool parse_kinds(std::string_view list, std::uint32_t &mask) {
    mask = 0;
    while (true) {
        std::size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        bool found = false;
        for (const auto &row : kinds)
            if (row.what != kind::none && row.name == item) {
                mask |= 1u << static_cast<int>(row.what);
                found = true;
            }
        if (!found)
            return false;
        if (comma == std::string_view::npos)
            return true;
        list.remove_prefix(comma + 1);
    }
}

void configure(const settings &s) {
    current = s;
    random_source.seed(s.seed);
    allowed_count = 0;
    for (const auto &row : kinds)
        if (row.what != kind::none &&
            (s.kinds == 0 || (s.kinds & (1u << static_cast<int>(row.what))) != 0))
            allowed[allowed_count++] = row.what;
}

bool enabled() {
    return current.rate > 0 && allowed_count > 0;
}

plan draw() {
    plan p;
    if (!enabled() || uniform(0, 1) >= current.rate)
        return p;
    p.what = allowed[std::uniform_int_distribution<int>(0, allowed_count - 1)(random_source)];
    switch (p.what) {
    case kind::refuse:
        p.seconds = uniform(refuse_min, refuse_max);
        break;
    case kind::reset_after:
    case kind::close_after:
        p.bytes = draw_bytes();
        break;
    case kind::stall_short:
        p.bytes = draw_bytes();
        p.seconds = uniform(short_from, short_to) * current.stall_threshold;
        break;
    case kind::stall_long:
        p.bytes = draw_bytes();
        p.seconds = uniform(long_from, long_to) * current.stall_threshold;
        break;
    case kind::slow:
        p.bytes_per_second = static_cast<std::uint64_t>(log_uniform(slow_min, slow_max));
        break;
    case kind::hold_open:
        p.seconds = uniform(hold_from, 1) * current.final_wait;
        break;
    case kind::hold_unread:
        p.seconds =
            uniform(unread_from, unread_to) * std::max(current.stall_threshold, current.final_wait);
        break;
    case kind::reset_at_end:
    case kind::none:
        break;
    }
    return p;
}

std::string describe(const plan &p, bool hit) {
    // Formatted in place: GCC 12 at -O3 warns about chains of string
    // concatenations.
    char args[96] = "";
    switch (p.what) {
    case kind::none:
        return "fault none";
    case kind::refuse:
    case kind::hold_open:
    case kind::hold_unread:
        std::snprintf(args, sizeof args, " %.2f s", p.seconds);
        break;
    case kind::reset_after:
    case kind::close_after:
        std::snprintf(args, sizeof args, " %llu bytes", static_cast<unsigned long long>(p.bytes));
        break;
    case kind::stall_short:
    case kind::stall_long:
        std::snprintf(args, sizeof args, " %.2f s after %llu bytes", p.seconds,
                      static_cast<unsigned long long>(p.bytes));
        break;
    case kind::slow:
        std::snprintf(args, sizeof args, " %llu bytes/s",
                      static_cast<unsigned long long>(p.bytes_per_second));
        break;
    case kind::reset_at_end:
        break;
    }
    const std::string_view kind_name = name(p.what);
    char text[160];
    std::snprintf(text, sizeof text, "fault %.*s%s, %s", static_cast<int>(kind_name.size()),
                  kind_name.data(), args, hit ? "hit" : "missed");
    return text;
}

double slow_pause_seconds(const plan &p) {
    return p.bytes_per_second == 0
               ? 0
               : static_cast<double>(slow_chunk) / static_cast<double>(p.bytes_per_second);
}

} // namespace fault_mode
