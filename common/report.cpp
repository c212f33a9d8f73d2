#include "report.h"

#include "fdio.h"
#include "text.h"

#include <cstdio>
#include <cstring>

namespace report {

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
            const std::size_t made =
                static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room - 1;
            text::show_safely(buffer + length, made);
            length += made;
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
