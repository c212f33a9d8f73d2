// The last-request file logic on a temporary directory: the printer name
// taken from a request id, and the decision whether a banner is due, with
// the file brought up to date.
//
// The input is a request id, optionally followed by a NUL and what the
// printer's last-request file held before. The printer name must be the id
// up to its first '-' when it is safe as a file name, fits and does not
// begin with '.', a bounded name (its start, '~' and 16 hexadecimal digits)
// when it is safe but does not, or refused; deciding changes no file,
// recording makes the file hold exactly the id and leaves nothing beside it,
// and a banner was due unless it held it before.
#include "check.h"
#include "filter/last_request.h"
#include "filter/run.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using fuzz_support::check;

// The directory, made once and emptied after every input.
const std::string &directory() {
    static const std::string dir = [] {
        char templ[] = "/tmp/vorprint-fuzz-XXXXXX";
        check(mkdtemp(templ) != nullptr);
        return std::string(templ) + "/printers";
    }();
    return dir;
}

std::string contents(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return out;
}

void put(const std::string &path, std::string_view data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0);
    check(data.empty() || write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
    close(fd);
}

bool safe_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Whether file is the file name of printer: printer itself when it fits and does not begin with
// '.', otherwise its start without leading dots, '~' and 16 hexadecimal digits.
bool file_name_of(std::string_view printer, std::string_view file) {
    const auto max = static_cast<std::size_t>(last_request::printer_name_max);
    if (printer.size() <= max && printer[0] != '.')
        return file == printer;
    constexpr std::size_t mark = 17;
    if (file.size() > max || file.size() < mark || file[file.size() - mark] != '~' ||
        file.substr(file.size() - mark + 1).find_first_not_of("0123456789abcdef") !=
            std::string_view::npos)
        return false;
    const std::string_view start = file.substr(0, file.size() - mark);
    const std::string_view rest = printer.substr(
        printer.find_first_not_of('.') == std::string_view::npos ? printer.size()
                                                                 : printer.find_first_not_of('.'));
    return rest.substr(0, start.size()) == start && (start.empty() || start[0] != '.');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string request(input.substr(0, nul));
    const bool had_file = nul != std::string_view::npos;
    const std::string_view before = had_file ? input.substr(nul + 1) : std::string_view();

    static const std::unique_ptr<run::job> job = std::make_unique<run::job>();
    constexpr int name_size = last_request::printer_name_max + 1;
    auto name = std::make_unique<char[]>(name_size);
    const std::string_view wanted = std::string_view(request).substr(0, request.find('-'));
    const bool named = last_request::printer_name(request.c_str(), name.get(), name_size);
    check(named == safe_name(wanted));
    if (!named)
        return 0;
    check(file_name_of(wanted, name.get()));

    const std::string &dir = directory();
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name.get();
    if (had_file)
        put(path, before);
    const bool due = last_request::due(*job, dir.c_str(), name.get(), request.c_str());
    check(due == !(had_file && before == request));
    check(contents(path) == (had_file ? std::string(before) : ""));
    last_request::record(*job);
    check(contents(path) == request);
    // The same request again has had its banner.
    const bool again = last_request::due(*job, dir.c_str(), name.get(), request.c_str());
    check(!again);
    last_request::record(*job);
    check(contents(path) == request);
    check(unlink(path.c_str()) == 0);
    // Nothing beside it: the directory is empty again.
    check(rmdir(dir.c_str()) == 0);
    return 0;
}
