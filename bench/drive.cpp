/*
 * Runs one sink as a child process, reads its report lines through a pipe and holds each against
 * an expectation; a mismatch ends the whole run through fail. The pid, the pipe and the line
 * buffer are file-wide state, so one process has one sink at a time. The calls follow a fixed
 * order: start_sink sets that state, next_job takes lines from it, check_job judges what they say,
 * and await_sink reaps the child. Code that learns the child is gone sets sink_pid back to -1,
 * because fail signals whatever pid is stored there.
 */
#include "drive.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <numeric>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace drive {

namespace {

// The running sink: its pid and the read end of its standard output.
pid_t sink_pid = -1;
int sink_out = -1;
// The sink's lines not yet taken.
char sink_buffer[65536];
// How many bytes at the front of sink_buffer are valid; sink_line shifts the rest down after
// taking a line, so the next one always starts at index 0.
int sink_buffered = 0;

// The next line of the sink into line; false when it ended or took longer
// than slack seconds.
bool sink_line(char *line, int size, int slack) {
    // One deadline covers the whole line, however many reads it takes.
    const long long deadline = now_us() + static_cast<long long>(slack) * 1000000;
    for (;;) {
        char *newline =
            static_cast<char *>(std::memchr(sink_buffer, '\n', std::size_t(sink_buffered)));
        if (newline != nullptr) {
            const int length = int(newline - sink_buffer);
            // A line too long for the caller is cut to size - 1 characters, yet all of it leaves
            // the buffer, so the next call starts on a fresh line.
            const int copied = length < size - 1 ? length : size - 1;
            std::memcpy(line, sink_buffer, std::size_t(copied));
            line[copied] = '\0';
            std::memmove(sink_buffer, newline + 1, std::size_t(sink_buffered - length - 1));
            sink_buffered -= length + 1;
            return true;
        }
        const long long left = deadline - now_us();
        // The search above found no newline, so a full buffer here holds a line that can never be
        // completed.
        if (left <= 0 || sink_buffered == int(sizeof sink_buffer))
            return false;
        pollfd look{sink_out, POLLIN, 0};
        // The added millisecond keeps a remainder such as 400 us from becoming a zero timeout and
        // a busy loop. A timeout or an interrupted poll goes round again, and the deadline test
        // decides.
        if (poll(&look, 1, int(left / 1000) + 1) <= 0)
            continue;
        const ssize_t n = read(sink_out, sink_buffer + sink_buffered,
                               sizeof sink_buffer - std::size_t(sink_buffered));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sink_buffered += int(n);
    }
}

// Folds a wait status into one number as shells do: an exit status stays as it is, and death by
// signal 9 gives 137.
int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int order(int round, int position, int count) {
    // With a count of 1 no step would be counted below, and the remainder by steps would divide by
    // zero.
    if (count <= 1)
        return 0;
    // The cycle-th of the steps prime to count, in turn.
    int steps = 0;
    for (int step = 1; step < count; ++step)
        steps += std::gcd(step, count) == 1;
    int wanted = (round / count) % steps;
    int step = 1;
    // Needs no bound, since wanted is less than the number of matching steps. For count 5, round
    // 7, position 2: steps is 4, wanted is 1, so step is 2 and the result is (2 + 2 * 2) % 5 = 1.
    // A step prime to count makes the positions of a round reach each contender once.
    for (;; ++step) {
        if (std::gcd(step, count) == 1 && wanted-- == 0)
            break;
    }
    return int((round % count + static_cast<long long>(position) * step) % count);
}

void fail(const char *format, ...) {
    char line[line_size];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line);
    if (sink_pid > 0)
        kill(sink_pid, SIGTERM);
    std::exit(1);
}

long long now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Words are only appended and never moved, so returned pointers stay good as long as kept does.
const char *keep(words &kept, std::string_view text, const char *program) {
    if (kept.used + int(text.size()) + 1 > text_size)
        fail("%s: the configuration is too long", program);
    char *at = kept.text + kept.used;
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    kept.used += int(text.size()) + 1;
    return at;
}

void read_expect(words &kept, expectation &e, std::string_view value, expectation::how way,
                 const char *program, const char *path) {
    const std::size_t space = value.find(' ');
    const char *count = keep(kept, slice(value, 0, space), program);
    if (!parse_int(count, 0, 1LL << 50, e.bytes))
        fail("%s: %s: bad byte count '%s'", program, path, count);
    if (space != std::string_view::npos)
        e.sha = keep(kept, slice(value, space + 1), program);
    e.way = way;
}

