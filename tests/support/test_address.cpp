// Each test's own loopback address, derived from the binary's name, the
// test's full name and a number, and the check that no two tests of a
// binary share one. This file is linked into every test binary that asks
// for an address, and so is its check.
#include "harness.h"

#include <cerrno>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>

namespace harness {
namespace {

// 32-bit FNV-1a.
std::uint32_t fnv1a(std::uint32_t hash, std::string_view bytes) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

std::string full_name(const testing::TestInfo &info) {
    return std::string(info.test_suite_name()) + "." + info.name();
}

} // namespace

// The hash covers the binary's name as well, so that tests of the same name
// in two binaries get addresses of their own. Across binaries (which ctest
// runs in parallel, all in one network namespace) a clash is possible but
// improbable: the suite's few hundred addresses among the 16.5 million of
// 127.1-254.0-255.1-254 give one shared pair in about a hundred runs of the
// whole suite, and that pair would have to run at the same moment to
// matter. The fixed addresses some tests keep on purpose are in 127.0.x.x,
// which this never gives.
std::string address_of(std::string_view full_name, int n) {
    std::uint32_t hash = fnv1a(2166136261u, program_invocation_short_name);
    hash = fnv1a(hash, std::string_view("\0", 1));
    hash = fnv1a(hash, full_name);
    hash = fnv1a(hash, std::string_view("\0", 1));
    hash = fnv1a(hash, std::to_string(n));
    const std::uint32_t x = hash % (254u * 256u * 254u);
    return "127." + std::to_string(1 + x / (256u * 254u)) + "." + std::to_string(x / 254u % 256u) +
           "." + std::to_string(1 + x % 254u);
}

std::string test_address(int n) {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    if (info == nullptr || n < 0 || n >= max_addresses)
        throw std::logic_error("test_address outside a test, or n out of range");
    return address_of(full_name(*info), n);
}

} // namespace harness

namespace {

// Every test of the binary, with each number an address may have.
class address_check : public testing::Test {
  public:
    void TestBody() override {
        const testing::UnitTest &unit = *testing::UnitTest::GetInstance();
        std::map<std::string, std::string> owner;
        int tests = 0;
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const testing::TestSuite &suite = *unit.GetTestSuite(s);
            for (int t = 0; t < suite.total_test_count(); ++t) {
                const std::string name = harness::full_name(*suite.GetTestInfo(t));
                ++tests;
                for (int n = 0; n < harness::max_addresses; ++n) {
                    const std::string address = harness::address_of(name, n);
                    const std::string use = name + " (" + std::to_string(n) + ")";
                    EXPECT_NE(address.rfind("127.0.", 0), 0u) << use;
                    const auto [at, fresh] = owner.emplace(address, use);
                    EXPECT_TRUE(fresh) << address << " is both " << at->second << " and " << use;
                }
            }
        }
        EXPECT_GT(tests, 1);
    }
};

// Registered under the binary's name, so that the check of each binary has
// a name of its own among the suite's tests.
const bool address_check_registered = [] {
    const std::string name = std::string("is_unique_in_") + program_invocation_short_name;
    testing::RegisterTest("test_address", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test * { return new address_check; });
    return true;
}();

} // namespace
