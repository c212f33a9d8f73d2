#include "lines.h"

#include <cstdio>
#include <iterator>

namespace lines {
namespace {

using events::kind;

// The printer-state-reasons the backend sets and withdraws: both are CUPS's
// own, so that lpstat and the web interface name them.
constexpr std::string_view plus_connecting = "+connecting-to-device";
constexpr std::string_view minus_connecting = "-connecting-to-device";
constexpr std::string_view plus_stalled = "+offline-report";
constexpr std::string_view minus_stalled = "-offline-report";
// What CUPS's IPP backend sets while the printer has the whole job and has not finished it.
constexpr std::string_view plus_waiting = "+cups-waiting-for-job-completed";
constexpr std::string_view minus_waiting = "-cups-waiting-for-job-completed";
// CUPS's network backends' words for the wait for the printer's end: alone as soon as the print
// server has taken the whole job, ahead of the filter's text once the wait has lasted, with what
// to do about a print server that never closes after it.
constexpr std::string_view waiting_now = "Waiting for printer to finish.";
constexpr std::string_view waiting_words = "Waiting for printer to finish: ";
constexpr std::string_view waiting_advice =
    " (for a print server that never closes it, the device URI can say ?waiteof=false)";

// Appends "TAG: words text after\n" to out.
std::size_t put(char *out, std::size_t size, std::size_t at, std::string_view tag,
                std::string_view text, std::string_view words = "", std::string_view after = "") {
    if (at >= size)
        return at;
    int n = std::snprintf(out + at, size - at, "%.*s: %.*s%.*s%.*s\n", static_cast<int>(tag.size()),
                          tag.data(), static_cast<int>(words.size()), words.data(),
                          static_cast<int>(text.size()), text.data(),
                          static_cast<int>(after.size()), after.data());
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
constexpr reason waiting_reason = {plus_waiting, minus_waiting, &state::waiting};

// Each event's line: its level, the reason it sets (on) or withdraws first, if any, CUPS's words
// ahead of the text, if any, whether the text follows them, and words after it. One row for each
// kind, in the order of events::kind. A condition that passes is told at the level it was told
// at (WARNING), so that the job's status, which cupsd takes only from a line at least as severe
// as the last it took, never keeps a stall or a wait that has ended.
struct row {
    kind what;
    std::string_view level;
    const reason *changed;
    bool on;
    std::string_view words = "";
    bool shows_text = true;
    std::string_view after = "";
};

constexpr std::string_view warning = "WARNING";

constexpr row rows[] = {
    {kind::usage, "ERROR", nullptr, false},
    {kind::bad_port, "ERROR", nullptr, false},
    {kind::host_not_found, warning, &connecting_reason, true},
    {kind::no_socket, "ERROR", nullptr, false},
    {kind::cannot_connect, warning, &connecting_reason, true},
    {kind::connected, warning, &connecting_reason, false},
    {kind::stalled, warning, &stalled_reason, true},
    {kind::flowing, warning, &stalled_reason, false},
    {kind::awaiting_close, warning, &waiting_reason, true, waiting_words, true, waiting_advice},
    {kind::no_banner, warning, nullptr, false},
    {kind::cannot_record, warning, nullptr, false},
    {kind::read_failed, "ERROR", nullptr, false},
    {kind::job_lost, "ERROR", nullptr, false},
    {kind::late_cancel, warning, nullptr, false},
    {kind::pdf_without_banner, warning, nullptr, false},
    {kind::all_taken, "INFO", nullptr, false, waiting_now, false},
};

constexpr bool in_order() {
    for (std::size_t i = 0; i < std::size(rows); ++i)
        if (static_cast<std::size_t>(rows[i].what) != i)
            return false;
    return true;
}
static_assert(std::size(rows) == static_cast<std::size_t>(kind::count),
              "deploy/backend/lines.cpp: rows wants one row for each events::kind");
static_assert(in_order(), "deploy/backend/lines.cpp: the rows go in the order of events::kind");

// Sets (on) or withdraws a printer-state-reason when its flag changes.
std::size_t change_reason(char *out, std::size_t size, std::size_t at, state &st, const reason &r,
                          bool on) {
    if (st.*r.flag != on)
        at = put(out, size, at, "STATE", on ? r.plus : r.minus);
    st.*r.flag = on;
    return at;
}

} // namespace

std::size_t for_event(kind what, std::string_view text, state &st, char *out, std::size_t size) {
    const row &r = rows[static_cast<std::size_t>(what)];
    const std::size_t at = r.changed ? change_reason(out, size, 0, st, *r.changed, r.on) : 0;
    return put(out, size, at, r.level, r.shows_text ? text : "", r.words, r.after);
}

bool warns(kind what) {
    return rows[static_cast<std::size_t>(what)].level == warning;
}

std::size_t clear_reasons(state &st, char *out, std::size_t size) {
    std::size_t at = change_reason(out, size, 0, st, connecting_reason, false);
    at = change_reason(out, size, at, st, waiting_reason, false);
    return change_reason(out, size, at, st, stalled_reason, false);
}

} // namespace lines
