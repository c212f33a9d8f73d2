/*
 * Checks the test harness against small shell commands: run() must deliver input, keep the two
 * output streams apart, report the exit status and enforce its limit, and test_address() must give
 * stable, distinct loopback addresses.
 */
#include "harness.h"
#include <cstdio>
#include <gtest/gtest.h>
#include <stdexcept>

TEST(harness, runs_a_command_and_captures_its_streams) {
    harness::command cmd;
    cmd.argv = {"sh", "-c", "cat; echo err >&2; exit 3"};
    // The explicit length keeps the NUL: built from the pointer alone, the string would end after
    // "a".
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

// The address of a test is its own, on loopback outside 127.0.x.x, stable
// between calls, and different for each n.
TEST(harness, derives_a_loopback_address_per_test_and_number) {
    const std::string first = harness::test_address();
    EXPECT_EQ(first, harness::test_address(0));
    EXPECT_NE(first, harness::test_address(1));
    unsigned a = 0, b = 0, c = 0, d = 0;
    char rest = 0;
    // Text after the fourth number would fill %c and make the count 5, so 4 means the whole string
    // was used.
    ASSERT_EQ(std::sscanf(first.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest), 4) << first;
    EXPECT_EQ(a, 127u);
    EXPECT_GE(b, 1u);
    EXPECT_LE(b, 254u);
    EXPECT_LE(c, 255u);
    EXPECT_GE(d, 1u);
    EXPECT_LE(d, 254u);
    EXPECT_EQ(first, harness::address_of("harness.derives_a_loopback_address_per_test_and_number"));
    EXPECT_THROW(harness::test_address(harness::max_addresses), std::logic_error);
}
