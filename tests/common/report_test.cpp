// A line on standard error: one write, outside text shown safely, cut in the
// middle so that the start and the end the spoolers match stand whole; and
// the reading of outside text as UTF-8 that every form of it shares.
#include "report.h"
#include "text.h"

#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A text with its bytes outside printable ASCII written as \xHH, for messages.
std::string escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    return out;
}

// What report::line writes on descriptor 2, caught through a pipe.
std::string caught(std::string_view start, std::string_view end, const char *value) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 16);
    const int saved = dup(2);
    dup2(fds[1], 2);
    report::line(start, end, "<%s>", value);
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    std::string out;
    char block[4096];
    for (ssize_t n; (n = read(fds[0], block, sizeof block)) > 0;) {
        out.append(block, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    return out;
}

struct line_row {
    const char *name;
    std::string value;
    std::string expected;
};

TEST(report, writes_one_line_with_outside_text_shown_safely) {
    const line_row rows[] = {
        {"plain", "lab:9100", "vorfilter: start <lab:9100> end\n"},
        {"empty", "", "vorfilter: start <> end\n"},
        {"line end and escape",
         "a\nb\x1b"
         "E\r",
         "vorfilter: start <a?b?E?> end\n"},
        {"form feed, end of job, DEL", "\f\x04\x7fz", "vorfilter: start <???z> end\n"},
        {"tab kept, UTF-8 kept", "a\tb\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8",
         "vorfilter: start <a\tb\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8> end\n"},
        {"letters whose second byte is in 0x80-0x9f kept", "\xc3\x89\xc3\x9b\xc3\x9f",
         "vorfilter: start <\xc3\x89\xc3\x9b\xc3\x9f> end\n"},
        {"encoded C1 controls, one '?' each",
         "a\xc2\x9b"
         "1m\xc2\x80\xc2\x9f"
         "b",
         "vorfilter: start <a?1m??b> end\n"},
        {"raw C1 bytes",
         "\x9b"
         "1m\x80\x9f",
         "vorfilter: start <?1m?"
         "?> end\n"},
        {"other bytes outside UTF-8 kept", "caf\xe9 \xff\xa0",
         "vorfilter: start <caf\xe9 \xff\xa0> end\n"},
        {"a sequence cut short before a control", "\xe2\x82\x04",
         "vorfilter: start <\xe2?"
         "?> end\n"},
    };
    for (const line_row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(caught("vorfilter: start ", " end", row.value.c_str()), row.expected);
    }
}

// An empty start or end, written {} and so holding no pointer, is nothing.
TEST(report, takes_empty_views_for_start_and_end) {
    EXPECT_EQ(caught(std::string_view{}, std::string_view{}, "x\ny"), "<x?y>\n");
}

TEST(report, cuts_a_long_middle_and_keeps_the_start_and_the_end) {
    const std::string value(5000, 'x');
    const std::string line =
        caught("vorfilter: start ", ", trying again every 5 seconds", value.c_str());
    ASSERT_EQ(line.size(), report::line_max);
    EXPECT_TRUE(line.starts_with("vorfilter: start <xxx")) << line;
    EXPECT_TRUE(line.ends_with("xxx, trying again every 5 seconds\n")) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

// The cut falls before a character that it would break: a line of
// two-, three- and four-byte characters, cut at each place among their
// bytes, keeps only whole ones.
TEST(report, cuts_before_a_character_it_would_break) {
    const std::string start = "vorfilter: start ";
    const std::string end = " end";
    // What the made text's room holds: the line less start, end, its line end and the '<'.
    const std::size_t room = report::line_max - start.size() - end.size() - 1 - 1;
    for (const std::string character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x96\xa8"}) {
        for (std::size_t pad = 0; pad < character.size(); ++pad) {
            SCOPED_TRACE(std::to_string(character.size()) + " bytes, pad " + std::to_string(pad));
            std::string value(pad, 'x');
            while (value.size() < room + 8)
                value += character;
            const std::string line = caught(start, end, value.c_str());
            const std::size_t kept = (room - pad) / character.size() * character.size() + pad;
            EXPECT_EQ(escaped(line), escaped(start + "<" + value.substr(0, kept) + end + "\n"));
        }
    }
}

// A text alone ("%s") is taken without vsnprintf: it makes the very text that vsnprintf's
// formatting makes of it, cut or whole, in a line's room or a smaller one.
__attribute__((format(printf, 4, 5))) std::string
made(std::size_t size, std::string_view start, std::string_view end, const char *format, ...) {
    std::string out(size, '\0');
    va_list values;
    va_start(values, format);
    out.resize(report::vtext(out.data(), size, start, end, format, values));
    va_end(values);
    return out;
}

TEST(report, takes_a_text_alone_as_the_formatting_does) {
    std::vector<std::string> values = {"", "lab:9100", "a\nb\x1b\r", std::string(5000, 'x')};
    for (const std::string character : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x96\xa8"}) {
        for (std::size_t pad = 0; pad < 4; ++pad) {
            std::string value(pad, 'x');
            while (value.size() < 40)
                value += character;
            values.push_back(value);
        }
    }
    for (const std::size_t size :
         {std::size_t{report::line_max}, std::size_t{30}, std::size_t{20}}) {
        for (const std::string &value : values) {
            SCOPED_TRACE(escaped(value) + " in " + std::to_string(size));
            const std::string alone = made(size, "start ", " end", "%s", value.c_str());
            EXPECT_EQ(escaped(alone),
                      escaped(made(size, "start ", " end", "%s%s", value.c_str(), "")));
        }
    }
}

// --- outside text read as UTF-8 ----------------------------------------------

TEST(text, reads_one_character_of_utf_8_at_a_time) {
    struct row {
        const char *name;
        std::string bytes;
        char32_t code;
        std::size_t length;
        bool valid;
    };
    const row rows[] = {
        {"ASCII", "a", 'a', 1, true},
        {"NUL", std::string(1, '\0'), 0, 1, true},
        {"DEL", "\x7f", 0x7f, 1, true},
        {"two bytes, least", "\xc2\x80", 0x80, 2, true},
        {"two bytes, e acute", "\xc3\xa9x", 0xe9, 2, true},
        {"two bytes, most", "\xdf\xbf", 0x7ff, 2, true},
        {"three bytes, least", "\xe0\xa0\x80", 0x800, 3, true},
        {"three bytes, euro", "\xe2\x82\xac", 0x20ac, 3, true},
        {"three bytes, before the surrogates", "\xed\x9f\xbf", 0xd7ff, 3, true},
        {"three bytes, after the surrogates", "\xee\x80\x80", 0xe000, 3, true},
        {"four bytes, least", "\xf0\x90\x80\x80", 0x10000, 4, true},
        {"four bytes, most", "\xf4\x8f\xbf\xbf", 0x10ffff, 4, true},
        {"stray continuation byte", "\x9b", 0x9b, 1, false},
        {"stray continuation byte, high", "\xbf", 0xbf, 1, false},
        {"overlong two bytes", "\xc1\x9b", 0xc1, 1, false},
        {"overlong NUL", "\xc0\x80", 0xc0, 1, false},
        {"overlong three bytes", "\xe0\x82\x9b", 0xe0, 1, false},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0xf0, 1, false},
        {"surrogate", "\xed\xa0\x80", 0xed, 1, false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0xf4, 1, false},
        {"lead byte 0xf5", "\xf5\x80\x80\x80", 0xf5, 1, false},
        {"lead byte 0xff", "\xff", 0xff, 1, false},
        {"cut short by the end", "\xe2\x82", 0xe2, 1, false},
        {"cut short by ASCII",
         "\xc3"
         "a",
         0xc3, 1, false},
        {"cut short by a lead byte", "\xe2\xc3\xa9", 0xe2, 1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const text::character c = text::first_character(r.bytes);
        EXPECT_EQ(static_cast<unsigned long>(c.code), static_cast<unsigned long>(r.code));
        EXPECT_EQ(c.length, r.length);
        EXPECT_EQ(c.valid, r.valid);
    }
}

// The controls but TAB, DEL and the C1 controls, encoded or raw, are shown as
// '?'; every other character, and every other byte outside UTF-8, is not.
TEST(text, shows_as_question_the_controls_but_tab_del_and_c1_too) {
    for (char32_t code = 0; code < 0x800; ++code) {
        SCOPED_TRACE(static_cast<unsigned long>(code));
        const bool control = code < 0x20 || (code >= 0x7f && code <= 0x9f);
        EXPECT_EQ(text::shown_as_question({code, code < 0x80 ? 1u : 2u, true}),
                  control && code != '\t');
    }
    for (int byte = 0x80; byte < 0x100; ++byte) {
        SCOPED_TRACE(byte);
        const std::string raw(1, static_cast<char>(byte));
        EXPECT_EQ(text::shown_as_question(text::first_character(raw)), byte <= 0x9f);
    }
}

} // namespace
