// bench_spool CONFIG --server SOCKET --cupsd PID --sink PATH --port N --rounds N --jobs N
//             [--sha256] [--slack SECONDS]
//
// Times a CUPS scheduler's drain of held jobs on each kind of queue that
// CONFIG describes (one kind: the queues of one backend). Every round
// drains every kind once, in the order drive::order gives (rotated by one
// from round to round). A drain: the kind's queues are paused (as
// cupsdisable does), --jobs jobs are submitted to them in turn (job i to
// queue i modulo their number), and the time is taken from the first
// queue's resume (as cupsenable does) until the sink has taken every job and
// the scheduler holds no job that has not ended. The sink's line for each
// job is checked against what the kind's jobs must carry. The scheduler
// reaps each backend it ran, so the growth of its children's CPU time in
// /proc/PID/stat over the drain is the CPU that the drain's backends and
// their children used; its own CPU time is the scheduler's work. Over the
// drain a thread looks at the scheduler's children every few milliseconds
// (/proc/PID/task/PID/children, each one's statm) and keeps the most that
// ran at once, the most resident memory they had together, and the most of
// it that was their own (resident less what is shared with other processes:
// libraries' pages and the program's text count once this way). One line
// per drain on standard output:
//
//     NAME ROUND WALL_US BACKEND_CPU_US SCHEDULER_CPU_US JOBS PEAK_BACKENDS
//     PEAK_RSS_KIB PEAK_OWN_KIB
//
// The first failure ends the run with status 1 and one line on standard
// error that says what went wrong.
//
// CONFIG: "job FILE" (what every job prints), then one kind after another:
//
//     kind NAME            begins a kind (a word)
//     label TEXT           its name in messages
//     address A.B.C.D      where its queues' device URIs point; the sink listens there
//     queue NAME           one of its queues (a line each)
//     install FROM TO      before each of its drains FROM is linked into place as TO
//                          (the backend of its build, where the scheduler runs it)
//     expect BYTES [SHA]   what each job must carry (SHA with --sha256)
//     expect-banner BYTES  more than BYTES (a banner page ahead of the job)
#include "drive.h"

#include <cups/cups.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string_view>
#include <time.h>
#include <unistd.h>

