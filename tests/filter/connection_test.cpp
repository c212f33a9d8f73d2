// The connection's parts that are plain functions, without a network.
#include "connection.h"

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

} // namespace
