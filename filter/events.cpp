#include "events.h"

#include <cstdarg>

namespace events {

namespace {

// Where the events go; null: nowhere.
sink current = nullptr;

} // namespace

void use(sink report_to) {
    current = report_to;
}

void say(kind what, std::string_view start, std::string_view end, const char *format, ...) {
    if (current == nullptr) {
        return;
    }
    char text[text_max];
    va_list values;
    va_start(values, format);
    const std::size_t length = report::vtext(text, sizeof text, start, end, format, values);
    va_end(values);
    current(what, std::string_view(text, length));
}

} // namespace events
