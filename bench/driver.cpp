// bench_driver CONFIG --sink PATH --port N --rounds N [--sha256] [--job-number N]
//              [--slack SECONDS]
//
// Runs the senders that CONFIG describes against one sink, each job its own
// process started with posix_spawn and waited for with wait4, so that
// nothing but the sender itself is timed. Every round runs every sender
// once, the order rotated by one from round to round; after each round the
// sink's lines are checked against what each sender must have moved. One
// line per job on standard output:
//
//     NAME ROUND WALL_US CPU_US MAX_RSS_KIB BYTES
//
// The first failure ends the run with status 1 and one line on standard
// error that says what went wrong.
//
// CONFIG holds one sender after another, a line each setting:
//
//     sender NAME          begins a sender (a word)
//     label TEXT           its name in messages
//     address A.B.C.D      the loopback address its sink listens on, its own
//     stdin FILE           what it reads on standard input
//     stderr FILE          where its standard error goes (appended)
//     env NAME=VALUE       added to its environment
//     arg TEXT             the next word of its command line, the first its program
//     back-channels        descriptors 3 and 4 open on /dev/null (a CUPS backend's)
//     expect BYTES [SHA]   what the sink must get from each job (SHA with --sha256)
//     expect-more BYTES    more than BYTES, the same count every job (a banner page ahead)
//
// In arg and env, "{n}" stands for the sender's job number, six digits:
// the first job's is --job-number (default 1), and each job of the sender
// adds one.
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int max_senders = 16;
constexpr int max_words = 32;
constexpr int text_size = 16384;
constexpr int line_size = 1024;

struct sender {
    const char *name = nullptr;
    const char *label = nullptr;
    const char *address = nullptr;
    const char *input = nullptr;
    const char *errors = "/dev/null";
    const char *args[max_words] = {};
    int arg_count = 0;
    const char *env[max_words] = {};
    int env_count = 0;
    bool back_channels = false;
    long long bytes = -1;
    const char *sha = nullptr;
    bool more = false;
    // With expect-more: the count of the first job, which every other must match.
    long long learned = -1;
    int job_number = 1;
    // The byte count of the last job, as the sink reported it.
    long long last_bytes = -1;
    bool seen = false;
};

struct options {
    const char *config = nullptr;
    const char *sink = nullptr;
    const char *port = nullptr;
    int rounds = 0;
    bool hash = false;
    int job_number = 1;
    int slack = 30;
};

// The senders of CONFIG, in its order.
sender senders[max_senders];
int sender_count = 0;
// The words of CONFIG, each NUL-terminated; the senders point into it.
char config_text[text_size];
int config_used = 0;

// The running sink: its pid and the read end of its standard output.
pid_t sink_pid = -1;
int sink_out = -1;
// The sink's lines not yet taken.
char sink_buffer[65536];
int sink_buffered = 0;

[[noreturn]] void fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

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

