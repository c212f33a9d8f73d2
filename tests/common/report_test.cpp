// A line on standard error: one write, outside text shown safely, cut in the
// middle so that the start and the end the spoolers match stand whole.
#include "report.h"
#include "text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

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
        {"tab kept, high bytes kept", "a\tb\xc3\xa9", "vorfilter: start <a\tb\xc3\xa9> end\n"},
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

TEST(report, shows_as_question_the_control_bytes_but_tab_and_del_too) {
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        const bool control = c < 0x20 || c == 0x7f;
        EXPECT_EQ(text::shown_as_question(static_cast<unsigned char>(c)), control && c != '\t');
    }
}

} // namespace
