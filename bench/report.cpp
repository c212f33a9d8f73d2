// bench_report DIR
//
// Prints bench/run's tables as markdown from the records of one run in DIR,
// its statistics and its verdicts on the goals: every figure is the median
// over the rounds with its first and third quartiles ("1.07 [1.05, 1.09]"),
// and every ratio is taken within each round (paired) before it is
// summarised so. The files, each optional (a figure without its records
// shows as "-", a goal without them as "not measured"):
//
//   manifest     "set KEY VALUE" (the run's settings), "label NAME TEXT" (a
//                sender's name in the tables), "missing NAME REASON" (a
//                sender that could not run here)
//   large.rec, small.rec, memory.rec
//                bench_driver's lines: NAME ROUND WALL_US CPU_US MAX_RSS_KIB BYTES,
//                and its "# driver-rss KIB" and "# pin SENDER-CPU SINK-CPU"
//   spool.rec    bench_spool's lines: NAME ROUND WALL_US BACKEND_CPU_US SCHEDULER_CPU_US JOBS
//                PEAK_BACKENDS PEAK_RSS_KIB PEAK_OWN_KIB, at the first count of queues
//                ("set spool_counts"), the goals' ("set spool_queues")
//   spool-Q.rec  the same at each further count Q
//   recognize.csv
//                bench_recognize's CSV (one line per repetition)
//
// Exit status 0 once the report is written, whatever the verdicts; 1 when
// DIR holds no manifest.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One job's line: the wall time, the CPU time and the two further numbers
// (max RSS and bytes, or scheduler CPU and jobs).
struct record {
    double wall = 0, cpu = 0, third = 0, fourth = 0;
    // The spooler's drains only: the most backends at once, their resident
    // memory and their own part of it at the peak (KiB); -1 when not known.
    double backends = -1, rss_kib = -1, own_kib = -1;
};
// Each sender's records by round.
using records = std::map<std::string, std::map<int, record>>;

struct summary {
    double median = 0, q1 = 0, q3 = 0;
};

// The run's settings, labels and missing senders.
std::map<std::string, std::string> settings;
std::map<std::string, std::string> labels;
std::map<std::string, std::string> missing;
records large, small, memory, spool;
// The drains at each further count of queues.
std::map<std::string, records> spool_wide;
// Each block's repetitions of bench_recognize, in µs: ours and magic_buffer's.
std::map<std::string, std::vector<double>> recognize_us, magic_us;
long driver_rss = -1;

std::string setting(const std::string &key, const std::string &otherwise = "") {
    auto found = settings.find(key);
    return found == settings.end() ? otherwise : found->second;
}

