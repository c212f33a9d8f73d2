#include "lines.h"

#include <cstdio>
#include <cstring>

namespace lines {
namespace {

// vorfilter's lines that the backend acts on, as vorfilter(8) lists them.
constexpr std::string_view prefix = "vorfilter: ";
constexpr std::string_view cannot_connect = "cannot connect to ";
constexpr std::string_view host_start = "host ";
constexpr std::string_view retrying = ", trying again every 5 seconds";
constexpr std::string_view host_end = " not found, trying again every 5 seconds";
constexpr std::string_view connected_text = "connected to ";
constexpr std::string_view stall = "the print server has taken no data for ";
constexpr std::string_view flowing_text = "the print server is taking data again";
constexpr std::string_view undelivered_text = "the job did not reach the print server completely";
constexpr std::string_view no_banner = "no banner: ";
constexpr std::string_view not_recorded = "cannot record the request in ";
constexpr std::string_view not_restored = "cannot restore the last request in ";
constexpr std::string_view bad_port = "bad port ";
constexpr std::string_view usage = "usage: ";
constexpr std::string_view no_socket = "can't get socket: ";

// The printer-state-reasons the backend sets and withdraws: both are CUPS's
// own, so that lpstat and the web interface name them.
constexpr std::string_view plus_connecting = "+connecting-to-device";
constexpr std::string_view minus_connecting = "-connecting-to-device";
constexpr std::string_view plus_stalled = "+offline-report";
constexpr std::string_view minus_stalled = "-offline-report";

enum class kind { connect_failed, connected, stalled, flowing, undelivered, warning, error, other };

struct row {
    std::string_view start; // after the prefix
    std::string_view end;   // the line's last characters
    kind what;
};

constexpr row rows[] = {
    {cannot_connect, retrying, kind::connect_failed},
    {host_start, host_end, kind::connect_failed},
    {connected_text, "", kind::connected},
    {stall, "", kind::stalled},
    {no_banner, "", kind::warning},
    {not_recorded, "", kind::warning},
    {not_restored, "", kind::warning},
    {bad_port, "", kind::error},
    {usage, "", kind::error},
};

bool starts(std::string_view text, std::string_view start) {
    return text.starts_with(start);
}

bool ends(std::string_view text, std::string_view end) {
    return text.ends_with(end);
}

kind classify(std::string_view line) {
    if (starts(line, no_socket))
        return kind::error;
    if (!starts(line, prefix))
        return kind::other;
    std::string_view said = line;
    said.remove_prefix(prefix.size());
    for (const auto &r : rows)
        if (starts(said, r.start) && ends(said, r.end) && said.size() > r.start.size())
            return r.what;
    // Two lines have no variable part.
    if (said == undelivered_text)
        return kind::undelivered;
    if (said == flowing_text)
        return kind::flowing;
    return kind::other;
}

// Appends "TAG: text\n" (text without vorfilter's prefix) to out.
std::size_t put(char *out, std::size_t size, std::size_t at, std::string_view tag,
                std::string_view text) {
    if (at >= size)
        return at;
    int n = std::snprintf(out + at, size - at, "%.*s: %.*s\n", static_cast<int>(tag.size()),
                          tag.data(), static_cast<int>(text.size()), text.data());
    if (n < 0)
        return at;
    std::size_t end = at + static_cast<std::size_t>(n);
    if (end >= size) {
        // Cut, but still one line.
        end = size - 1;
        out[end - 1] = '\n';
    }
    return end;
}

// A printer-state-reason, the lines that set and withdraw it, and the flag
// of the state that says whether it is set.
struct reason {
    std::string_view plus;
    std::string_view minus;
    bool state::*flag;
};

constexpr reason connecting_reason = {plus_connecting, minus_connecting, &state::connecting};
constexpr reason stalled_reason = {plus_stalled, minus_stalled, &state::stalled};

// The lines that set (on) or withdraw a reason, and the level of the line
// passed on after the STATE line.
struct change_row {
    kind what;
    const reason *changed;
    bool on;
    std::string_view level;
};

constexpr change_row changes[] = {
    {kind::connect_failed, &connecting_reason, true, "WARNING"},
    {kind::connected, &connecting_reason, false, "INFO"},
    {kind::stalled, &stalled_reason, true, "WARNING"},
    {kind::flowing, &stalled_reason, false, "INFO"},
};

// Sets (on) or withdraws a printer-state-reason when its flag changes.
std::size_t change_reason(char *out, std::size_t size, std::size_t at, state &st, const reason &r,
                          bool on) {
    if (st.*r.flag != on)
        at = put(out, size, at, "STATE", on ? r.plus : r.minus);
    st.*r.flag = on;
    return at;
}

} // namespace

std::size_t map_line(std::string_view line, state &st, char *out, std::size_t size) {
    std::string_view said = line;
    if (starts(line, prefix))
        said.remove_prefix(prefix.size());
    const kind what = classify(line);
    for (const change_row &row : changes)
        if (row.what == what)
            return put(out, size, change_reason(out, size, 0, st, *row.changed, row.on), row.level,
                       said);
    switch (what) {
    case kind::undelivered:
        st.undelivered = true;
        st.failure = true;
        return put(out, size, 0, "ERROR", said);
    case kind::warning:
        return put(out, size, 0, "WARNING", said);
    case kind::error:
        st.failure = true;
        return put(out, size, 0, "ERROR", starts(line, no_socket) ? line : said);
    default: // the reason's lines above, and any other line
        break;
    }
    return put(out, size, 0, "DEBUG", line);
}

std::size_t clear_reasons(state &st, char *out, std::size_t size) {
    const std::size_t at = change_reason(out, size, 0, st, connecting_reason, false);
    return change_reason(out, size, at, st, stalled_reason, false);
}

} // namespace lines
