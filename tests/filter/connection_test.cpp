// The connection's parts that are plain functions, without a network.
#include "connection.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>

namespace {

// --- the stall report's timing -----------------------------------------------

TEST(stall_report, is_due_after_the_first_threshold_then_every_repeat) {
    const connection::stall_timing timing = connection::installed_stall;
    struct row {
        long long elapsed_ms;
        int reports_made;
        bool due;
    };
    const row rows[] = {
        {0, 0, false},       {59999, 0, false},  {60000, 0, true},
        {60000, 1, false},   {659999, 1, false}, {660000, 1, true},
        {1259999, 2, false}, {1260000, 2, true}, {100000000, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.elapsed_ms) + " ms, " + std::to_string(r.reports_made));
        EXPECT_EQ(connection::stall_report_due(r.elapsed_ms, r.reports_made, timing), r.due);
    }
}

// --- the verdict at the end of the job ----------------------------------------

// Each row one look at the connection: the TCP state read when the wait woke, the units (bytes
// and the job's end) not yet acknowledged, whether the print server's end was read, the socket's
// error. Delivered only when the print server's end was read with nothing unacknowledged and no
// error, in a state that says its end came after this side's was acknowledged.
TEST(end_verdict, is_delivered_only_after_everything_and_the_job_s_end_were_acknowledged) {
    using connection::verdict;
    namespace tcp = connection::tcp;
    struct row {
        const char *name;
        connection::end_seen seen;
        verdict expected;
    };
    const row rows[] = {
        {"closed_after_everything", {tcp::closed, 0, true, 0}, verdict::delivered},
        {"state_unknown_closed_after_everything", {0, 0, true, 0}, verdict::delivered},
        {"everything_taken_no_close_yet", {tcp::fin_wait2, 0, false, 0}, verdict::waiting},
        {"our_end_in_flight", {tcp::fin_wait1, 1, false, 0}, verdict::waiting},
        {"bytes_in_flight", {tcp::fin_wait1, 500, false, 0}, verdict::waiting},
        {"before_our_end_nothing_came", {tcp::established, 1, false, 0}, verdict::waiting},
        // Its end before ours was sent: read as LAST_ACK once ours is, even with ours
        // acknowledged by the time the units are counted.
        {"last_ack_everything_acknowledged", {tcp::last_ack, 0, true, 0}, verdict::ended_early},
        {"last_ack_our_end_unacknowledged", {tcp::last_ack, 1, false, 0}, verdict::ended_early},
        {"close_wait_before_our_end", {tcp::close_wait, 1, false, 0}, verdict::ended_early},
        {"close_wait_with_bytes_unacknowledged",
         {tcp::close_wait, 700, true, 0},
         verdict::ended_early},
        // Its end while ours was unacknowledged, however the count stands a moment later.
        {"closing_our_end_unacknowledged", {tcp::closing, 1, true, 0}, verdict::end_unacknowledged},
        {"closing_everything_acknowledged_since",
         {tcp::closing, 0, true, 0},
         verdict::end_unacknowledged},
        {"closing_bytes_unacknowledged", {tcp::closing, 40, false, 0}, verdict::ended_early},
        {"closed_with_bytes_unacknowledged", {tcp::closed, 3, true, 0}, verdict::ended_early},
        {"state_unknown_end_unacknowledged", {0, 1, true, 0}, verdict::ended_early},
        // A reset: the whole job and its end taken, or not.
        {"reset_after_everything", {tcp::closed, 0, true, ECONNRESET}, verdict::reset_after_whole},
        {"reset_after_everything_before_its_end",
         {tcp::closed, 0, false, ECONNRESET},
         verdict::reset_after_whole},
        {"reset_before_our_end_was_acknowledged",
         {tcp::closed, 1, true, ECONNRESET},
         verdict::reset},
        {"reset_with_bytes_unacknowledged", {tcp::closed, 9000, false, ECONNRESET}, verdict::reset},
        {"reset_in_a_state_that_would_deliver",
         {tcp::fin_wait2, 0, true, ECONNRESET},
         verdict::reset_after_whole},
        {"reset_after_its_end", {tcp::closed, 5, true, EPIPE}, verdict::ended_early},
        {"timed_out", {tcp::closed, 1, false, ETIMEDOUT}, verdict::broken},
        {"unreachable_after_everything", {tcp::closed, 0, true, EHOSTUNREACH}, verdict::broken},
        {"gone_at_our_end", {tcp::closed, 1, false, ENOTCONN}, verdict::broken},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(connection::judge_end(r.seen), r.expected);
    }
}

} // namespace