namespace {

using drive::fail;

constexpr int max_kinds = 8;
// A site's scale: 500 queues of each backend, with room to spare.
constexpr int max_queues = 1024;
using drive::line_size;

struct kind {
    const char *name = nullptr;
    const char *label = nullptr;
    const char *address = nullptr;
    const char *queues[max_queues] = {};
    int queue_count = 0;
    const char *install_from = nullptr;
    const char *install_to = nullptr;
    drive::expectation expect;
};

struct options {
    const char *config = nullptr;
    const char *server = nullptr;
    const char *sink = nullptr;
    const char *port = nullptr;
    long long cupsd = 0;
    int rounds = 0;
    int jobs = 0;
    bool hash = false;
    int slack = 30;
};

kind kinds[max_kinds];
int kind_count = 0;
const char *job_file = nullptr;
// The words of the configuration; the kinds point into it.
drive::words config_words;
// The connection to the scheduler.
http_t *http = nullptr;

const char *keep(std::string_view text) {
    return drive::keep(config_words, text, "bench_spool");
}

void read_config(const char *path) {
    FILE *file = std::fopen(path, "re");
    if (file == nullptr)
        fail("bench_spool: cannot read %s: %s", path, std::strerror(errno));
    char line[line_size];
    kind *k = nullptr;
    drive::setting got;
    while (drive::next_setting(file, line, sizeof line, got)) {
        const auto [text, key, value] = got;
        if (key == "job" && k == nullptr) {
            job_file = keep(value);
            continue;
        }
        if (key == "kind") {
            if (kind_count == max_kinds)
                fail("bench_spool: more than %d kinds", max_kinds);
            k = &kinds[kind_count++];
            k->name = keep(value);
            k->label = k->name;
            continue;
        }
        if (k == nullptr)
            fail("bench_spool: %s: '%.*s' before the first kind", path, int(text.size()),
                 text.data());
        const std::size_t space = value.find(' ');
        if (key == "label")
            k->label = keep(value);
        else if (key == "address")
            k->address = keep(value);
        else if (key == "queue") {
            if (k->queue_count == max_queues)
                fail("bench_spool: %s: more than %d queues of kind %s", path, max_queues, k->name);
            k->queues[k->queue_count++] = keep(value);
        } else if (key == "install" && space != std::string_view::npos) {
            k->install_from = keep(drive::slice(value, 0, space));
            k->install_to = keep(drive::slice(value, space + 1));
        } else if (key == "expect" || key == "expect-banner") {
            drive::read_expect(config_words, k->expect, value,
                               key == "expect" ? drive::expectation::how::exact
                                               : drive::expectation::how::more,
                               "bench_spool", path);
        } else
            fail("bench_spool: %s: cannot read '%.*s'", path, int(text.size()), text.data());
    }
    std::fclose(file);
    if (job_file == nullptr || kind_count == 0)
        fail("bench_spool: %s names no job file or no kind", path);
    for (int i = 0; i < kind_count; ++i) {
        const kind &c = kinds[i];
        if (c.address == nullptr || c.queue_count == 0 || c.expect.bytes < 0)
            fail("bench_spool: %s: kind %s lacks an address, a queue or expect", path, c.name);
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
        else if (arg == "--server" && has_value)
            opt.server = argv[++i];
        else if (arg == "--sink" && has_value)
            opt.sink = argv[++i];
        else if (arg == "--port" && has_value)
            opt.port = argv[++i];
        else if (arg == "--cupsd" && has_value && drive::parse_int(argv[++i], 1, 1LL << 30, value))
            opt.cupsd = value;
        else if (arg == "--rounds" && has_value && drive::parse_int(argv[++i], 1, 100000, value))
            opt.rounds = int(value);
        else if (arg == "--jobs" && has_value && drive::parse_int(argv[++i], 1, 100000, value))
            opt.jobs = int(value);
        else if (arg == "--slack" && has_value && drive::parse_int(argv[++i], 1, 86400, value))
            opt.slack = int(value);
        else
            return false;
    }
    return opt.server && opt.sink && opt.port && opt.cupsd > 0 && opt.rounds > 0 && opt.jobs > 0;
}

// The scheduler's own CPU time and its reaped children's, in microseconds,
// from /proc/PID/stat (fields 14 to 17, in clock ticks).
void cupsd_cpu(long long pid, long long &own, long long &children) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", pid);
    FILE *file = std::fopen(path, "re");
    char line[line_size] = {};
    const bool read = file != nullptr && std::fgets(line, sizeof line, file) != nullptr;
    if (file != nullptr)
        std::fclose(file);
    const char *at = read ? std::strrchr(line, ')') : nullptr;
    if (at == nullptr)
        fail("bench_spool: cannot read %s: the scheduler has gone", path);
    // Field 3, the state, follows ") "; the numbers from field 4 on follow it.
    at = std::strchr(at + 2, ' ');
    long long field[18] = {};
    for (int n = 4; n <= 17 && at != nullptr; ++n) {
        char *end = nullptr;
        field[n] = std::strtoll(at, &end, 10);
        at = end == at ? nullptr : end;
    }
    if (at == nullptr)
        fail("bench_spool: cannot read %s", path);
    const long long tick = sysconf(_SC_CLK_TCK);
    own = (field[14] + field[15]) * 1000000 / tick;
    children = (field[16] + field[17]) * 1000000 / tick;
}

// The scheduler's children at their peak over one drain.
struct peak {
    int backends = 0;
    long long rss_kib = 0;
    long long own_kib = 0;
};

// What the sampling thread shares with the drain.
struct sampling {
    long long cupsd = 0;
    std::atomic<bool> running{false};
    peak most;
};

