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

std::size_t vtext(char *out, std::size_t size, std::string_view start, std::string_view end,
                  const char *format, va_list values) {
    std::size_t length = start.size() < size ? start.size() : size;
    // An empty view may hold no pointer at all, which memcpy must not be given.
    if (length > 0) {
        std::memcpy(out, start.data(), length);
    }
    const std::size_t fixed = start.size() + end.size();
    if (fixed > size) {
        return length;
    }
    // The made text gets what start and end leave, and no more than a line.
    char made[line_max];
    const std::size_t room = size - fixed < sizeof made - 1 ? size - fixed : sizeof made - 1;
    // A text alone, as most lines give it, is taken as vsnprintf would take it, without the
    // formatting's code: pages of the C library that a run need not load.
    int n = 0;
    if (std::strcmp(format, "%s") == 0) {
        const char *alone = va_arg(values, const char *);
        if (alone == nullptr) {
            alone = "(null)";
        }
        const std::size_t whole = std::strlen(alone);
        std::memcpy(made, alone, whole < room ? whole : room);
        n = static_cast<int>(whole);
    } else {
        n = std::vsnprintf(made, room + 1, format, values);
    }
    if (n > 0) {
        const bool cut = static_cast<std::size_t>(n) > room;
        const std::size_t kept =
            cut ? without_cut_character(made, room) : static_cast<std::size_t>(n);
        const std::size_t shown = text::show_safely(made, kept);
        std::memcpy(out + length, made, shown);
        length += shown;
    }
    if (!end.empty()) {
        std::memcpy(out + length, end.data(), end.size());
        length += end.size();
    }
    return length;
}

void vline(std::string_view start, std::string_view end, const char *format, va_list values) {
    char buffer[line_max];
    std::size_t length = vtext(buffer, line_max - 1, start, end, format, values);
    buffer[length++] = '\n';
    fdio::write_all(2, buffer, length);
}

void line(std::string_view start, std::string_view end, const char *format, ...) {
    va_list values;
    va_start(values, format);
    vline(start, end, format, values);
    va_end(values);
}

} // namespace report