// The value at fraction p of the sorted values, interpolated linearly
// between the two nearest.
double quantile(const std::vector<double> &sorted, double p) {
    const double at = p * double(sorted.size() - 1);
    const std::size_t low = std::size_t(at);
    const std::size_t high = std::min(low + 1, sorted.size() - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (at - double(low));
}

std::optional<summary> summarize(std::vector<double> values) {
    if (values.empty())
        return std::nullopt;
    std::sort(values.begin(), values.end());
    return summary{quantile(values, 0.5), quantile(values, 0.25), quantile(values, 0.75)};
}

// f of each round's record of name.
std::optional<summary> each(const records &r, const std::string &name,
                            const std::function<double(const record &)> &f) {
    auto found = r.find(name);
    if (found == r.end())
        return std::nullopt;
    std::vector<double> values;
    for (const auto &[round, rec] : found->second)
        values.push_back(f(rec));
    return summarize(values);
}

// f of a's and b's records of the same round, over the rounds both ran and gave a ratio (a
// drain's CPU, counted in clock ticks, may be 0 for both in a short run).
std::optional<summary> paired(const records &r, const std::string &a, const std::string &b,
                              const std::function<double(const record &, const record &)> &f) {
    auto fa = r.find(a), fb = r.find(b);
    if (fa == r.end() || fb == r.end())
        return std::nullopt;
    std::vector<double> values;
    for (const auto &[round, rec] : fa->second) {
        auto other = fb->second.find(round);
        if (other == fb->second.end())
            continue;
        const double value = f(rec, other->second);
        if (std::isfinite(value))
            values.push_back(value);
    }
    return summarize(values);
}

// a's time over b's in each round.
std::optional<summary> time_ratio(const records &r, const std::string &a, const std::string &b) {
    return paired(r, a, b, [](const record &x, const record &y) { return x.wall / y.wall; });
}

// a's rate over b's (b's time over a's) in each round.
std::optional<summary> rate_ratio(const records &r, const std::string &a, const std::string &b) {
    return paired(r, a, b, [](const record &x, const record &y) { return y.wall / x.wall; });
}

// a's CPU time over b's in each round.
std::optional<summary> cpu_ratio(const records &r, const std::string &a, const std::string &b) {
    return paired(r, a, b, [](const record &x, const record &y) { return x.cpu / y.cpu; });
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// "median [q1, q3]", or "-" when there is nothing to summarise.
std::string cell(const std::optional<summary> &s, int decimals) {
    if (!s)
        return "-";
    return fixed(s->median, decimals) + " [" + fixed(s->q1, decimals) + ", " +
           fixed(s->q3, decimals) + "]";
}

std::string label(const std::string &name) {
    auto found = labels.find(name);
    return found == labels.end() ? name : found->second;
}

// Whether the sender is part of this run: labelled, or missing here.
bool arranged(const std::string &name) {
    return labels.count(name) != 0 || missing.count(name) != 0;
}

// A row for a sender that could not run: its label and the reason in the first cell.
void missing_row(const std::string &name, int columns) {
    std::printf("| %s | not measured (%s) |", label(name).c_str(), missing[name].c_str());
    for (int i = 1; i < columns; ++i)
        std::printf(" |");
    std::printf("\n");
}

bool read_records(const std::string &path, records &into) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name == "#") {
            std::string key, first, second;
            words >> key >> first >> second;
            if (key == "driver-rss")
                driver_rss = std::atol(first.c_str());
            else if (key == "pin") {
                settings["sender_cpu"] = first;
                settings["sink_cpu"] = second;
            }
            continue;
        }
        int round = 0;
        record r;
        if (!(words >> round >> r.wall >> r.cpu >> r.third >> r.fourth))
            continue;
        if (!(words >> r.backends >> r.rss_kib >> r.own_kib))
            r.backends = r.rss_kib = r.own_kib = -1;
        into[name][round] = r;
    }
    return true;
}

void read_manifest(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t first = line.find(' ');
        const std::size_t second = line.find(' ', first + 1);
        if (first == std::string::npos)
            continue;
        const std::string kind = line.substr(0, first);
        const std::string key = line.substr(first + 1, second - first - 1);
        const std::string value = second == std::string::npos ? "" : line.substr(second + 1);
        if (kind == "set")
            settings[key] = value;
        else if (kind == "label")
            labels[key] = value;
        else if (kind == "missing")
            missing[key] = value;
    }
}

// The repetitions of bench_recognize's CSV: "NAME",ITERATIONS,REAL,CPU,UNIT,...
void read_recognition(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 2 || line[0] != '"')
            continue;
        const std::size_t close = line.find('"', 1);
        if (close == std::string::npos)
            continue;
        const std::string name = line.substr(1, close - 1);
        std::vector<std::string> fields;
        std::istringstream rest(line.substr(close + 2));
        for (std::string field; std::getline(rest, field, ',');)
            fields.push_back(field);
        // Aggregates (NAME_mean, NAME_median...) are computed here instead.
        const std::size_t suffix = name.rfind('_');
        const bool aggregate =
            suffix != std::string::npos && name.find('/', suffix) == std::string::npos;
        if (fields.size() < 4 || aggregate)
            continue;
        const double cpu = std::stod(fields[2]);
        const std::string &unit = fields[3];
        const double us = unit == "ns"   ? cpu / 1e3
                          : unit == "ms" ? cpu * 1e3
                          : unit == "s"  ? cpu * 1e6
                                         : cpu;
        const std::size_t slash = name.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string block = name.substr(slash + 1);
        if (name.compare(0, slash, "recognize") == 0)
            recognize_us[block].push_back(us);
        else if (name.compare(0, slash, "magic_buffer") == 0)
            magic_us[block].push_back(us);
    }
}

// magic_buffer's time over ours, repetition by repetition.
std::optional<summary> recognition_speedup(const std::string &block) {
    const auto &ours = recognize_us[block];
    const auto &theirs = magic_us[block];
    std::vector<double> ratios;
    for (std::size_t i = 0; i < ours.size() && i < theirs.size(); ++i)
        ratios.push_back(theirs[i] / ours[i]);
    return summarize(ratios);
}

