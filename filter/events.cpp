/*
 * Formats an event's text on the stack and hands it to the sink.
 */
#include "events.h"

#include <cstdarg>

namespace events {

void say(const state &to, kind what, std::string_view start, std::string_view end,
         const char *format, ...) {
    if (to.report == nullptr) {
        return;
    }
    char text[text_max];
    va_list values;
    va_start(values, format);
    const std::size_t length = report::vtext(text, sizeof text, start, end, format, values);
    va_end(values);
    // The text lies in this frame, so a sink must copy what it keeps.
    to.report(to.context, what, std::string_view(text, length));
}

} // namespace events
