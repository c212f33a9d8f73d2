// Catching the configuration tool's error exit in unit tests: the exit is
// replaced by a throw, and the error report printed on standard output is
// captured.
#pragma once

#include "config_texts.h"
#include "run.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace conf_test {

struct error_exit_taken {};

[[noreturn]] inline void throw_error_exit() {
    throw error_exit_taken{};
}

// The error report the body printed, or nothing when it ended without error.
template <typename Body> std::optional<std::string> error_report(Body body) {
    run::set_error_exit(throw_error_exit);
    testing::internal::CaptureStdout();
    bool failed = false;
    try {
        body();
    } catch (const error_exit_taken &) {
        failed = true;
    }
    std::string printed = testing::internal::GetCapturedStdout();
    run::set_error_exit(nullptr);
    if (!failed) {
        EXPECT_EQ(printed, "") << "output without an error report";
        return std::nullopt;
    }
    return printed;
}

} // namespace conf_test