// The memory senders' names, smallest job first.
std::vector<std::string> memory_sizes() {
    std::vector<std::string> sizes;
    std::istringstream words(setting("memory_sizes"));
    for (std::string mib; words >> mib;)
        sizes.push_back(mib);
    return sizes;
}

void print_large() {
    std::printf("\n## Large jobs: %s MiB from a file to the sink on loopback\n\n",
                setting("size_mib").c_str());
    std::printf(
        "MB = 10^6 bytes; the ratio is the rate against the limit of 1 KiB sends (the "
        "floor\nprogram without banner: what every filter must do, bench/README.md); CPU is "
        "user + system.\n\n");
    std::printf("| sender | MB/s | × limit | CPU s | max RSS KiB |\n|---|---:|---:|---:|---:|\n");
    for (const char *name :
         {"vorfilter", "base_vorfilter", "limit", "reference", "socat", "nc", "cups"}) {
        if (!arranged(name))
            continue;
        if (missing.count(name)) {
            missing_row(name, 4);
            continue;
        }
        std::printf(
            "| %s | %s | %s | %s | %s |\n", label(name).c_str(),
            cell(each(large, name, [](const record &r) { return r.fourth / r.wall; }), 0).c_str(),
            cell(rate_ratio(large, name, "limit"), 3).c_str(),
            cell(each(large, name, [](const record &r) { return r.cpu / 1e6; }), 3).c_str(),
            cell(each(large, name, [](const record &r) { return r.third; }), 0).c_str());
    }
}

// The floor that a small-job sender is timed against.
std::string floor_of(const std::string &name) {
    for (const char *banner : {"floor_banner", "banner", "base_banner", "backend", "base_backend"})
        if (name == banner)
            return "floor_banner";
    return "floor";
}

void print_small() {
    std::printf("\n## Small jobs: %s KiB, one process per job\n\n", setting("job_kib").c_str());
    std::printf("Every job and its children run on CPU %s, the sink on CPU %s. The time ratio is "
                "each\njob's time over the floor's in the same round (the floor with banner for "
                "the senders\nthat send one): what every filter must do (bench/README.md), "
                "with a banner\nthe record read and written and a page of the size vorfilter "
                "sends (%s bytes). CUPS's socket "
                "backend gets the job\nwithout a banner. CPU is user + system, with the children "
                "the sender waited for.\n\n",
                setting("sender_cpu", "?").c_str(), setting("sink_cpu", "?").c_str(),
                setting("floor_page", "?").c_str());
    std::printf("| sender | jobs/s | ms | time / floor | CPU ms |\n|---|---:|---:|---:|---:|\n");
    for (const char *name :
         {"floor", "floor_banner", "vorfilter", "banner", "base_vorfilter", "base_banner", "socat",
          "nc", "cups", "backend_nobanner", "backend", "base_backend_nobanner", "base_backend"}) {
        if (!arranged(name))
            continue;
        if (missing.count(name)) {
            missing_row(name, 4);
            continue;
        }
        std::printf(
            "| %s | %s | %s | %s | %s |\n", label(name).c_str(),
            cell(each(small, name, [](const record &r) { return 1e6 / r.wall; }), 0).c_str(),
            cell(each(small, name, [](const record &r) { return r.wall / 1e3; }), 3).c_str(),
            cell(time_ratio(small, name, floor_of(name)), 3).c_str(),
            cell(each(small, name, [](const record &r) { return r.cpu / 1e3; }), 3).c_str());
    }
}

// The counts of queues the spooler's drains ran at, the goals' first.
std::vector<std::string> spool_counts() {
    std::vector<std::string> counts;
    std::istringstream words(setting("spool_counts", setting("spool_queues")));
    for (std::string count; words >> count;)
        counts.push_back(count);
    return counts;
}

