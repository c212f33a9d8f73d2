// The value checks and text helpers, case by case.
#include "checks.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The terminator row separates this check from strchr, which finds '\0' at the end of every
// string. Here a search for '\0' in an empty text must give 0.
TEST(is_in, finds_a_character_before_the_terminator_only) {
    struct row {
        const char *text;
        char ch;
        int expected;
    };
    const std::vector<row> rows = {
        {"#comment", '#', 1}, {"a#b", '#', 1},  {"", '#', 0},
        {"abc", '#', 0},      {"abc#", '#', 1}, {"", '\0', 0}, // the terminator never counts
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(checks::is_in(r.text, r.ch), r.expected);
    }
}

// The characters beside the range catch a bound that is off by one: '`' is 0x60 and '{' is 0x7B,
// while a to z run from 0x61 to 0x7A. Widening the range by one would turn them into '@' and '['.
TEST(vrs_upper_case, changes_the_letters_a_to_z_only) {
    struct row {
        std::string text;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"Enabled", "ENABLED"},
        {"on", "ON"},
        {"1.5", "1.5"},
        {"\xe9t\xe9", "\xe9T\xe9"}, // bytes above 127 stay
        {"`az{", "`AZ{"},           // the neighbours of a and z stay
        {"", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        // The function changes the text in place, and the rows are const, so each row works on its
        // own copy.
        std::string text = r.text;
        checks::vrs_upper_case(text.data());
        EXPECT_EQ(text, r.expected);
    }
}

