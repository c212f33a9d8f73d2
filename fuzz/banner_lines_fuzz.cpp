// The lines of a PostScript banner page: user name, request id and job
// names of any length and content, without the banner command.
//
// The input is the user name, the request id and the job names, separated
// by NUL bytes (missing ones empty). Besides memory errors the target checks
// that every line after the preamble fits the page (and so the preamble's
// string), that the page ends with its last line, which no line before it
// is, and its end-of-job byte, that the page is the plain-text page with only
// line ends added and each character of the names in ISO 8859-1 ('?' beyond
// it), and that no control character but the page's own line ends and form
// feed reaches either form.
#include "check.h"
#include "common/text.h"
#include "filter/banner.h"
#include "filter/connection.h"
#include "filter/run.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using fuzz_support::check;

// The run's record the page is sent with; its events go nowhere.
run::job &the_run() {
    static const std::unique_ptr<run::job> job = std::make_unique<run::job>();
    return *job;
}

// What the page for these names looks like on the wire; the date, which may
// move on between two pages, is masked.
std::string page(const std::string &user, const std::string &request,
                 std::vector<std::string> &jobs, recognize::language language) {
    int fds[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    connection::state &c = the_run().connection;
    c.print_fd = fds[0];
    c.bytes_sent = 0;
    c.failed = false;
    c.loss = connection::verdict::waiting;
    std::vector<char *> job_args;
    for (auto &job : jobs)
        job_args.push_back(job.data());
    job_args.push_back(nullptr);
    banner::send_page(the_run(), user.c_str(), request.c_str(), job_args.data(), language);
    shutdown(fds[0], SHUT_WR);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[1], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    close(fds[1]);
    const std::size_t date = out.rfind(banner::date_label);
    check(date != std::string::npos);
    for (std::size_t i = date + banner::date_label.size(); i < out.size() && out[i] != '\n'; ++i)
        out[i] = '#';
    return out;
}

// The text page as the PostScript page shows it: its line ends as they are,
// every other character as one byte of ISO 8859-1, '?' beyond it.
std::string in_latin1(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const text::character c = text::first_character(text.substr(at));
        const bool line_end = c.code == '\r' || c.code == '\n';
        out += line_end || (c.valid && c.code <= 0xff && !text::shown_as_question(c))
                   ? static_cast<char>(c.code)
                   : text::shown_instead;
        at += c.length;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The page must fit the socket pair's buffer, which is read afterwards.
    if (size > 32 * 1024)
        return 0;
    static const bool no_command = setenv("PATH", "/nonexistent", 1) == 0;
    check(no_command);
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
        const std::size_t nul = input.find('\0', at);
        fields.emplace_back(input.substr(at, nul - at));
        if (nul == std::string_view::npos)
            break;
        at = nul + 1;
    }
    while (fields.size() < 3)
        fields.emplace_back();
    std::vector<std::string> jobs(fields.begin() + 2, fields.end());

    const std::string postscript =
        page(fields[0], fields[1], jobs, recognize::language::postscript);
    const std::string plain = page(fields[0], fields[1], jobs, recognize::language::text);
    check(postscript.compare(0, banner::ps_preamble.size(), banner::ps_preamble) == 0);
    check(postscript.ends_with(banner::ps_page_end));
    check(!plain.empty() && plain.back() == banner::form_feed);
    const std::string_view lines(postscript.data() + banner::ps_preamble.size(),
                                 postscript.size() - banner::ps_preamble.size() -
                                     banner::ps_page_end.size());
    // The last line's marker stands in it alone.
    check(lines.find(banner::ps_marker) == std::string_view::npos);
    // The text page, its form feed left out, as the PostScript page shows it.
    const std::string shown = in_latin1(std::string_view(plain.data(), plain.size() - 1));
    std::string joined;
    std::size_t column = 0;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const char c = lines[i];
        if (c == '\r' || c == '\n') {
            check(lines.substr(line_start, i - line_start) != banner::ps_last_line);
            line_start = i + 1;
            // A line end that was not in the text page was added here.
            const bool added = c == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n' &&
                               joined.size() < shown.size() && shown[joined.size()] != '\r';
            column = 0;
            if (added) {
                ++i;
                line_start = i + 1;
                continue;
            }
        } else {
            ++column;
            check(column <= static_cast<std::size_t>(banner::ps_columns));
            // No control byte but the line ends, none of the C1 controls.
            const unsigned char u = static_cast<unsigned char>(c);
            check((u >= 0x20 && u < 0x7f) || u == '\t' || u >= 0xa0);
        }
        joined += c;
    }
    check(joined == shown);
    for (std::size_t at = 0; at < plain.size();) {
        const text::character c = text::first_character(std::string_view(plain).substr(at));
        check(!text::shown_as_question(c) || c.code == '\r' || c.code == '\n' || c.code == '\f');
        at += c.length;
    }
    return 0;
}
