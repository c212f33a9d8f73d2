// bench_driver CONFIG --sink PATH --port N --rounds N [--sha256] [--job-number N]
//              [--slack SECONDS] [--pin SENDER-CPU,SINK-CPU|auto]
//
// Runs the senders that CONFIG describes against one sink, each job its own
// process started with posix_spawn and waited for with wait4, so that
// nothing but the sender itself is timed. Every round runs every sender
// once, in the order drive::order gives (rotated by one from round to
// round, the step between neighbours changing from one cycle of rounds to
// the next); after each round the sink's lines are checked against what
// each sender must have moved. One line per job on standard output:
//
//     NAME ROUND WALL_US CPU_US MAX_RSS_KIB BYTES
//
// CPU_US is user and system time from the job's rusage, which holds the
// children it waited for (the banner command). With --pin the driver, and
// so every job and its children, runs on the one CPU SENDER-CPU and the
// sink on SINK-CPU ("auto": the two CPUs it may use that were idlest over
// half a second), and the records begin with "# pin SENDER-CPU SINK-CPU".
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
//     program PATH         the file it runs (default: the first arg, looked up in PATH)
//     arg TEXT             the next word of its command line, the first its argv[0]
//     env NAME=VALUE       one variable of its environment, which holds nothing else
//     umask OCTAL          the umask it starts with (default: the driver's)
//     back-channels        a CUPS backend's descriptors: 3 the writing end of a pipe
//                          (the back channel), 4 one end of a socket pair (the side
//                          channel), their other ends held by the driver, never used
//     expect BYTES [SHA]   what the sink must get from each job (SHA with --sha256)
//     expect-more BYTES    more than BYTES, the same count every job (a banner page ahead)
//
// In arg and env, "{n}" stands for the sender's job number, six digits:
// the first job's is --job-number (default 1), and each job of the sender
// adds one.
#include "drive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using drive::fail;

constexpr int max_senders = 32;
constexpr int max_words = 32;
constexpr int max_env = 64;
using drive::line_size;

struct sender {
    const char *name = nullptr;
    const char *label = nullptr;
    const char *address = nullptr;
    const char *input = nullptr;
    const char *errors = "/dev/null";
    const char *program = nullptr;
    const char *args[max_words] = {};
    int arg_count = 0;
    const char *env[max_env] = {};
    int env_count = 0;
    int umask_bits = -1;
    bool back_channels = false;
    drive::expectation expect;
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
    int sender_cpu = -1;
    int sink_cpu = -1;
};

// The senders of CONFIG, in its order.
sender senders[max_senders];
int sender_count = 0;
// The words of CONFIG; the senders point into it.
drive::words config_words;

const char *keep(std::string_view text) {
    return drive::keep(config_words, text, "bench_driver");
}

// An umask: at most four octal digits, at most 0777.
bool parse_octal(std::string_view text, int &bits) {
    if (text.empty() || text.size() > 4)
        return false;
    bits = 0;
    for (char c : text) {
        if (c < '0' || c > '7')
            return false;
        bits = bits * 8 + (c - '0');
    }
    return bits <= 0777;
}

void read_config(const char *path) {
    FILE *file = std::fopen(path, "re");
    if (file == nullptr)
        fail("bench_driver: cannot read %s: %s", path, std::strerror(errno));
    char line[line_size];
    sender *s = nullptr;
    drive::setting got;
    while (drive::next_setting(file, line, sizeof line, got)) {
        const auto [text, key, value] = got;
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
        int bits = 0;
        if (key == "label")
            s->label = keep(value);
        else if (key == "address")
            s->address = keep(value);
        else if (key == "stdin")
            s->input = keep(value);
        else if (key == "stderr")
            s->errors = keep(value);
        else if (key == "program")
            s->program = keep(value);
        else if (key == "arg" && s->arg_count < max_words - 1)
            s->args[s->arg_count++] = keep(value);
        else if (key == "env" && s->env_count < max_env)
            s->env[s->env_count++] = keep(value);
        else if (key == "umask" && parse_octal(value, bits))
            s->umask_bits = bits;
        else if (key == "back-channels")
            s->back_channels = true;
        else if (key == "expect" || key == "expect-more")
            drive::read_expect(config_words, s->expect, value,
                               key == "expect-more" ? drive::expectation::how::same_more
                                                    : drive::expectation::how::exact,
                               "bench_driver", path);
        else
            fail("bench_driver: %s: cannot read '%.*s'", path, int(text.size()), text.data());
    }
    std::fclose(file);
    for (int i = 0; i < sender_count; ++i) {
        const sender &c = senders[i];
        if (c.address == nullptr || c.input == nullptr || c.arg_count == 0 || c.expect.bytes < 0)
            fail("bench_driver: %s: sender %s lacks an address, stdin, arg or expect", path,
                 c.name);
    }
}