void print_spool_table(const records &drains, const std::string &queues) {
    std::printf("\n### %s queues of each backend\n\n", queues.c_str());
    if (drains.empty()) {
        std::printf("Not measured.\n");
        return;
    }
    std::printf("| queues | jobs a drain | jobs/s | × socket queues | × floor backend's queues | "
                "backend CPU ms/job | × socket backend's | scheduler CPU ms/job | "
                "backends at once | their RSS MiB | their own MiB |\n"
                "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const char *name : {"spool_nobanner", "spool_banner", "base_spool_nobanner",
                             "base_spool_banner", "spool_floor", "spool_socket"}) {
        if (!arranged(name))
            continue;
        if (missing.count(name)) {
            missing_row(name, 10);
            continue;
        }
        std::printf(
            "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", label(name).c_str(),
            cell(each(drains, name, [](const record &r) { return r.fourth; }), 0).c_str(),
            cell(each(drains, name, [](const record &r) { return r.fourth / r.wall * 1e6; }), 1)
                .c_str(),
            cell(rate_ratio(drains, name, "spool_socket"), 3).c_str(),
            cell(rate_ratio(drains, name, "spool_floor"), 3).c_str(),
            cell(each(drains, name, [](const record &r) { return r.cpu / r.fourth / 1e3; }), 3)
                .c_str(),
            cell(cpu_ratio(drains, name, "spool_socket"), 3).c_str(),
            cell(each(drains, name, [](const record &r) { return r.third / r.fourth / 1e3; }), 3)
                .c_str(),
            cell(each(drains, name, [](const record &r) { return r.backends; }), 0).c_str(),
            cell(each(drains, name, [](const record &r) { return r.rss_kib / 1024; }), 1).c_str(),
            cell(each(drains, name, [](const record &r) { return r.own_kib / 1024; }), 1).c_str());
    }
}

void print_spool() {
    std::printf("\n## Through the spooler: jobs of %s KiB drained by one private cupsd\n\n",
                setting("job_kib").c_str());
    std::printf(
        "The queues of one backend are paused, the jobs submitted to them in turn, and the "
        "time\ntaken from the first queue's resume until the sink has taken the last job "
        "and the\nscheduler holds none; the jobs are then purged, untimed. Each round drains "
        "every\nbackend's queues once, the order rotating. The rate is paired with the "
        "socket\nqueues' and with the floor backend's (`bench_floor` run as a backend: "
        "connect, copy,\nwait for the close, no line on standard error), the most a "
        "backend can reach\nthrough this scheduler, in the same round. "
        "Backend CPU\nis what the scheduler's reaped children (the backends and theirs) "
        "used over the drain,\nper job; scheduler CPU the scheduler's own. The backends' "
        "memory is their peak over\nthe drain, sampled every 5 ms: the most that ran at "
        "once, their resident memory\ntogether, and the part of it that was their own "
        "(resident less what they share\nwith other processes, such as the libraries' "
        "pages). %s\n",
        setting("spool_limits").c_str());
    if (spool.empty() && !missing.count("spool_socket")) {
        std::printf("\nNot measured.\n");
        return;
    }
    const auto counts = spool_counts();
    for (std::size_t i = 0; i < counts.size(); ++i)
        print_spool_table(i == 0 ? spool : spool_wide[counts[i]], counts[i]);
}

// The figures paired with the base tree's: this tree's and the base's sender.
struct base_pair {
    std::string_view text;
    records *from;
    std::string_view ours, theirs;
};

void print_base() {
    const std::string base = setting("base");
    std::printf("\n## Against the base tree\n\n");
    if (base.empty()) {
        std::printf("Not measured: no --base.\n");
        return;
    }
    std::printf("The base tree %s, built as this one, run in the same rounds. The\nrate is this "
                "tree's over the base's in each round; CPU this tree's over the base's.\n\n",
                base.c_str());
    std::printf("| figure | rate × base | CPU × base |\n|---|---:|---:|\n");
    const base_pair pairs[] = {
        {"large job, `vorfilter HOST PORT yes`", &large, "vorfilter", "base_vorfilter"},
        {"small job, `vorfilter HOST PORT yes`", &small, "vorfilter", "base_vorfilter"},
        {"small job, `vorfilter` with banner", &small, "banner", "base_banner"},
        {"backend run directly, `banner=no`", &small, "backend_nobanner", "base_backend_nobanner"},
        {"backend run directly, with banner", &small, "backend", "base_backend"},
        {"through the spooler, `banner=no` queues", &spool, "spool_nobanner",
         "base_spool_nobanner"},
        {"through the spooler, banner queues", &spool, "spool_banner", "base_spool_banner"},
    };
    for (const auto &p : pairs) {
        const std::string ours(p.ours), theirs(p.theirs);
        if (!arranged(theirs))
            continue;
        std::printf("| %.*s | %s | %s |\n", int(p.text.size()), p.text.data(),
                    cell(rate_ratio(*p.from, ours, theirs), 3).c_str(),
                    cell(cpu_ratio(*p.from, ours, theirs), 3).c_str());
    }
}

