#include "report.h"

#include "fdio.h"
#include "text.h"

#include <cstdio>
#include <cstring>

namespace report {

namespace {

// The length of the first length bytes of text without a character at their end that the cut
// left short, so that a cut line holds no broken UTF-8 sequence.
std::size_t without_cut_character(const char *text, std::size_t length) {
    for (std::size_t back = 1; back <= 3 && back <= length; ++back) {
        const std::size_t at = length - back;
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if ((byte & 0xc0u) == 0x80) {
            continue;
        }
        const std::size_t needs = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        return needs > back ? at : length;
    }
    return length;
}

} // namespace

void vline(std::string_view start, std::string_view end, const char *format, va_list values) {
    char buffer[line_max];
    // Room for the made text and vsnprintf's NUL: what start and end leave. The NUL's place
    // takes the line end once end is copied behind the text.
    const std::size_t fixed = start.size() + end.size();
    const std::size_t room = fixed < line_max ? line_max - fixed : 0;
    std::size_t length = start.size() < line_max ? start.size() : line_max;
    // An empty view may hold no pointer at all, which memcpy must not be given.
    if (length > 0) {
        std::memcpy(buffer, start.data(), length);
    }
    if (room > 0) {
        const int n = std::vsnprintf(buffer + length, room, format, values);
        if (n > 0) {
            const bool cut = static_cast<std::size_t>(n) >= room;
            const std::size_t made = cut ? without_cut_character(buffer + length, room - 1)
                                         : static_cast<std::size_t>(n);
            length += text::show_safely(buffer + length, made);
        }
        if (!end.empty()) {
            std::memcpy(buffer + length, end.data(), end.size());
            length += end.size();
        }
        buffer[length++] = '\n';
    }
    fdio::write_all(2, buffer, length);
}

void line(std::string_view start, std::string_view end, const char *format, ...) {
    va_list values;
    va_start(values, format);
    vline(start, end, format, values);
    va_end(values);
}

} // namespace report