bool parse_int(std::string_view text, long long low, long long high, long long &value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

const char *keep(std::string_view text) {
    if (config_used + int(text.size()) + 1 > text_size)
        fail("bench_driver: the configuration is too long");
    char *at = config_text + config_used;
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    config_used += int(text.size()) + 1;
    return at;
}

void read_config(const char *path) {
    FILE *file = std::fopen(path, "re");
    if (file == nullptr)
        fail("bench_driver: cannot read %s: %s", path, std::strerror(errno));
    char line[line_size];
    sender *s = nullptr;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::string_view text = line;
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        if (text.empty())
            continue;
        const std::size_t blank = text.find(' ');
        // Split without substr, which could throw and so would pull in the C++ runtime.
        const std::string_view key =
            blank == std::string_view::npos ? text : std::string_view(text.data(), blank);
        const std::string_view value =
            blank == std::string_view::npos
                ? std::string_view()
                : std::string_view(text.data() + blank + 1, text.size() - blank - 1);
        if (key == "sender") {
            if (sender_count == max_senders)
                fail("bench_driver: more than %d senders", max_senders);
            s = &senders[sender_count++];
            s->name = keep(value);
            s->label = s->name;
            continue;
        }
        if (s == nullptr)
            fail("bench_driver: %s: a setting before the first sender", path);
        if (key == "label")
            s->label = keep(value);
        else if (key == "address")
            s->address = keep(value);
        else if (key == "stdin")
            s->input = keep(value);
        else if (key == "stderr")
            s->errors = keep(value);
        else if (key == "arg" && s->arg_count < max_words - 1)
            s->args[s->arg_count++] = keep(value);
        else if (key == "env" && s->env_count < max_words)
            s->env[s->env_count++] = keep(value);
        else if (key == "back-channels")
            s->back_channels = true;
        else if (key == "expect" || key == "expect-more") {
            const std::size_t space = value.find(' ');
            const std::size_t count_length = space == std::string_view::npos ? value.size() : space;
            if (!parse_int(std::string_view(value.data(), count_length), 0, 1LL << 50, s->bytes))
                fail("bench_driver: %s: bad byte count in '%s'", path, line);
            if (space != std::string_view::npos)
                s->sha = keep(std::string_view(value.data() + space + 1, value.size() - space - 1));
            s->more = key == "expect-more";
        } else
            fail("bench_driver: %s: cannot read '%.*s'", path, int(text.size()), text.data());
    }
    std::fclose(file);
    for (int i = 0; i < sender_count; ++i) {
        const sender &c = senders[i];
        if (c.address == nullptr || c.input == nullptr || c.arg_count == 0 || c.bytes < 0)
            fail("bench_driver: %s: sender %s lacks an address, stdin, arg or expect", path,
                 c.name);
    }
}

bool parse_options(int argc, char **argv, options &opt) {
    if (argc < 2)
        return false;
    opt.config = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        long long value = 0;
        if (arg == "--sha256")
            opt.hash = true;
        else if (arg == "--sink" && has_value)
            opt.sink = argv[++i];
        else if (arg == "--port" && has_value)
            opt.port = argv[++i];
        else if (arg == "--rounds" && has_value && parse_int(argv[++i], 1, 1000000, value))
            opt.rounds = int(value);
        else if (arg == "--job-number" && has_value && parse_int(argv[++i], 0, 999999, value))
            opt.job_number = int(value);
        else if (arg == "--slack" && has_value && parse_int(argv[++i], 1, 86400, value))
            opt.slack = int(value);
        else
            return false;
    }
    return opt.sink != nullptr && opt.port != nullptr && opt.rounds > 0;
}

long long now_us() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// text with each "{n}" replaced by number in six digits, into out.
const char *substitute(const char *text, int number, char *out, int size) {
    int used = 0;
    for (const char *c = text; *c != '\0' && used < size - 8;) {
        if (std::strncmp(c, "{n}", 3) == 0) {
            used += std::snprintf(out + used, std::size_t(size - used), "%06d", number);
            c += 3;
        } else {
            out[used++] = *c++;
        }
    }
    out[used] = '\0';
    return out;
}