void print_recognition() {
    std::printf("\n## Recognition of a 1024-byte first block\n\n");
    if (recognize_us.empty()) {
        std::printf("bench_recognize is not built (it needs Google Benchmark, libmagic and the "
                    "recognition library).\n");
        return;
    }
    std::printf("CPU time per call over bench_recognize's repetitions; the ratio is "
                "magic_buffer's\ntime over ours, repetition by repetition.\n\n");
    std::printf("| block | make_uppercase + recognize µs | magic_buffer µs | ratio |\n"
                "|---|---:|---:|---:|\n");
    for (const char *block : {"postscript", "pcl", "text"})
        std::printf("| %s | %s | %s | %s |\n", block,
                    cell(summarize(recognize_us[block]), 3).c_str(),
                    cell(summarize(magic_us[block]), 2).c_str(),
                    cell(recognition_speedup(block), 1).c_str());
}

// The largest max RSS of the memory job, over its rounds.
std::optional<double> largest_rss(const std::string &mib) {
    auto found = memory.find("mem_" + mib);
    if (found == memory.end() || found->second.empty())
        return std::nullopt;
    double most = 0;
    for (const auto &[round, r] : found->second)
        most = std::max(most, r.third);
    return most;
}

void print_memory() {
    std::printf("\n## Memory of vorfilter\n\n");
    std::printf("A job's peak includes what its image had before the exec, at most the driver's "
                "own\npeak (%ld KiB).\n\n",
                driver_rss);
    std::printf("| job | max RSS KiB | largest of the rounds |\n|---|---:|---:|\n");
    for (const std::string &mib : memory_sizes()) {
        const auto most = largest_rss(mib);
        std::printf(
            "| %s MiB | %s | %s |\n", mib.c_str(),
            cell(each(memory, "mem_" + mib, [](const record &r) { return r.third; }), 0).c_str(),
            most ? fixed(*most, 0).c_str() : "-");
    }
}

// One goal: its text, its figure, the target and which way it points.
struct goal {
    std::string text;
    std::optional<summary> figure;
    double target;
    bool at_least;
    int decimals;
};

