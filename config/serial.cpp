/*
 * Turns the six serial words of the settings file into the codes held in serial_settings. A parser
 * looks its word up in a table, or compares it with ENABLED and DISABLED, and stores the result in
 * its own field. A word without a match goes to refuse, which ends the run with the message found
 * under the parser's item number. That number ties messages, the item enumeration and
 * get_vrs_serl_item together, so all three have to keep the same order.
 */
#include "serial.h"

#include "checks.h"
#include "run.h"

#include <cstdint>
#include <cstring>

namespace serial {

namespace {

// A number the print server knows (a baud rate, a number of data bits) and its code.
struct number_row {
    std::int32_t number;
    std::uint8_t code;
};

struct text_row {
    std::string_view text;
    std::uint8_t code;
};

constexpr auto vrs_legal_baud_rates = std::to_array<number_row>({
    {2400, 1},
    {4800, 2},
    {9600, 3},
    {19200, 4},
    {38400, 5},
    {57600, 6},
    {76800, 7},
    {115200, 8},
});

constexpr auto vrs_data_bit_choices = std::to_array<number_row>({
    {5, 0},
    {6, 1},
    {7, 2},
    {8, 3},
});

// Kept as text because 1.5 is no whole number. The whole word has to match: "1.5" gives 2, while
// "2.0" is refused.
constexpr auto vrs_stop_bit_choices = std::to_array<text_row>({
    {"1", 1},
    {"1.5", 2},
    {"2", 3},
});

// In capitals because vrs_get_parity upper-cases the word first: "None" becomes NONE and gives
// 0x10.
constexpr auto vrs_parity_choices = std::to_array<text_row>({
    {"NONE", 0x10},
    {"ODD", 4},
    {"EVEN", 0},
});

constexpr std::string_view enabled = "ENABLED";
constexpr std::string_view disabled = "DISABLED";

constexpr auto messages = std::to_array<std::string_view>({
    "Illegal Baud Rate.\n Please specify: 2400, 4800, 9600, 19200, 38400, 57600, 76800 or 115200.",
    "Illegal Number of Data Bits.\n Please specify 5, 6, 7, or 8.",
    "Illegal Number of Stop Bits.\n Please specify 1, 1.5, or 2.",
    "Illegal Parity Specification.\n Please specify None, Odd or Even.",
    "Illegal Ready/Busy Specification.\n Please specify Enabled or Disabled.",
    "Illegal Xon/Xoff Specification.\n Please specify Enabled or Disabled.",
});
// Checks the count only: two messages that changed places would still compile and be reported for
// the wrong words.
static_assert(messages.size() == item_count,
              "a message in messages for each serial word (item_count)");

// The serial entries, in the order of their messages.
enum item : int {
    baud_item,
    data_bits_item,
    stop_bits_item,
    parity_item,
    ready_busy_item,
    xon_xoff_item
};
static_assert(xon_xoff_item + 1 == item_count, "an item for each serial word (item_count)");

// Never returns, so a parser that gets past its check has stored a valid code.
[[noreturn]] void refuse(int item) {
    run::conf_error(item_message(item));
}

// The code of the row whose number the word begins with; false when none has it.
template <std::size_t rows>
bool find_number(const std::array<number_row, rows> &table, const char *word, std::uint8_t &code) {
    std::int64_t number = 0;
    if (!checks::leading_number(word, number))
        return false;
    // Compared at 64 bits, so a number of 4294969696 is not cut down to 2400 and taken for a legal
    // rate.
    for (const number_row &row : table)
        if (row.number == number) {
            // Written only on a match. Since 0 is a real code (5 data bits), callers must go by
            // the result, not by the code.
            code = row.code;
            return true;
        }
    return false;
}

// The code of the first row whose text equals word; false when none does.
template <std::size_t rows>
bool find_text(const std::array<text_row, rows> &table, const char *word, std::uint8_t &code) {
    for (const text_row &row : table)
        if (row.text == word) {
            code = row.code;
            return true;
        }
    return false;
}

// ENABLED gives 1, DISABLED 0, after upper-casing the word in place.
void enabled_flag(char *word, std::int16_t &flag, int item) {
    checks::vrs_upper_case(word);
    if (enabled == word)
        flag = 1;
    else if (disabled == word)
        flag = 0;
    else
        refuse(item);
}

} // namespace

void vrs_get_serial_baud_rate(char *word, records::serial_settings &settings) {
    // find_number writes a single byte by reference and baud_code is 32 bits wide, hence the
    // local: "9600" gives 3, widened on assignment.
    std::uint8_t code = 0;
    if (!find_number(vrs_legal_baud_rates, word, code))
        refuse(baud_item);
    settings.baud_code = code;
}

void vrs_get_serial_data_bits(char *word, records::serial_settings &settings) {
    if (!find_number(vrs_data_bit_choices, word, settings.data_bits_code))
        refuse(data_bits_item);
}

void vrs_get_serial_stop_bits(char *word, records::serial_settings &settings) {
    if (!find_text(vrs_stop_bit_choices, word, settings.stop_bits_code))
        refuse(stop_bits_item);
}

void vrs_get_parity(char *word, records::serial_settings &settings) {
    checks::vrs_upper_case(word);
    if (!find_text(vrs_parity_choices, word, settings.parity_code))
        refuse(parity_item);
}

void vrs_get_ready_busy(char *word, records::serial_settings &settings) {
    enabled_flag(word, settings.ready_busy, ready_busy_item);
}

void vrs_get_xon_xoff(char *word, records::serial_settings &settings) {
    enabled_flag(word, settings.xon_xoff, xon_xoff_item);
}

std::string_view item_message(int item) {
    // Has to come before the cast, which would turn -1 into a huge index; a number out of range
    // gets an empty text.
    if (item < 0 || item >= item_count)
        return {};
    return messages[static_cast<std::size_t>(item)];
}

} // namespace serial