// Each CPU's idle time so far (idle and iowait, in clock ticks) from
// /proc/stat, into idle; false when it cannot be read.
bool idle_ticks(long long (&idle)[CPU_SETSIZE]) {
    FILE *stat = std::fopen("/proc/stat", "re");
    if (stat == nullptr)
        return false;
    for (long long &ticks : idle)
        ticks = -1;
    char line[512];
    while (std::fgets(line, sizeof line, stat) != nullptr) {
        int cpu = -1;
        long long user, nice, system, idle_now, iowait;
        if (std::sscanf(line, "cpu%d %lld %lld %lld %lld %lld", &cpu, &user, &nice, &system,
                        &idle_now, &iowait) == 6 &&
            cpu >= 0 && cpu < CPU_SETSIZE)
            idle[cpu] = idle_now + iowait;
    }
    std::fclose(stat);
    return true;
}

// The two CPUs the driver may use that were idlest over the next half
// second, the idlest first: on a machine that others use too, the ones
// their work leaves alone, and not the same two for every run of the bench.
bool idlest_cpus(int &first, int &second) {
    cpu_set_t set;
    CPU_ZERO(&set);
    static long long before[CPU_SETSIZE], after[CPU_SETSIZE];
    if (sched_getaffinity(0, sizeof set, &set) != 0 || !idle_ticks(before))
        return false;
    usleep(500000);
    if (!idle_ticks(after))
        return false;
    first = second = -1;
    long long most = -1, next = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set) || before[cpu] < 0 || after[cpu] < 0)
            continue;
        const long long idle = after[cpu] - before[cpu];
        if (idle > most) {
            second = first;
            next = most;
            first = cpu;
            most = idle;
        } else if (idle > next) {
            second = cpu;
            next = idle;
        }
    }
    return second >= 0;
}

// "A,B" into two CPU numbers; "auto" the two idlest CPUs (idlest_cpus).
bool parse_pin(const char *text, int &first, int &second) {
    if (std::strcmp(text, "auto") == 0)
        return idlest_cpus(first, second);
    const char *comma = std::strchr(text, ',');
    if (comma == nullptr)
        return false;
    char head[16];
    const std::size_t length = std::size_t(comma - text);
    if (length == 0 || length >= sizeof head)
        return false;
    std::memcpy(head, text, length);
    head[length] = '\0';
    long long a = 0, b = 0;
    if (!drive::parse_int(head, 0, CPU_SETSIZE - 1, a) ||
        !drive::parse_int(comma + 1, 0, CPU_SETSIZE - 1, b) || a == b)
        return false;
    first = int(a);
    second = int(b);
    return true;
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
        else if (arg == "--rounds" && has_value && drive::parse_int(argv[++i], 1, 1000000, value))
            opt.rounds = int(value);
        else if (arg == "--job-number" && has_value &&
                 drive::parse_int(argv[++i], 0, 999999, value))
            opt.job_number = int(value);
        else if (arg == "--slack" && has_value && drive::parse_int(argv[++i], 1, 86400, value))
            opt.slack = int(value);
        else if (arg == "--pin" && has_value) {
            if (!parse_pin(argv[++i], opt.sender_cpu, opt.sink_cpu))
                return false;
        } else
            return false;
    }
    return opt.sink != nullptr && opt.port != nullptr && opt.rounds > 0;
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

// Runs pid (0: the driver itself) on the one CPU.
void pin(pid_t pid, int cpu, const char *what) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(pid, sizeof set, &set) != 0)
        fail("bench_driver: cannot run %s on CPU %d: %s", what, cpu, std::strerror(errno));
}

