// The six serial parsers: the code each word gives, and the message with
// which each refuses a word.
#include "conf_error_catch.h"
#include "records.h"
#include "serial.h"

#include <cctype>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the parsers in serial::get_vrs_serl_item over a table of words and checks the code stored
// or the message reported, then what the parsers do to the word itself and the order of their
// messages. These constants index that parser table, and parser_messages and field_of follow the
// same numbering. Reordering one of them without the others would pair a parser with the wrong
// field or text.
constexpr int baud = 0, data_bits = 1, stop_bits = 2, parity = 3, ready_busy = 4, xon_xoff = 5;

const std::vector<std::string> parser_messages = {
    conf_test::baud_message,   conf_test::data_bits_message,  conf_test::stop_bits_message,
    conf_test::parity_message, conf_test::ready_busy_message, conf_test::xon_xoff_message,
};

// The field that the parser of item writes.
int field_of(int item, const records::serial_settings &s) {
    switch (item) {
    case baud:
        return s.baud_code;
    case data_bits:
        return s.data_bits_code;
    case stop_bits:
        return s.stop_bits_code;
    case parity:
        return s.parity_code;
    case ready_busy:
        return s.ready_busy;
    // Takes xon_xoff and any number without a case, so a further item needs its own case or it
    // would be read from this field.
    default:
        return s.xon_xoff;
    }
}

struct row {
    int item;
    std::string word;
    // A stored 0 is a real code, as for parity "Even", so refusal needs an empty optional rather
    // than a special number.
    std::optional<int> code; // nothing: refused
};

// Baud and data bits are read as a leading number, so "9600.5" and "8N1" pass. Stop bits must
// match as text: "1.5" gives 2, yet "1.50" and "01" are refused.
const std::vector<row> rows = {
    {baud, "9600", 3},
    {baud, "115200", 8},
    {baud, "2400", 1},
    {baud, "+2400", 1},
    {baud, "4800", 2},
    {baud, "19200", 4},
    {baud, "38400", 5},
    {baud, "57600", 6},
    {baud, "76800", 7},
    {baud, "9600bps", 3}, // only the leading number counts
    {baud, "9600.5", 3},
    {baud, "9601", std::nullopt},
    {baud, "-2400", std::nullopt},
    {baud, "0", std::nullopt},
    {baud, "fast", std::nullopt},
    {baud, "4294976896", std::nullopt}, // 9600 beyond 32 bits
    {data_bits, "8", 3},
    {data_bits, "5", 0},
    {data_bits, "6", 1},
    {data_bits, "7", 2},
    {data_bits, "8N1", 3},
    {data_bits, "9", std::nullopt},
    {data_bits, "four", std::nullopt},
    {data_bits, "264", std::nullopt}, // 8 in the low byte
    {stop_bits, "1", 1},
    {stop_bits, "1.5", 2},
    {stop_bits, "2", 3},
    {stop_bits, "1.0", std::nullopt},
    {stop_bits, "01", std::nullopt},
    {stop_bits, "1.50", std::nullopt},
    {stop_bits, "NONE", std::nullopt},
    {parity, "none", 0x10},
    {parity, "None", 0x10},
    {parity, "NONE", 0x10},
    {parity, "odd", 4},
    {parity, "Even", 0},
    {parity, "N", std::nullopt},
    {parity, "mark", std::nullopt},
    {ready_busy, "enabled", 1},
    {ready_busy, "Enabled", 1},
    {ready_busy, "DISABLED", 0},
    {ready_busy, "on", std::nullopt},
    {ready_busy, "yes", std::nullopt},
    {ready_busy, "1", std::nullopt},
    {xon_xoff, "enabled", 1},
    {xon_xoff, "disabled", 0},
    {xon_xoff, "DISABLED", 0},
    {xon_xoff, "on", std::nullopt},
    {xon_xoff, "yes", std::nullopt},
    {xon_xoff, "1", std::nullopt},
};

TEST(serial_parsers, store_their_code_or_refuse_with_their_message) {
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.item) + " " + r.word);
        records::serial_settings settings;
        // Start from values no parser writes, so that a missing write shows.
        settings.baud_code = 99;
        settings.data_bits_code = 99;
        settings.stop_bits_code = 99;
        settings.parity_code = 99;
        settings.ready_busy = 99;
        settings.xon_xoff = 99;
        // Copied after the fill, so untouched fields are compared with 99.
        const records::serial_settings before = settings;
        // The parser gets a writable buffer and may change it, while the table's rows are const.
        std::string word = r.word;
        auto report = conf_test::error_report(
            [&] { serial::get_vrs_serl_item[r.item](word.data(), settings); });
        // Tests whether a code is present, not its value: a row expecting 0 still takes this
        // branch.
        if (r.code) {
            EXPECT_FALSE(report);
            EXPECT_EQ(field_of(r.item, settings), *r.code);
            // Every other field is as it was.
            for (int item = 0; item < serial::item_count; ++item)
                if (item != r.item) {
                    // For the row parity "odd", item 3 is skipped and the other five must still
                    // read 99.
                    EXPECT_EQ(field_of(item, settings), field_of(item, before)) << item;
                }
        } else {
            // Ends the test when there is no report, because the next line dereferences it.
            ASSERT_TRUE(report);
            EXPECT_EQ(*report, conf_test::report_of(parser_messages[r.item]));
            EXPECT_TRUE(settings == before) << "a failing parser wrote";
        }
    }
}

TEST(serial_parsers, leave_the_word_in_capitals_after_upper_casing_parsers) {
    // Each of the three parsers gets one word it accepts and one it refuses, since the
    // upper-casing must show in both cases.
    const std::vector<row> cases = {
        {parity, "odd", 4},         {parity, "mark", std::nullopt},
        {ready_busy, "enabled", 1}, {ready_busy, "yes", std::nullopt},
        {xon_xoff, "disabled", 0},  {xon_xoff, "on", std::nullopt},
    };
    for (const row &r : cases) {
        SCOPED_TRACE(r.word);
        records::serial_settings settings;
        std::string word = r.word;
        // The report is not looked at; only the buffer left behind matters here.
        conf_test::error_report([&] { serial::get_vrs_serl_item[r.item](word.data(), settings); });
        std::string upper = r.word;
        // Builds the expected text, "odd" becoming "ODD". The inner cast is needed because toupper
        // is undefined for negative char values other than EOF.
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(word, upper);
    }
}

// The reader refuses a word over the serial room with these texts too.
TEST(serial_parsers, name_their_refusal_messages_in_entry_order) {
    // parser_messages is indexed unchecked, so it must hold at least item_count entries.
    for (int item = 0; item < serial::item_count; ++item) {
        SCOPED_TRACE(item);
        EXPECT_EQ(serial::item_message(item), parser_messages[static_cast<std::size_t>(item)]);
    }
}

} // namespace
