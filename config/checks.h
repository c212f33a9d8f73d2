// Pure checks and conversions of the words of the settings file. None prints
// or ends the run: the caller chooses the message.
#pragma once

#include <cstdint>

namespace checks {

// 1 when ch occurs in text before its terminator, else 0.
int is_in(const char *text, char ch);

// Turns the letters a to z of text into capitals in place; no locale.
void vrs_upper_case(char *text);

// 1 when every character of text is a decimal digit (also for the empty text), else 0.
int valid_number(const char *text);

// 1 and the address (first part most significant) through address, or -1.
int valid_address(const char *text, std::uint32_t &address);

// The mask (first part most significant), or 0 when the text is no acceptable mask.
std::uint32_t valid_netmask(const char *text);

// 1 when the router is 0 or on the subnet of address under mask, else 0.
int valid_router(std::uint32_t router, std::uint32_t address, std::uint32_t mask);

// The SNMP system object id accepts every word: always 1.
int valid_snmp(const char *text);

// Converts a text of decimal digits whose value fits a signed 32-bit number;
// false when it does not fit. Leading zeros do not count.
bool decimal_value(const char *digits, std::int32_t &value);

// Scans a leading number as "%ld" does (white space, sign, digits; the rest
// ignored); false when there is none. Values far beyond 32 bits saturate.
bool leading_number(const char *text, std::int64_t &value);

// White space as the settings file knows it: space, tab, line end, \v, \f, \r.
bool is_space(char ch);

} // namespace checks
