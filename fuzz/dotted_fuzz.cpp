// The dotted-address and mask checks, the router test and the small text
// helpers, each against a plain restatement of its rule.
//
// The input is up to three lines: an address, a mask and a router text.
#include "check.h"
#include "config/checks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fuzz_support::check;

bool all_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The four parts of a dotted text; after the fourth '.' the rest is ignored.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> parts(4);
    std::size_t current = 0;
    for (char c : text) {
        if (current == 4)
            break;
        if (c == '.')
            ++current;
        else
            parts[current] += c;
    }
    return parts;
}

// The part's number when it is one to three digits (or empty, 0).
std::optional<int> part_value(const std::string &part) {
    if (part.size() > 3 || !all_digits(part))
        return std::nullopt;
    return part.empty() ? 0 : std::stoi(part);
}

std::optional<std::uint32_t> expected_address(std::string_view text) {
    std::uint32_t value = 0;
    for (const auto &part : split(text)) {
        auto v = part_value(part);
        if (!v || *v > 254)
            return std::nullopt;
        value = value << 8 | static_cast<std::uint32_t>(*v);
    }
    return value;
}

std::uint32_t expected_mask(std::string_view text) {
    auto parts = split(text);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        auto v = part_value(parts[i]);
        if (!v || *v > 255 || (i == 0 && *v != 255))
            return 0;
        value = value << 8 | static_cast<std::uint32_t>(*v);
    }
    return value;
}

// A heap copy of exactly the text and its terminator, for ASan.
std::unique_ptr<char[]> c_text(std::string_view text) {
    auto out = std::make_unique<char[]>(text.size() + 1);
    if (!text.empty())
        std::memcpy(out.get(), text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

void check_helpers(std::string_view text) {
    auto t = c_text(text);
    check(checks::is_in(t.get(), '#') == (text.find('#') != std::string_view::npos ? 1 : 0));
    check(checks::valid_number(t.get()) == (all_digits(text) ? 1 : 0));
    checks::vrs_upper_case(t.get());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        check(t[i] == (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c));
    }
    check(checks::valid_snmp(t.get()) == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Texts end at a NUL, as the reader's words do.
    std::string_view input(reinterpret_cast<const char *>(data), size);
    input = input.substr(0, input.find('\0'));
    std::string_view lines[3];
    for (auto &line : lines) {
        std::size_t end = input.find('\n');
        line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }

    std::uint32_t got[3] = {};
    std::optional<std::uint32_t> want[3];
    for (int i = 0; i < 3; ++i) {
        check_helpers(lines[i]);
        auto t = c_text(lines[i]);
        want[i] = expected_address(lines[i]);
        int r = checks::valid_address(t.get(), got[i]);
        check(r == (want[i] ? 1 : -1));
        if (want[i])
            check(got[i] == *want[i]);
        check(checks::valid_netmask(t.get()) == expected_mask(lines[i]));
    }
    const std::uint32_t mask = expected_mask(lines[1]);
    if (want[0] && want[2]) {
        const std::uint32_t router = *want[2], address = *want[0];
        const int expected = router == 0 || (router & mask) == (address & mask) ? 1 : 0;
        check(checks::valid_router(router, address, mask) == expected);
    }
    return 0;
}
