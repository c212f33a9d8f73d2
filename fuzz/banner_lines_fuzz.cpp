// The lines of a PostScript banner page: user name, request id and job
// names of any length and content, without the banner command.
//
// The input is the user name, the request id and the job names, separated
// by NUL bytes (missing ones empty). Besides memory errors the target checks
// that every line after the preamble fits the page (and so the preamble's
// string), that the page is the plain-text page with only line ends added,
// and that no control byte but the page's own line ends and form feed
// reaches it.
#include "check.h"
#include "common/text.h"
#include "filter/banner.h"
#include "filter/connection.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using fuzz_support::check;

// What the page for these names looks like on the wire; the date, which may
// move on between two pages, is masked.
std::string page(const std::string &user, const std::string &request,
                 std::vector<std::string> &jobs, recognize::language language) {
    int fds[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    connection::adopt(fds[0]);
    std::vector<char *> job_args;
    for (auto &job : jobs)
        job_args.push_back(job.data());
    job_args.push_back(nullptr);
    banner::send_page(user.c_str(), request.c_str(), job_args.data(), language);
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
    check(postscript.back() == banner::end_of_job);
    const std::string_view lines(postscript.data() + banner::ps_preamble.size(),
                                 postscript.size() - banner::ps_preamble.size() - 1);
    std::string joined;
    std::size_t column = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const char c = lines[i];
        if (c == '\r' || c == '\n') {
            // A line end that was not in the text page was added here.
            const bool added = c == '\r' && i + 1 < lines.size() && lines[i + 1] == '\n' &&
                               joined.size() < plain.size() && plain[joined.size()] != '\r';
            column = 0;
            if (added) {
                ++i;
                continue;
            }
        } else {
            ++column;
            check(column <= static_cast<std::size_t>(banner::ps_columns));
        }
        joined += c;
    }
    check(joined == plain);
    for (const char c : plain)
        check(!text::shown_as_question(static_cast<unsigned char>(c)) || c == '\r' || c == '\n' ||
              c == '\f');
    return 0;
}
