// The six serial line words of the settings file and the codes the print
// server expects for them.
#pragma once

#include "records.h"

#include <array>
#include <string_view>

namespace serial {

// Room of a serial value word, terminator not counted.
inline constexpr int word_room = 39;
inline constexpr int item_count = 6;

// A serial parser: stores one field of the settings or ends the run with its message.
using parser = void (*)(char *word, records::serial_settings &settings);

// Baud rate word, scanned as a leading number, into baud_code.
void vrs_get_serial_baud_rate(char *word, records::serial_settings &settings);
// Data bits word, scanned as a leading number, into data_bits_code.
void vrs_get_serial_data_bits(char *word, records::serial_settings &settings);
// Stop bits word, compared exactly, into stop_bits_code.
void vrs_get_serial_stop_bits(char *word, records::serial_settings &settings);
// Parity word, upper-cased in place, into parity_code.
void vrs_get_parity(char *word, records::serial_settings &settings);
// Ready/Busy word, upper-cased in place, into ready_busy.
void vrs_get_ready_busy(char *word, records::serial_settings &settings);
// Xon/Xoff word, upper-cased in place, into xon_xoff.
void vrs_get_xon_xoff(char *word, records::serial_settings &settings);

// The parsers in the order of the serial words in the settings file.
inline constexpr auto get_vrs_serl_item = std::to_array<parser>({
    vrs_get_serial_baud_rate,
    vrs_get_serial_data_bits,
    vrs_get_serial_stop_bits,
    vrs_get_parity,
    vrs_get_ready_busy,
    vrs_get_xon_xoff,
});
static_assert(get_vrs_serl_item.size() == item_count,
              "a parser in get_vrs_serl_item for each serial word (item_count)");

// The message with which the parser of serial word item (0 to 5) refuses a word.
std::string_view item_message(int item);

} // namespace serial
