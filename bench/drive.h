// What the bench's two drivers (bench_driver, bench_spool) share: the sink
// they start and read, the check of each job's bytes against what it must
// have moved, the clock, and the failure that ends a run. Built without the
// C++ runtime, as the driver is.
#pragma once

#include <cstdio>
#include <string_view>
#include <sys/types.h>

namespace drive {

// What every job of a sender (or of a spooler's queues) must move.
struct expectation {
    // exact: bytes, and with the digest check the SHA-256 sha too;
    // same_more: more than bytes (a banner page ahead), the same count every
    // job; more: more than bytes, any count (a banner page whose request id
    // grows).
    enum class how { exact, same_more, more };
    how way = how::exact;
    long long bytes = -1;
    const char *sha = nullptr;
    // With same_more: the first job's count, which every later one must match.
    long long learned = -1;
};

// The part of text from at of at most length characters: substr without its
// throw, which would pull in the C++ runtime.
inline std::string_view slice(std::string_view text, std::size_t at,
                              std::size_t length = std::string_view::npos) {
    at = at < text.size() ? at : text.size();
    const std::size_t rest = text.size() - at;
    return std::string_view(text.data() + at, length < rest ? length : rest);
}

// The sizes of the drivers' texts: a configuration's words together (a spooler's of 500 queues
// of each backend, with room to spare), and one line.
inline constexpr int text_size = 1 << 18;
inline constexpr int line_size = 1024;

// The words of a configuration file, each NUL-terminated: what its settings point into.
struct words {
    char text[text_size];
    int used = 0;
};

// A copy of text in kept, NUL-terminated; fails the run, naming program, when kept is full.
const char *keep(words &kept, std::string_view text, const char *program);

// Reads "BYTES [SHA]" of an expect line of path into e, which then checks each job that way;
// fails the run, naming program, on a bad count.
void read_expect(words &kept, expectation &e, std::string_view value, expectation::how way,
                 const char *program, const char *path);

// A line of a configuration file, "KEY VALUE" (or "KEY"), and its two parts.
struct setting {
    std::string_view text, key, value;
};

// The next setting of file, read into line (size bytes) and split there;
// blank lines are skipped. False at the end.
inline bool next_setting(std::FILE *file, char *line, int size, setting &out) {
    while (std::fgets(line, size, file) != nullptr) {
        std::string_view text = line;
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        if (text.empty())
            continue;
        const std::size_t blank = text.find(' ');
        out = {text, slice(text, 0, blank),
               blank == std::string_view::npos ? std::string_view() : slice(text, blank + 1)};
        return true;
    }
    return false;
}

// Which of count contenders runs at position (0 first) in round: each
// round's order is the one before rotated by one, so that over count rounds
// each contender runs once at each position; and from one such cycle of
// rounds to the next the step between neighbours changes (1, then the next
// number prime to count...), so that no contender always follows the same
// one, whose leftovers (its connection's end, what it pushed out of the
// caches) would then always weigh on it alone.
int order(int round, int position, int count);

// Writes the message on standard error, ends the sink and exits with status 1.
[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Microseconds on the monotonic clock.
long long now_us();

// Parses a whole decimal number within [low, high].
bool parse_int(const char *text, long long low, long long high, long long &value);

// Starts the sink program on the comma-separated addresses and port for count
// connections, with --sha256 when hash, its lines into a pipe; returns once
// it listens; its pid, or fails the run.
pid_t start_sink(const char *program, const char *addresses, const char *port, long long count,
                 bool hash);

// The sink's next line ADDRESS BYTES [SHA] split into its parts (pointers
// into line); false when it ended or wrote nothing for slack seconds, and
// fails the run on a line it cannot read.
bool next_job(char *line, int size, int slack, const char *&address, long long &bytes,
              const char *&sha);

// Checks one job's count (and, when hash, its digest) against e; fails the
// run, naming label, when it differs.
void check_job(expectation &e, const char *label, long long bytes, const char *sha, bool hash);

// Waits for the sink's end; fails the run unless it exited with status 0.
void await_sink();

} // namespace drive