// Resident and own (resident less shared) pages of the process, from its
// statm; false when it has gone, has not yet left the scheduler's image
// (a child between fork and exec holds the scheduler's memory, none of it
// the backend's) or has ended (a zombie holds none).
bool process_pages(const char *pid, const char *cupsd_exe, long long &resident, long long &own) {
    char path[64];
    char exe[256];
    std::snprintf(path, sizeof path, "/proc/%s/exe", pid);
    const ssize_t length = readlink(path, exe, sizeof exe - 1);
    if (length <= 0)
        return false;
    exe[length] = '\0';
    if (std::strcmp(exe, cupsd_exe) == 0)
        return false;
    std::snprintf(path, sizeof path, "/proc/%s/statm", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[256];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    long long size = 0, shared = 0;
    if (std::sscanf(text, "%lld %lld %lld", &size, &resident, &shared) != 3)
        return false;
    own = resident - shared;
    return resident > 0;
}

// One look at the scheduler's children: their count and pages, into the peak.
void sample_once(sampling &s, const char *children_path, const char *cupsd_exe,
                 long long page_kib) {
    static char list[65536];
    const int fd = open(children_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    ssize_t used = 0;
    for (ssize_t n; used < ssize_t(sizeof list) - 1 &&
                    (n = read(fd, list + used, sizeof list - 1 - std::size_t(used))) > 0;)
        used += n;
    close(fd);
    list[used < 0 ? 0 : used] = '\0';
    peak now;
    for (char *word = std::strtok(list, " \n"); word != nullptr;
         word = std::strtok(nullptr, " \n")) {
        long long resident = 0, own = 0;
        if (!process_pages(word, cupsd_exe, resident, own))
            continue;
        ++now.backends;
        now.rss_kib += resident * page_kib;
        now.own_kib += own * page_kib;
    }
    if (now.backends > s.most.backends)
        s.most.backends = now.backends;
    if (now.rss_kib > s.most.rss_kib)
        s.most.rss_kib = now.rss_kib;
    if (now.own_kib > s.most.own_kib)
        s.most.own_kib = now.own_kib;
}

// The sampling thread: a look every 5 ms until the drain ends.
void *sample(void *argument) {
    sampling &s = *static_cast<sampling *>(argument);
    char children_path[96];
    std::snprintf(children_path, sizeof children_path, "/proc/%lld/task/%lld/children", s.cupsd,
                  s.cupsd);
    char exe_path[64];
    char cupsd_exe[256];
    std::snprintf(exe_path, sizeof exe_path, "/proc/%lld/exe", s.cupsd);
    const ssize_t length = readlink(exe_path, cupsd_exe, sizeof cupsd_exe - 1);
    cupsd_exe[length > 0 ? length : 0] = '\0';
    const long long page_kib = sysconf(_SC_PAGESIZE) / 1024;
    const timespec pause = {0, 5000000};
    while (s.running.load()) {
        sample_once(s, children_path, cupsd_exe, page_kib);
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

void printer_uri(const char *queue, char *uri, int size) {
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, size, "ipp", nullptr, "localhost", 0, "/printers/%s",
                     queue);
}

// Pauses or resumes the queue, as cupsdisable and cupsenable do, or removes
// every job it holds, its history included, as cancel -a -x does.
void printer_operation(ipp_op_t op, const char *queue) {
    char uri[HTTP_MAX_URI];
    printer_uri(queue, uri, sizeof uri);
    ipp_t *request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippDelete(cupsDoRequest(http, request, "/admin/"));
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING)
        fail("bench_spool: cannot %s the queue %s: %s",
             op == IPP_OP_PAUSE_PRINTER    ? "pause"
             : op == IPP_OP_RESUME_PRINTER ? "resume"
                                           : "purge the jobs of",
             queue, cupsLastErrorString());
}

// How many jobs the scheduler holds that have not ended, on every queue.
int active_jobs() {
    cups_job_t *jobs = nullptr;
    const int count = cupsGetJobs2(http, &jobs, nullptr, 0, CUPS_WHICHJOBS_ACTIVE);
    cupsFreeJobs(count < 0 ? 0 : count, jobs);
    if (count < 0)
        fail("bench_spool: cannot list the jobs: %s", cupsLastErrorString());
    return count;
}

// Into why: the first of the kind's queues that has stopped, with its
// message ("" when none has).
void stopped_queue(const kind &k, char *why, int size) {
    why[0] = '\0';
    for (int i = 0; i < k.queue_count; ++i) {
        char uri[HTTP_MAX_URI];
        printer_uri(k.queues[i], uri, sizeof uri);
        ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        ipp_t *response = cupsDoRequest(http, request, "/");
        ipp_attribute_t *state = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM);
        ipp_attribute_t *message =
            ippFindAttribute(response, "printer-state-message", IPP_TAG_TEXT);
        if (state != nullptr && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED) {
            std::snprintf(why, std::size_t(size), " (the queue %s stopped: %s)", k.queues[i],
                          message ? ippGetString(message, 0, nullptr) : "");
            ippDelete(response);
            return;
        }
        ippDelete(response);
    }
}

// Puts the kind's build of its backend where the scheduler runs it: a link
// renamed over the one there, while none of its jobs runs.
void install(const kind &k) {
    if (k.install_from == nullptr)
        return;
    char temporary[line_size];
    std::snprintf(temporary, sizeof temporary, "%s.new", k.install_to);
    unlink(temporary);
    if (link(k.install_from, temporary) != 0 || rename(temporary, k.install_to) != 0)
        fail("bench_spool: cannot put %s in place as %s: %s", k.install_from, k.install_to,
             std::strerror(errno));
}

// One drain of the kind: its record into record.
void drain(kind &k, int round, const options &opt, char *record, int size) {
    install(k);
    for (int i = 0; i < k.queue_count; ++i)
        printer_operation(IPP_OP_PAUSE_PRINTER, k.queues[i]);
    for (int i = 0; i < opt.jobs; ++i) {
        const char *queue = k.queues[i % k.queue_count];
        // A scheduler busy on a loaded machine may turn a request away: one
        // more try then.
        if (cupsPrintFile2(http, queue, job_file, "bench", 0, nullptr) == 0) {
            usleep(200000);
            if (cupsPrintFile2(http, queue, job_file, "bench", 0, nullptr) == 0)
                fail("%s: cannot submit a job to %s: %s", k.label, queue, cupsLastErrorString());
        }
    }
    const int held = active_jobs();
    if (held != opt.jobs)
        fail("%s: the scheduler holds %d jobs, not %d", k.label, held, opt.jobs);

    sampling watch;
    watch.cupsd = opt.cupsd;
    watch.running = true;
    pthread_t sampler;
    if (pthread_create(&sampler, nullptr, sample, &watch) != 0)
        fail("bench_spool: cannot start the thread that samples the backends' memory");
    long long own_before = 0, children_before = 0;
    cupsd_cpu(opt.cupsd, own_before, children_before);
    const long long start = drive::now_us();
    for (int i = 0; i < k.queue_count; ++i)
        printer_operation(IPP_OP_RESUME_PRINTER, k.queues[i]);
    for (int got = 0; got < opt.jobs; ++got) {
        char line[line_size];
        const char *address = nullptr;
        const char *sha = nullptr;
        long long bytes = -1;
        if (!drive::next_job(line, sizeof line, opt.slack, address, bytes, sha)) {
            char why[line_size];
            stopped_queue(k, why, sizeof why);
            fail("the sink timed out: %s did not deliver every job%s", k.label, why);
        }
        if (std::strcmp(address, k.address) != 0)
            fail("%s: a job arrived on %s, not on %s", k.label, address, k.address);
        drive::check_job(k.expect, k.label, bytes, sha, opt.hash);
    }
    const long long deadline = drive::now_us() + static_cast<long long>(opt.slack) * 1000000;
    while (active_jobs() != 0) {
        if (drive::now_us() > deadline) {
            char why[line_size];
            stopped_queue(k, why, sizeof why);
            fail("%s: the scheduler still holds jobs %d s after the last one arrived%s", k.label,
                 opt.slack, why);
        }
        usleep(2000);
    }
    const long long wall = drive::now_us() - start;
    long long own_after = 0, children_after = 0;
    cupsd_cpu(opt.cupsd, own_after, children_after);
    watch.running = false;
    pthread_join(sampler, nullptr);
    // So that each drain starts from a scheduler holding no history.
    for (int i = 0; i < k.queue_count; ++i)
        printer_operation(IPP_OP_PURGE_JOBS, k.queues[i]);
    std::snprintf(record, std::size_t(size), "%s %d %lld %lld %lld %d %d %lld %lld", k.name, round,
                  wall, children_after - children_before, own_after - own_before, opt.jobs,
                  watch.most.backends, watch.most.rss_kib, watch.most.own_kib);
}

} // namespace

