#include "harness.h"
#include <gtest/gtest.h>

TEST(harness, runs_a_command_and_captures_its_streams) {
    harness::command cmd;
    cmd.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
    cmd.input = std::string("a\0b", 3);
    auto res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 3) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, std::string("a\0b", 3));
    EXPECT_EQ(res.err, "err\n");
}

TEST(harness, kills_a_command_that_overruns_its_limit) {
    harness::command cmd;
    cmd.argv = {"sleep", "10"};
    cmd.timeout = 0.3;
    auto res = harness::run(cmd);
    EXPECT_TRUE(res.timed_out) << harness::describe(cmd, res);
}