// An empty text passes because it holds no character that is not a digit. Size is not judged here:
// a number too large for 32 bits is refused by decimal_value, which also reads an empty text as 0.
TEST(valid_number, accepts_decimal_digits_only) {
    struct row {
        const char *text;
        int expected;
    };
    const std::vector<row> rows = {
        {"515", 1}, {"", 1},    {"0123456789", 1}, {"-1", 0},
        {"+5", 0},  {"12a", 0}, {"1.5", 0},        {" 5", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(checks::valid_number(r.text), r.expected);
    }
}

struct address_row {
    const char *text;
    int expected;
    // Compared only when expected is 1; the 0 in a refused row is a filler.
    std::uint32_t address; // when accepted
};

TEST(valid_address, converts_four_parts_of_0_to_254) {
    const std::vector<address_row> rows = {
        {"10.1.2.3", 1, 0x0A010203},
        {"254.254.254.254", 1, 0xFEFEFEFE},
        {"10.1.2.255", -1, 0},
        {"255.1.2.3", -1, 0},
        {"10.1", 1, 0x0A010000},          // missing parts are 0
        {"10..2.3", 1, 0x0A000203},       // an empty part is 0
        {"10.1.2.3.99", 1, 0x0A010203},   // the rest after the fourth '.' is ignored
        {"10.1.2.3.9999", 1, 0x0A010203}, // however long it is
        {"", 1, 0},
        {"0", 1, 0},
        {"010.1.2.3", 1, 0x0A010203}, // leading zeros, read as decimal
        {"10.1.2.x", -1, 0},
        {"10.-1.2.3", -1, 0},
        {"10.0.0.0010", -1, 0}, // a part of more than three characters
        {"0010.1.2.3", -1, 0},
        {"10.1.2.3333", -1, 0},
    };
    for (const address_row &r : rows) {
        SCOPED_TRACE(r.text);
        // A start value that no row expects. Without it, the rows that expect address 0 would pass
        // even if the function accepted the text and stored nothing.
        std::uint32_t address = 0xDEADBEEF;
        EXPECT_EQ(checks::valid_address(r.text, address), r.expected);
        if (r.expected == 1) {
            EXPECT_EQ(address, r.address);
        }
    }
}

TEST(valid_netmask, wants_255_first_and_parts_of_0_to_255) {
    struct row {
        const char *text;
        std::uint32_t expected;
    };
    const std::vector<row> rows = {
        {"255.255.255.0", 0xFFFFFF00},
        {"255", 0xFF000000},
        {"255.255.255.255", 0xFFFFFFFF},
        {"255.0.255.0", 0xFF00FF00}, // one-bits need not be contiguous
        {"255.255.255.0.1234", 0xFFFFFF00},
        {"0.0.0.0", 0},
        {"254.0.0.0", 0},
        {"128.0.0.0", 0},
        {"255.256.0.0", 0},
        {"255.255.255.a", 0},
        {"", 0},
        {"255.0255.0.0", 0}, // a part of more than three characters
        {"0255.0.0.0", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(checks::valid_netmask(r.text), r.expected);
    }
}

// Both sides are masked before they are compared. With holes in the mask, 0x0A770277 and
// 0x0A010203 both reduce to 0x0A000200 under 0xFF00FF00, so the router is accepted. Router 0 needs
// its own rule, as 0 masked would not equal 0x0A010200.
TEST(valid_router, takes_no_router_or_one_on_the_subnet) {
    struct row {
        const char *name;
        std::uint32_t router, address, mask;
        int expected;
    };
    const std::vector<row> rows = {
        {"no router", 0, 0x0A010203, 0xFFFFFF00, 1},
        {"on the subnet", 0x0A0102FE, 0x0A010203, 0xFFFFFF00, 1},
        {"off the subnet", 0x0A010301, 0x0A010203, 0xFFFFFF00, 0},
        {"wide mask", 0x0AC80101, 0x0A010203, 0xFF000000, 1},
        {"holes in the mask", 0x0A770277, 0x0A010203, 0xFF00FF00, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(checks::valid_router(r.router, r.address, r.mask), r.expected);
    }
}

TEST(valid_snmp, accepts_every_word) {
    for (const char *text : {"1.3.6.1", "", "anything#at.all"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(checks::valid_snmp(text), 1);
    }
}

// The limit is on the value, not on the length of the text: fourteen characters that end in 515
// fit, while zeros before 2147483648 do not hide that it is one too large. 4294967296 is 2 to the
// power 32, which would wrap to 0 if cut to 32 bits.
TEST(decimal_value, converts_what_fits_a_signed_32_bit_number) {
    struct row {
        const char *digits;
        bool fits;
        std::int32_t value;
    };
    const std::vector<row> rows = {
        {"515", true, 515},
        {"0515", true, 515},
        {"00000000000515", true, 515}, // leading zeros do not count
        {"0", true, 0},
        {"000", true, 0},
        {"", true, 0},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 0},
        {"4294967296", false, 0},
        {"99999999999", false, 0},
        {"000000000002147483648", false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.digits);
        // No row expects -7, so a success that stores nothing fails, even where the value should
        // be 0.
        std::int32_t value = -7;
        EXPECT_EQ(checks::decimal_value(r.digits, value), r.fits);
        if (r.fits) {
            EXPECT_EQ(value, r.value);
        }
    }
}

// Looser than valid_number: a sign is allowed and the scan stops at the first character that is
// not a digit, so "8N1" gives 8. At least one digit must follow the sign, or nothing is found.
TEST(leading_number, scans_sign_and_digits_and_ignores_the_rest) {
    struct row {
        const char *text;
        bool found;
        std::int64_t value;
    };
    const std::vector<row> rows = {
        {"9600", true, 9600},  {"9600bps", true, 9600}, {"9600.5", true, 9600},
        {"+2400", true, 2400}, {"-2400", true, -2400},  {"0009600", true, 9600},
        {"fast", false, 0},    {"", false, 0},          {"-", false, 0},
        {"+x", false, 0},      {"8N1", true, 8},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::int64_t value = -7;
        EXPECT_EQ(checks::leading_number(r.text, value), r.found);
        if (r.found) {
            EXPECT_EQ(value, r.value);
        }
    }
}

// Twenty-nine digits do not fit 64 bits either. A wrapped result could land on a small, plausible
// number, so the value must stay far out on the side of its sign; the exact limit is left open.
TEST(leading_number, saturates_far_beyond_32_bits) {
    std::int64_t value = 0;
    ASSERT_TRUE(checks::leading_number("99999999999999999999999999999", value));
    // The shift needs the 64-bit type, since shifting a 32-bit int by 32 is undefined.
    EXPECT_GT(value, std::int64_t{1} << 32);
    ASSERT_TRUE(checks::leading_number("-99999999999999999999999999999", value));
    EXPECT_LT(value, -(std::int64_t{1} << 32));
}

} // namespace