int main(int argc, char **argv) {
    options opt;
    if (!parse_options(argc, argv, opt)) {
        std::fprintf(stderr, "usage: bench_spool CONFIG --server SOCKET --cupsd PID --sink PATH "
                             "--port N --rounds N --jobs N [--sha256] [--slack SECONDS]\n");
        return 2;
    }
    read_config(opt.config);
    cupsSetServer(opt.server);
    http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1,
                        30000, nullptr);
    if (http == nullptr)
        fail("bench_spool: cannot reach the scheduler on %s: %s", opt.server,
             cupsLastErrorString());
    char addresses[line_size] = {};
    int used = 0;
    for (int i = 0; i < kind_count; ++i) {
        bool again = false;
        for (int j = 0; j < i; ++j)
            again = again || std::strcmp(kinds[j].address, kinds[i].address) == 0;
        if (!again)
            used += std::snprintf(addresses + used, sizeof addresses - std::size_t(used), "%s%s",
                                  used ? "," : "", kinds[i].address);
    }
    drive::start_sink(opt.sink, addresses, opt.port,
                      static_cast<long long>(opt.rounds) * kind_count * opt.jobs, opt.hash);
    if (active_jobs() != 0)
        fail("bench_spool: the scheduler holds jobs before the first drain");
    for (int round = 0; round < opt.rounds; ++round) {
        for (int n = 0; n < kind_count; ++n) {
            char record[line_size];
            drain(kinds[drive::order(round, n, kind_count)], round, opt, record, sizeof record);
            std::printf("%s\n", record);
            std::fflush(stdout);
        }
    }
    httpClose(http);
    drive::await_sink();
    return 0;
}
