// The six serial-line parsers over arbitrary value words.
//
// A word as the reader hands it over: at most 39 characters, no white
// space. Each parser either stores exactly its own field, with a code its
// rule allows, or refuses (the error exit throws here) and stores nothing.
#include "check.h"
#include "config/checks.h"
#include "config/records.h"
#include "config/serial.h"
#include "refusal.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using fuzz_support::check;

std::string upper(std::string_view word) {
    std::string out(word);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The leading number of a word ("%ld" without the white space), when it
// has at most nine digits; otherwise no claim is made.
std::optional<long> small_leading_number(std::string_view word, bool &has_number) {
    std::size_t i = 0;
    bool negative = false;
    if (i < word.size() && (word[i] == '+' || word[i] == '-'))
        negative = word[i++] == '-';
    std::size_t digits = 0;
    long value = 0;
    while (i < word.size() && word[i] >= '0' && word[i] <= '9') {
        if (digits < 9)
            value = value * 10 + (word[i] - '0');
        ++digits, ++i;
    }
    has_number = digits > 0;
    if (!has_number || digits > 9)
        return std::nullopt;
    return negative ? -value : value;
}

// What the parser of item must do with word: the code it stores, or -1
// for a refusal; -2 when the rule makes no claim (numbers beyond 9 digits).
int expected_code(int item, std::string_view word) {
    bool has_number = false;
    switch (item) {
    case 0: {
        constexpr auto rates =
            std::to_array<long>({2400, 4800, 9600, 19200, 38400, 57600, 76800, 115200});
        auto n = small_leading_number(word, has_number);
        if (!has_number)
            return -1;
        if (!n)
            return -2;
        for (std::size_t i = 0; i < rates.size(); ++i)
            if (rates[i] == *n)
                return static_cast<int>(i) + 1;
        return -1;
    }
    case 1: {
        auto n = small_leading_number(word, has_number);
        if (!has_number)
            return -1;
        if (!n)
            return -2;
        return *n >= 5 && *n <= 8 ? static_cast<int>(*n - 5) : -1;
    }
    case 2:
        return word == "1" ? 1 : word == "1.5" ? 2 : word == "2" ? 3 : -1;
    case 3: {
        std::string u = upper(word);
        return u == "NONE" ? 0x10 : u == "ODD" ? 4 : u == "EVEN" ? 0 : -1;
    }
    default: {
        std::string u = upper(word);
        return u == "ENABLED" ? 1 : u == "DISABLED" ? 0 : -1;
    }
    }
}

int stored_code(int item, const records::serial_settings &s) {
    switch (item) {
    case 0:
        return s.baud_code;
    case 1:
        return s.data_bits_code;
    case 2:
        return s.stop_bits_code;
    case 3:
        return s.parity_code;
    case 4:
        return s.ready_busy;
    default:
        return s.xon_xoff;
    }
}

// The record with the item's field set back to its initial value.
records::serial_settings without_item(int item, records::serial_settings s) {
    const records::serial_settings initial;
    switch (item) {
    case 0:
        s.baud_code = initial.baud_code;
        break;
    case 1:
        s.data_bits_code = initial.data_bits_code;
        break;
    case 2:
        s.stop_bits_code = initial.stop_bits_code;
        break;
    case 3:
        s.parity_code = initial.parity_code;
        break;
    case 4:
        s.ready_busy = initial.ready_busy;
        break;
    default:
        s.xon_xoff = initial.xon_xoff;
        break;
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz_support::catch_refusals();
    std::size_t length = 0;
    while (length < size && length < static_cast<std::size_t>(serial::word_room) &&
           data[length] != 0 && !checks::is_space(static_cast<char>(data[length])))
        ++length;
    const std::string_view word(reinterpret_cast<const char *>(data), length);

    for (int item = 0; item < serial::item_count; ++item) {
        auto buffer = std::make_unique<char[]>(length + 1);
        if (length > 0)
            std::memcpy(buffer.get(), word.data(), length);
        buffer[length] = '\0';
        records::serial_settings settings;
        const records::serial_settings initial;
        int code = -1;
        try {
            serial::get_vrs_serl_item[static_cast<std::size_t>(item)](buffer.get(), settings);
            code = stored_code(item, settings);
            check(without_item(item, settings) == initial);
        } catch (const fuzz_support::refused &) {
            check(settings == initial);
        }
        const int want = expected_code(item, word);
        if (want != -2)
            check(code == want);
        if (item >= 3)
            check(std::string_view(buffer.get()) == upper(word));
        else
            check(std::string_view(buffer.get()) == word);
    }
    return 0;
}