std::vector<goal> goals() {
    const std::string size = setting("size_mib");
    const std::string queues = setting("spool_queues");
    std::vector<goal> list = {
        {"vorfilter / floor, small job with banner, one core (time)",
         time_ratio(small, "banner", "floor_banner"), 1.06, false, 3},
        {"vorfilter / floor, small job without banner, one core (time)",
         time_ratio(small, "vorfilter", "floor"), 1.06, false, 3},
        {"backend run directly with banner, rate × socket backend (cupsd's environment)",
         rate_ratio(small, "backend", "cups"), 2.5, true, 3},
        {"backend run directly with `banner=no`, rate × socket backend (cupsd's environment)",
         rate_ratio(small, "backend_nobanner", "cups"), 3.0, true, 3},
        // The backend's CPU with its children (the banner command), as wait4 counts it.
        {"backend run directly with banner, CPU per job / socket backend's",
         cpu_ratio(small, "backend", "cups"), 0.6, false, 3},
        {"backend run directly with `banner=no`, CPU per job / socket backend's",
         cpu_ratio(small, "backend_nobanner", "cups"), 0.4, false, 3},
        {"backend run directly with `banner=no`, max RSS, KiB",
         each(small, "backend_nobanner", [](const record &r) { return r.third; }), 2560, false, 0},
        {"backend run directly with banner, rate × the base tree's backend",
         rate_ratio(small, "backend", "base_backend"), 1.15, true, 3},
        {"backend run directly with `banner=no`, rate × the base tree's backend",
         rate_ratio(small, "backend_nobanner", "base_backend_nobanner"), 1.15, true, 3},
        {"through cupsd, " + queues + " queues each, banner queues × socket queues (rate)",
         rate_ratio(spool, "spool_banner", "spool_socket"), 2.0, true, 3},
        {"through cupsd, " + queues + " queues each, `banner=no` queues × socket queues (rate)",
         rate_ratio(spool, "spool_nobanner", "spool_socket"), 2.5, true, 3},
        {"through cupsd, backend CPU per job with banner / socket backend's",
         cpu_ratio(spool, "spool_banner", "spool_socket"), 1.0, false, 3},
        {"through cupsd, backend CPU per job with `banner=no` / socket backend's",
         cpu_ratio(spool, "spool_nobanner", "spool_socket"), 1.0, false, 3},
        {size + " MiB, vorfilter × limit of 1 KiB sends (rate)",
         rate_ratio(large, "vorfilter", "limit"), 0.98, true, 3},
        {size + " MiB, vorfilter × reference getc loop (rate)",
         rate_ratio(large, "vorfilter", "reference"), 2.0, true, 3},
        {size + " MiB, vorfilter × socat -b1024 (rate)", rate_ratio(large, "vorfilter", "socat"),
         2.0, true, 3},
    };
    // Recognition runs once per job: a first block in well under the cost
    // of starting the filter, and far below what libmagic takes for it.
    for (const char *block : {"postscript", "pcl", "text"}) {
        const std::string b = block;
        list.push_back(
            {"recognition of the " + b + " block, µs", summarize(recognize_us[b]), 10, false, 3});
        list.push_back({"recognition of the " + b + " block, ratio to magic_buffer",
                        recognition_speedup(b), 50, true, 1});
    }
    // Flat: a figure that grew with the job would be MiB larger at the
    // largest job; what a longer run touches once more is a few pages.
    const auto sizes = memory_sizes();
    if (!sizes.empty()) {
        const std::string first = "mem_" + sizes.front(), last = "mem_" + sizes.back();
        list.push_back({"vorfilter's max RSS, " + sizes.back() + " MiB job, KiB",
                        each(memory, last, [](const record &r) { return r.third; }), 2048, false,
                        0});
        list.push_back({"growth of vorfilter's max RSS from " + sizes.front() + " MiB to " +
                            sizes.back() + " MiB, KiB",
                        paired(memory, last, first,
                               [](const record &x, const record &y) { return x.third - y.third; }),
                        128, false, 0});
    }
    return list;
}

void print_goals() {
    std::printf("\n## Goals\n\n");
    std::printf("The verdict is the median's; the quartiles stand beside it.\n\n");
    std::printf("| goal | measured | target | verdict |\n|---|---:|---:|---|\n");
    for (const goal &g : goals()) {
        const char *verdict = "not measured";
        if (g.figure)
            verdict = (g.at_least ? g.figure->median >= g.target : g.figure->median <= g.target)
                          ? "met"
                          : "missed";
        std::printf("| %s | %s | %s %g | %s |\n", g.text.c_str(),
                    cell(g.figure, g.decimals).c_str(), g.at_least ? "≥" : "≤", g.target, verdict);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_report DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    if (!std::ifstream(dir + "/manifest")) {
        std::fprintf(stderr, "bench_report: no %s/manifest\n", dir.c_str());
        return 1;
    }
    read_manifest(dir + "/manifest");
    read_records(dir + "/large.rec", large);
    read_records(dir + "/small.rec", small);
    read_records(dir + "/memory.rec", memory);
    read_records(dir + "/spool.rec", spool);
    for (const std::string &count : spool_counts())
        read_records(dir + "/spool-" + count + ".rec", spool_wide[count]);
    read_recognition(dir + "/recognize.csv");

    std::printf("# vorfilter benchmarks (%s, %s cores, %s)\n\n", setting("host").c_str(),
                setting("cores").c_str(), setting("mode").c_str());
    std::printf(
        "vorfilter, the vorprint backend and the bench's own programs are release builds "
        "(CMAKE_BUILD_TYPE\nRelease), their last-request directory in the run's work area. "
        "Each job is one process,\nstarted with posix_spawn and waited for with wait4 by "
        "bench_driver; every round runs each\nsender once, the order rotating. A figure is "
        "the median over the rounds with its\nquartiles, \"median [first, third]\"; a ratio "
        "is taken within each round and then\nsummarised so. The backends run under the "
        "environment and command line that the\nprivate cupsd gives its backends.\n");
    print_large();
    print_small();
    print_base();
    print_spool();
    print_recognition();
    print_memory();
    print_goals();
    return 0;
}