// Starts the sink on every sender's address.
void start_sink(const options &opt) {
    char addresses[line_size] = {};
    int used = 0;
    for (int i = 0; i < sender_count; ++i)
        used += std::snprintf(addresses + used, sizeof addresses - std::size_t(used), "%s%s",
                              i ? "," : "", senders[i].address);
    const pid_t sink = drive::start_sink(
        opt.sink, addresses, opt.port, static_cast<long long>(opt.rounds) * sender_count, opt.hash);
    if (opt.sender_cpu >= 0) {
        pin(sink, opt.sink_cpu, "the sink");
        pin(0, opt.sender_cpu, "the senders");
        std::printf("# pin %d %d\n", opt.sender_cpu, opt.sink_cpu);
    }
}

// One job of the sender: the time from its start to its end, with its
// rusage; ends the run when it does not exit with status 0.
void run_job(sender &s, int round, char *record, int record_size) {
    char words[max_words][line_size];
    char envs[max_env][line_size];
    const char *argv[max_words + 1] = {};
    for (int i = 0; i < s.arg_count; ++i)
        argv[i] = substitute(s.args[i], s.job_number, words[i], line_size);
    const char *envp[max_env + 1] = {};
    for (int i = 0; i < s.env_count; ++i)
        envp[i] = substitute(s.env[i], s.job_number, envs[i], line_size);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, s.input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, s.errors, O_WRONLY | O_APPEND | O_CREAT, 0644);
    int back[2] = {-1, -1};
    int side[2] = {-1, -1};
    if (s.back_channels) {
        if (pipe2(back, O_CLOEXEC) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, side) != 0)
            fail("bench_driver: the back channels: %s", std::strerror(errno));
        posix_spawn_file_actions_adddup2(&actions, back[1], 3);
        posix_spawn_file_actions_adddup2(&actions, side[1], 4);
    }
    const mode_t mask = s.umask_bits >= 0 ? umask(mode_t(s.umask_bits)) : 0;
    pid_t pid = -1;
    const long long start = drive::now_us();
    int spawned = s.program != nullptr
                      ? posix_spawn(&pid, s.program, &actions, nullptr, const_cast<char **>(argv),
                                    const_cast<char **>(envp))
                      : posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv),
                                     const_cast<char **>(envp));
    rusage usage{};
    int status = 0;
    if (spawned == 0) {
        while (wait4(pid, &status, 0, &usage) < 0) {
            if (errno != EINTR)
                fail("bench_driver: wait4: %s", std::strerror(errno));
        }
    }
    const long long wall = drive::now_us() - start;
    if (s.umask_bits >= 0)
        umask(mask);
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {back[0], back[1], side[0], side[1]})
        if (fd >= 0)
            close(fd);
    if (spawned != 0)
        fail("%s cannot be started (%s): %s", s.label, s.program ? s.program : argv[0],
             std::strerror(spawned));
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

// Takes one sink line per sender of the round and checks each against what
// its sender must have moved.
void check_round(const options &opt) {
    for (int i = 0; i < sender_count; ++i)
        senders[i].seen = false;
    for (int got = 0; got < sender_count; ++got) {
        char line[line_size];
        const char *address = nullptr;
        const char *sha = nullptr;
        long long bytes = -1;
        if (!drive::next_job(line, sizeof line, opt.slack, address, bytes, sha))
            fail("the sink timed out: a sender did not connect or did not close");
        sender *s = nullptr;
        for (int j = 0; j < sender_count && s == nullptr; ++j)
            if (std::strcmp(senders[j].address, address) == 0)
                s = &senders[j];
        if (s == nullptr)
            fail("bench_driver: the sink wrote a job on %s, no sender's address", address);
        if (s->seen)
            fail("%s made two connections in one job", s->label);
        s->seen = true;
        s->last_bytes = bytes;
        drive::check_job(s->expect, s->label, bytes, sha, opt.hash);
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
                             "[--sha256] [--job-number N] [--slack SECONDS] "
                             "[--pin SENDER-CPU,SINK-CPU|auto]\n");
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
            const int i = drive::order(round, k, sender_count);
            run_job(senders[i], round, lines[i], line_size);
        }
        check_round(opt);
        for (int i = 0; i < sender_count; ++i)
            std::printf("%s %lld\n", lines[i], senders[i].last_bytes);
        std::fflush(stdout);
    }
    drive::await_sink();
    return 0;
}
