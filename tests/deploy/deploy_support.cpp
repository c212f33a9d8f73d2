#include "deploy_support.h"

#include "expected_page.h"
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace deploy {
namespace {

// The leading CR LF ties the match to the start of a line, so the same words inside a line are not
// taken for the label.
constexpr const char *date_label = "\r\n***** Date      : ";

// The system banner command's output for text, each line ending in CR LF as
// the filter passes it on.
std::string big_letters(const std::string &text) {
    harness::command cmd;
    cmd.argv = {"banner", text};
    harness::result res = harness::run(cmd);
    if (res.exit_code != 0)
        throw std::runtime_error("banner failed: " + harness::describe(cmd, res));
    std::string out;
    for (char c : res.out) {
        if (c == '\n')
            out += "\r\n";
        else
            out += c;
    }
    // A last line without a newline still gets its CR LF, while empty output stays empty.
    if (!res.out.empty() && res.out.back() != '\n')
        out += "\r\n";
    return out;
}

} // namespace

std::string banner_page(const std::string &user, const std::string &request,
                        const std::vector<std::string> &jobs, bool postscript,
                        const std::string &date) {
    // date keeps ctime's newline; the page is written without it.
    return expected::page(user, request, jobs, postscript, big_letters(user), date.substr(0, 24));
}

// Returns 25 characters, newline included, or an empty string if the label is missing or the text
// after the first label is not a date.
std::string banner_date(const std::string &received) {
    size_t at = received.find(date_label);
    if (at == std::string::npos)
        return "";
    // substr stops at the end of received, so a page cut off inside the date gives a shorter
    // string, which the size check turns away.
    std::string date = received.substr(at + std::string(date_label).size(), 25);
    // ctime's form: 'A' a capital, 'a' a small letter, '9' a digit, '_' a
    // blank or a digit.
    const std::string form = "Aaa Aaa _9 99:99:99 9999\n";
    if (date.size() != form.size())
        return "";
    for (size_t i = 0; i < form.size(); ++i) {
        char c = date[i];
        bool fits = false;
        switch (form[i]) {
        case 'A':
            fits = c >= 'A' && c <= 'Z';
            break;
        case 'a':
            fits = c >= 'a' && c <= 'z';
            break;
        case '9':
            fits = c >= '0' && c <= '9';
            break;
        case '_':
            fits = c == ' ' || (c >= '0' && c <= '9');
            break;
        default:
            // Blanks, colons and the final newline must match exactly.
            fits = c == form[i];
        }
        if (!fits)
            return "";
    }
    return date;
}

void forget_printer(const std::string &printer) {
    const std::string dir = harness::test_printers_dir;
    // mkdir's mode is cut by the umask, for example to 0700 under 077, so chmod sets it again. A
    // directory that already exists keeps its mode.
    if (mkdir(dir.c_str(), 0755) == 0)
        chmod(dir.c_str(), 0755);
    else if (errno != EEXIST)
        throw std::runtime_error("cannot make " + dir);
    std::error_code ec;
    // The error code form does not throw, and a file that is already absent is no error.
    std::filesystem::remove(dir + "/" + printer, ec);
}

std::string last_request(const std::string &printer, const std::string &dir) {
    std::string path = dir + "/" + printer;
    return harness::file_exists(path) ? harness::read_file(path) : "";
}

// Needs the right to give files to another user, and a dir without an earlier copy, because
// copy_file throws when its target exists.
lp_copies copy_for_lp(const std::string &dir) {
    const passwd *lp = getpwnam("lp");
    if (!lp)
        throw std::runtime_error("no user lp");
    lp_copies copies{dir + "/bin/backend/vorprint", dir + "/lp/printers", {}};
    // The test's own temporary directory is made with mode 0700; it alone is
    // opened to lp, never a directory of the user's.
    if (chmod(dir.c_str(), 0755) != 0)
        throw std::runtime_error("cannot open " + dir + " to lp");
    std::filesystem::create_directories(dir + "/bin/backend");
    std::filesystem::create_directories(copies.printers_dir);
    if (chown(copies.printers_dir.c_str(), lp->pw_uid, lp->pw_gid) != 0)
        throw std::runtime_error("cannot give " + copies.printers_dir + " to lp");

    // The test backend's filter keeps its files where
    // VORFILTER_TEST_PRINTERS_DIR says.
    std::filesystem::copy_file(backend_path, copies.backend);
    copies.environment = {{"VORFILTER_TEST_PRINTERS_DIR", copies.printers_dir}};
    // CUPS runs a backend only when it is root's and writable by no one
    // else; mode 0755 makes it run as lp.
    chmod(copies.backend.c_str(), 0755);
    return copies;
}

// Returns the first job line that holds one of the reasons, or an empty string if there is none.
std::string scheduler_trouble(const std::string &error_log) {
    // The scheduler logs what the backend's shell could not run, and its
    // own failures to start the backend.
    constexpr std::string_view reasons[] = {"Permission denied", "No such file",
                                            "not found",         "Unable to execute",
                                            "crashed on signal", "Exec format error"};
    size_t start = 0;
    while (start < error_log.size()) {
        size_t end = error_log.find('\n', start);
        if (end == std::string::npos)
            end = error_log.size();
        std::string_view line(error_log.data() + start, end - start);
        for (std::string_view reason : reasons)
            if (line.find("[Job ") != std::string_view::npos &&
                line.find(reason) != std::string_view::npos) {
                // Past the level and the date: "D [21/Dec/2026:01:44:44 +0000] ".
                size_t past = line.find("] ");
                // The first "] " closes the date, so "D [21/Dec/2026:01:44:44 +0000] [Job 7] not
                // found" is reported from "[Job 7]" on.
                return "the scheduler's reason: " +
                       std::string(past == std::string_view::npos ? line : line.substr(past + 2));
            }
        start = end + 1;
    }
    return "";
}

std::vector<pid_t> processes_with_argument(const std::string &argument,
                                           const std::string &program) {
    std::vector<pid_t> found;
    std::error_code ec;
    // Only this suite's own network namespace: another run of the tests on
    // the machine starts the same programs with the same loopback addresses.
    const std::filesystem::path own_net = std::filesystem::read_symlink("/proc/self/ns/net", ec);
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code gone;
        if (std::filesystem::read_symlink(entry.path() / "ns" / "net", gone) != own_net || gone)
            continue;
        std::string cmdline = harness::read_file(entry.path() / "cmdline");
        if (!program.empty() && cmdline.compare(0, program.size() + 1, program + '\0') != 0)
            continue;
        size_t start = 0;
        while (start < cmdline.size()) {
            size_t end = cmdline.find('\0', start);
            if (end == std::string::npos)
                end = cmdline.size();
            if (cmdline.compare(start, end - start, argument) == 0) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
            start = end + 1;
        }
    }
    return found;
}

