// The one way the programs write a line on standard error, and make the text of one.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string_view>

namespace report {

// The longest line written, its line end included.
inline constexpr std::size_t line_max = 1024;

// Writes one line on standard error in one write: start, then the text that format and its
// values make (as printf makes it), then end and a line end. The made text's control characters
// are shown as '?' (text::show_safely), so that the line stays one line, and it is cut where
// the whole line would pass line_max, before a character the cut would break, so that start and
// end, which the spoolers match, always stand whole. A write interrupted by a signal is resumed.
__attribute__((format(printf, 3, 4))) void line(std::string_view start, std::string_view end,
                                                const char *format, ...);
// The same with the values in a va_list.
__attribute__((format(printf, 3, 0))) void vline(std::string_view start, std::string_view end,
                                                 const char *format, va_list values);
// Makes into out what line writes, without its line end and in at most size bytes (no NUL after
// it): start, the made text shown safely and cut, end. The length made.
__attribute__((format(printf, 5, 0))) std::size_t vtext(char *out, std::size_t size,
                                                        std::string_view start,
                                                        std::string_view end, const char *format,
                                                        va_list values);

} // namespace report
