#include "checks.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

namespace checks {

namespace {

constexpr int part_count = 4;
// Each part of a dotted text has room for three characters.
constexpr int part_room = 3;
constexpr int address_part_max = 254;
constexpr int mask_part_max = 255;
constexpr int mask_first_part = 255;
// More digits than any 32-bit value needs.
constexpr int int32_digits = 10;
constexpr std::int64_t saturated = std::int64_t{1} << 40;

using part = std::array<char, part_room + 1>;
using parts = std::array<part, part_count>;

bool is_digit(char ch) {
    return ch >= '0' && ch <= '9';
}

// Splits a dotted text into its four parts; the rest after the fourth '.' is
// ignored. A part longer than its room makes the whole text unacceptable.
bool split_dotted(const char *text, parts &out) {
    out = parts{};
    int current = 0;
    int length = 0;
    for (const char *p = text; *p != '\0' && current < part_count; ++p) {
        if (*p == '.') {
            ++current;
            length = 0;
            continue;
        }
        if (length == part_room)
            return false;
        out[current][length++] = *p;
    }
    return true;
}

bool all_digits(const parts &split) {
    for (const part &p : split)
        if (valid_number(p.data()) == 0)
            return false;
    return true;
}

// The value of a part of at most three digits; an empty part is 0.
int part_value(const part &p) {
    int value = 0;
    for (const char *c = p.data(); *c != '\0'; ++c)
        value = value * 10 + (*c - '0');
    return value;
}

// Reads a dotted text of four parts of digits, none above part_max, into
// one number, the first part most significant; false when it is no such text.
bool dotted_value(const char *text, int part_max, std::uint32_t &value) {
    parts split;
    if (!split_dotted(text, split) || !all_digits(split))
        return false;
    std::uint32_t combined = 0;
    for (const part &p : split) {
        const int number = part_value(p);
        if (number > part_max)
            return false;
        combined = combined << 8 | static_cast<std::uint32_t>(number);
    }
    value = combined;
    return true;
}

} // namespace

int is_in(const char *text, char ch) {
    for (const char *p = text; *p != '\0'; ++p)
        if (*p == ch)
            return 1;
    return 0;
}

void vrs_upper_case(char *text) {
    for (char *p = text; *p != '\0'; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - ('a' - 'A'));
}

int valid_number(const char *text) {
    for (const char *p = text; *p != '\0'; ++p)
        if (!is_digit(*p))
            return 0;
    return 1;
}

int valid_address(const char *text, std::uint32_t &address) {
    return dotted_value(text, address_part_max, address) ? 1 : -1;
}

std::uint32_t valid_netmask(const char *text) {
    std::uint32_t mask = 0;
    if (!dotted_value(text, mask_part_max, mask) || mask >> 24 != mask_first_part)
        return 0;
    return mask;
}

int valid_router(std::uint32_t router, std::uint32_t address, std::uint32_t mask) {
    if (router == 0)
        return 1;
    return (router & mask) == (address & mask) ? 1 : 0;
}

int valid_snmp(const char *) {
    return 1;
}

bool decimal_value(const char *digits, std::int32_t &value) {
    while (*digits == '0' && digits[1] != '\0')
        ++digits;
    std::size_t length = std::strlen(digits);
    if (length == 0) {
        value = 0;
        return true;
    }
    if (length > int32_digits)
        return false;
    std::int64_t wide = 0;
    auto [end, error] = std::from_chars(digits, digits + length, wide);
    if (error != std::errc{} || end != digits + length ||
        wide > std::numeric_limits<std::int32_t>::max())
        return false;
    value = static_cast<std::int32_t>(wide);
    return true;
}

bool leading_number(const char *text, std::int64_t &value) {
    while (is_space(*text))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    if (!is_digit(*text))
        return false;
    std::int64_t magnitude = 0;
    for (; is_digit(*text); ++text)
        if (magnitude < saturated)
            magnitude = magnitude * 10 + (*text - '0');
    value = negative ? -magnitude : magnitude;
    return true;
}

bool is_space(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

} // namespace checks