// Also true when no such process ever started, so a test must first see it running for the result
// to mean that it ended.
bool no_process_with_argument(const std::string &argument, double timeout,
                              const std::string &program) {
    return harness::wait_until([&] { return processes_with_argument(argument, program).empty(); },
                               timeout);
}

std::string postscript_job() {
    return "%!PS-Adobe-3.0\n"
           "/Courier findfont 12 scalefont setfont\n"
           "72 720 moveto (vorprint deployment test) show\n"
           "showpage\n";
}

// Gives 5 * 256 = 1280 bytes, each byte value five times, NUL and control characters included. The
// counter is an int because a char could not reach 256.
std::string binary_job() {
    std::string job;
    for (int round = 0; round < 5; ++round)
        for (int b = 0; b < 256; ++b)
            job += static_cast<char>(b);
    return job;
}

// cmd must pass address as an argument of its own, since that is how the process is found. The
// function returns void because ASSERT_TRUE needs it.
void expect_sigterm_leaves_nothing_running(const harness::command &cmd,
                                           const std::string &address) {
    harness::process proc(cmd);
    ASSERT_TRUE(harness::wait_until(
        [&] { return !processes_with_argument(address, harness::vorfilter_test_path).empty(); },
        10))
        << "vorfilter did not start";
    // Sent only once the program shows in /proc, so the signal reaches vorfilter itself and not a
    // process still on its way to starting it.
    proc.send_signal(SIGTERM);
    harness::result res = proc.wait(10);
    EXPECT_EQ(res.signal, SIGTERM) << "exit " << res.exit_code << "\n" << res.err;
    // A forked child keeps its parent's command line, so this search also finds children that
    // outlive the process just waited for.
    EXPECT_TRUE(no_process_with_argument(address, 10, harness::vorfilter_test_path))
        << "vorfilter left running";
}

} // namespace deploy