// Starts the sink on every sender's address, its lines into a pipe, and
// waits until it listens.
void start_sink(const options &opt) {
    char addresses[line_size] = {};
    int used = 0;
    for (int i = 0; i < sender_count; ++i)
        used += std::snprintf(addresses + used, sizeof addresses - std::size_t(used), "%s%s",
                              i ? "," : "", senders[i].address);
    char ready[] = "/tmp/bench_driver.ready.XXXXXX";
    int ready_fd = mkstemp(ready);
    if (ready_fd < 0)
        fail("bench_driver: cannot make a file in /tmp: %s", std::strerror(errno));
    close(ready_fd);
    unlink(ready);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("bench_driver: pipe: %s", std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char count[32];
    // The sink's own limit: far beyond the driver's, so that the driver
    // notices first and says which round hung.
    char limit[32];
    std::snprintf(count, sizeof count, "%d", opt.rounds * sender_count);
    std::snprintf(limit, sizeof limit, "%d", 86400);
    const char *args[] = {opt.sink, addresses,   opt.port,    "--count", count,   "--ready",
                          ready,    "--address", "--timeout", limit,     nullptr, nullptr};
    int n = 10;
    if (opt.hash)
        args[n++] = "--sha256";
    int spawned =
        posix_spawn(&sink_pid, opt.sink, &actions, nullptr, const_cast<char **>(args), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0)
        fail("bench_driver: cannot run %s: %s", opt.sink, std::strerror(spawned));
    sink_out = fds[0];
    for (int tries = 0; access(ready, F_OK) != 0; ++tries) {
        int status = 0;
        if (waitpid(sink_pid, &status, WNOHANG) == sink_pid) {
            sink_pid = -1;
            fail("the sink on %s failed (status %d)", addresses,
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        if (tries == 1000)
            fail("the sink on %s did not start", addresses);
        usleep(10000);
    }
    unlink(ready);
}

// One job of the sender: the time from its start to its end, with its
// rusage; ends the run when it does not exit with status 0.
void run_job(sender &s, int round, char *record, int record_size) {
    char words[max_words][line_size];
    char envs[max_words][line_size];
    const char *argv[max_words + 1] = {};
    for (int i = 0; i < s.arg_count; ++i)
        argv[i] = substitute(s.args[i], s.job_number, words[i], line_size);
    // The environment: the driver's own, less what the sender sets, then the sender's settings.
    constexpr int max_env = 512;
    const char *envp[max_env + max_words + 1] = {};
    int env_count = 0;
    for (char **e = environ; *e != nullptr && env_count < max_env; ++e) {
        bool replaced = false;
        for (int i = 0; i < s.env_count && !replaced; ++i) {
            const char *eq = std::strchr(s.env[i], '=');
            const std::size_t key = eq ? std::size_t(eq - s.env[i] + 1) : std::strlen(s.env[i]);
            replaced = std::strncmp(*e, s.env[i], key) == 0;
        }
        if (!replaced)
            envp[env_count++] = *e;
    }
    for (int i = 0; i < s.env_count; ++i)
        envp[env_count++] = substitute(s.env[i], s.job_number, envs[i], line_size);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, s.input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, s.errors, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (s.back_channels) {
        posix_spawn_file_actions_addopen(&actions, 3, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_addopen(&actions, 4, "/dev/null", O_RDWR, 0);
    }
    pid_t pid = -1;
    const long long start = now_us();
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv),
                               const_cast<char **>(envp));
    rusage usage{};
    int status = 0;
    if (spawned == 0) {
        while (wait4(pid, &status, 0, &usage) < 0) {
            if (errno != EINTR)
                fail("bench_driver: wait4: %s", std::strerror(errno));
        }
    }
    const long long wall = now_us() - start;
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        fail("%s cannot be started (%s): %s", s.label, argv[0], std::strerror(spawned));
    if (WIFSIGNALED(status))
        fail("%s was killed by signal %d (its standard error is in %s)", s.label, WTERMSIG(status),
             s.errors);
    if (WEXITSTATUS(status) != 0)
        fail("%s exited with status %d (its standard error is in %s)", s.label, WEXITSTATUS(status),
             s.errors);
    const long long cpu =
        static_cast<long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
        usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    std::snprintf(record, std::size_t(record_size), "%s %d %lld %lld %ld", s.name, round, wall, cpu,
                  usage.ru_maxrss);
    ++s.job_number;
}

// The next line of the sink into line; false when it ended or took longer than slack seconds.
bool sink_line(char *line, int size, int slack) {
    const long long deadline = now_us() + static_cast<long long>(slack) * 1000000;
    for (;;) {
        char *newline =
            static_cast<char *>(std::memchr(sink_buffer, '\n', std::size_t(sink_buffered)));
        if (newline != nullptr) {
            const int length = int(newline - sink_buffer);
            const int copied = length < size - 1 ? length : size - 1;
            std::memcpy(line, sink_buffer, std::size_t(copied));
            line[copied] = '\0';
            std::memmove(sink_buffer, newline + 1, std::size_t(sink_buffered - length - 1));
            sink_buffered -= length + 1;
            return true;
        }
        const long long left = deadline - now_us();
        if (left <= 0 || sink_buffered == int(sizeof sink_buffer))
            return false;
        pollfd look{sink_out, POLLIN, 0};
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

// Takes one sink line per sender of the round and checks each against what
// its sender must have moved.
void check_round(const options &opt) {
    for (int i = 0; i < sender_count; ++i)
        senders[i].seen = false;
    for (int got = 0; got < sender_count; ++got) {
        char line[line_size];
        if (!sink_line(line, sizeof line, opt.slack))
            fail("the sink timed out: a sender did not connect or did not close");
        // ADDRESS BYTES [SHA]
        char *bytes = std::strchr(line, ' ');
        if (bytes == nullptr)
            fail("bench_driver: the sink wrote '%s'", line);
        *bytes++ = '\0';
        char *sha = std::strchr(bytes, ' ');
        if (sha != nullptr)
            *sha++ = '\0';
        sender *s = nullptr;
        for (int j = 0; j < sender_count && s == nullptr; ++j)
            if (std::strcmp(senders[j].address, line) == 0)
                s = &senders[j];
        long long count = -1;
        if (s == nullptr || !parse_int(bytes, 0, 1LL << 60, count))
            fail("bench_driver: the sink wrote '%s %s'", line, bytes);
        if (s->seen)
            fail("%s made two connections in one job", s->label);
        s->seen = true;
        s->last_bytes = count;
        if (s->more) {
            if (s->learned < 0 && count <= s->bytes)
                fail("%s carried no banner (%lld bytes)", s->label, count);
            if (s->learned < 0)
                s->learned = count;
            if (count != s->learned)
                fail("%s moved '%lld' bytes, not %lld", s->label, count, s->learned);
        } else if (opt.hash && s->sha != nullptr) {
            if (count != s->bytes || sha == nullptr || std::strcmp(sha, s->sha) != 0)
                fail("%s moved '%lld %s', not '%lld %s'", s->label, count, sha ? sha : "", s->bytes,
                     s->sha);
        } else if (count != s->bytes) {
            fail("%s moved '%lld' bytes, not %lld", s->label, count, s->bytes);
        }
    }
}

// The driver's own peak resident memory in KiB, from /proc/self/status; -1 when unknown.
long own_peak_kib() {
    FILE *status = std::fopen("/proc/self/status", "re");
    if (status == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kib = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(status);
    return kib;
}

} // namespace

int main(int argc, char **argv) {
    options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr, "usage: bench_driver CONFIG --sink PATH --port N --rounds N "
                             "[--sha256] [--job-number N] [--slack SECONDS]\n");
        return 2;
    }
    read_config(opt.config);
    if (sender_count == 0)
        fail("bench_driver: %s names no sender", opt.config);
    for (int i = 0; i < sender_count; ++i)
        senders[i].job_number = opt.job_number;
    start_sink(opt);
    // A job's peak memory is at least the driver's own (see the comment in CMakeLists.txt).
    std::printf("# driver-rss %ld\n", own_peak_kib());
    // One round's lines are printed after its check, so that a failed
    // round leaves none behind.
    for (int round = 0; round < opt.rounds; ++round) {
        char lines[max_senders][line_size];
        for (int k = 0; k < sender_count; ++k) {
            const int i = (k + round) % sender_count;
            run_job(senders[i], round, lines[i], line_size);
        }
        check_round(opt);
        for (int i = 0; i < sender_count; ++i)
            std::printf("%s %lld\n", lines[i], senders[i].last_bytes);
        std::fflush(stdout);
    }
    int status = 0;
    while (waitpid(sink_pid, &status, 0) < 0 && errno == EINTR) {
    }
    sink_pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the sink failed (status %d)",
             WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}