// The stop == end test refuses trailing text such as "12x", and empty text is an error of
// from_chars. A number that parses but lies outside the range is still stored in value, so callers
// must look at the result first.
bool parse_int(const char *text, long long low, long long high, long long &value) {
    const char *end = text + std::strlen(text);
    auto [stop, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && stop == end && value >= low && value <= high;
}

pid_t start_sink(const char *program, const char *addresses, const char *port, long long count,
                 bool hash) {
    char ready[] = "/tmp/bench_driver.ready.XXXXXX";
    int ready_fd = mkstemp(ready);
    if (ready_fd < 0)
        fail("bench: cannot make a file in /tmp: %s", std::strerror(errno));
    close(ready_fd);
    unlink(ready);
    int fds[2];
    // Close-on-exec keeps both ends out of programs started later; the copy that adddup2 makes as
    // descriptor 1 lacks the flag and survives in the sink.
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("bench: pipe: %s", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char count_text[32];
    // The sink's own limit: far beyond the drivers', so that a driver
    // notices first and says which round hung.
    char limit[32];
    std::snprintf(count_text, sizeof count_text, "%lld", count);
    std::snprintf(limit, sizeof limit, "%d", 86400);
    const char *args[] = {program, addresses,   port,        "--count", count_text, "--ready",
                          ready,   "--address", "--timeout", limit,     nullptr,    nullptr};
    // Slot 10 is the first of the two null entries: the option may fill it, and slot 11 still ends
    // the list.
    int n = 10;
    if (hash)
        args[n++] = "--sha256";
    int spawned =
        posix_spawn(&sink_pid, program, &actions, nullptr, const_cast<char **>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a writing end, read would never report the end of the pipe after the
    // sink exits.
    close(fds[1]);
    if (spawned != 0) {
        sink_pid = -1;
        fail("bench: cannot run %s: %s", program, std::strerror(spawned));
    }
    sink_out = fds[0];
    // The file was removed above, so its return is the signal that the sink is ready. Up to 1000
    // waits of 10 ms give it about ten seconds, and the waitpid notices a sink that dies before
    // then.
    for (int tries = 0; access(ready, F_OK) != 0; ++tries) {
        int status = 0;
        if (waitpid(sink_pid, &status, WNOHANG) == sink_pid) {
            sink_pid = -1;
            fail("the sink on %s failed (status %d)", addresses, exit_code(status));
        }
        if (tries == 1000)
            fail("the sink on %s did not start", addresses);
        usleep(10000);
    }
    unlink(ready);
    return sink_pid;
}

// Cuts line in place: "ADDRESS 4096 abc" becomes three strings, and without a third part sha is
// null. The results are valid only until line is reused.
bool next_job(char *line, int size, int slack, const char *&address, long long &bytes,
              const char *&sha) {
    if (!sink_line(line, size, slack))
        return false;
    char *count = std::strchr(line, ' ');
    if (count == nullptr)
        fail("bench: the sink wrote '%s'", line);
    *count++ = '\0';
    char *digest = std::strchr(count, ' ');
    if (digest != nullptr)
        *digest++ = '\0';
    if (!parse_int(count, 0, 1LL << 60, bytes))
        fail("bench: the sink wrote '%s %s'", line, count);
    address = line;
    sha = digest;
    return true;
}

void check_job(expectation &e, const char *label, long long bytes, const char *sha, bool hash) {
    switch (e.way) {
    case expectation::how::same_more:
        // The first job has only a lower bound and sets learned: with bytes 1000, a first count of
        // 1200 passes, and from then on only 1200 does.
        if (e.learned < 0 && bytes <= e.bytes)
            fail("%s carried no banner (%lld bytes)", label, bytes);
        if (e.learned < 0)
            e.learned = bytes;
        if (bytes != e.learned)
            fail("%s moved '%lld' bytes, not %lld", label, bytes, e.learned);
        return;
    case expectation::how::more:
        if (bytes <= e.bytes)
            fail("%s carried no banner (%lld bytes)", label, bytes);
        return;
    case expectation::how::exact:
        // A digest that is expected but absent from the sink's line counts as a mismatch; with no
        // digest configured, only the count is compared.
        if (hash && e.sha != nullptr) {
            if (bytes != e.bytes || sha == nullptr || std::strcmp(sha, e.sha) != 0)
                fail("%s moved '%lld %s', not '%lld %s'", label, bytes, sha ? sha : "", e.bytes,
                     e.sha);
        } else if (bytes != e.bytes) {
            fail("%s moved '%lld' bytes, not %lld", label, bytes, e.bytes);
        }
        return;
    }
}

void await_sink() {
    int status = 0;
    while (waitpid(sink_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Cleared before the status test, so that fail does not signal a pid already reaped.
    sink_pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the sink failed (status %d)", exit_code(status));
}

} // namespace drive
