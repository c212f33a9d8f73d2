// Runs bench/run in its quick mode, with release builds of its own: every
// run must move its job exactly (the command checks counts and checksums and
// fails otherwise) and every table must be printed with its figures and
// their quartiles. No timing is judged here.
#include "drive.h"
#include "harness.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <numeric>
#include <sched.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string bench_command = std::string(harness::source_dir) + "/bench/run";
const std::string paths_file = std::string(harness::binary_dir) + "/bench/bench-paths.sh";

// The command's work files go to tmp, which the test removes even when the
// command was killed before it could clean up. build_args say which builds
// it uses: its own (--build-dir DIR, --base ...) or one already there
// (--no-build).
harness::command quick_run(const std::vector<std::string> &build_args, int first_host,
                           const harness::temp_dir &tmp) {
    harness::command cmd;
    // The private cupsd of the spooler table runs its backends as lp, which
    // must reach the work files.
    chmod(tmp.path().c_str(), 0755);
    cmd.env_extra = {"TMPDIR=" + tmp.path()};
    // The port is this test process's own, so that the same test run from
    // another build directory at the same time does not meet this one.
    std::string port = std::to_string(20000 + getpid() % 40000);
    cmd.argv = {"bash", bench_command, "--quick", "--no-install"};
    cmd.argv.insert(cmd.argv.end(), build_args.begin(), build_args.end());
    for (const std::string &arg : {"--first-host"s, std::to_string(first_host), "--port"s, port})
        cmd.argv.push_back(arg);
    cmd.timeout = 600;
    return cmd;
}

bool on_path(const std::string &program) {
    harness::command cmd;
    cmd.argv = {"sh", "-c", "command -v " + program};
    return harness::run(cmd).exit_code == 0;
}

// The text of the section that begins with the heading "## " + heading.
std::string section(const std::string &out, const std::string &heading) {
    auto start = out.find("\n## " + heading);
    if (start == std::string::npos)
        return "";
    auto end = out.find("\n## ", start + 1);
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The cells after the first of the table row whose first cell is label.
std::vector<std::string> row_cells(const std::string &table, const std::string &label) {
    auto start = table.find("\n| " + label + " |");
    if (start == std::string::npos)
        return {};
    auto end = table.find('\n', start + 1);
    std::size_t first = start + 5 + label.size(); // past "\n| label |"
    std::string line = table.substr(first, end == std::string::npos ? end : end - first);
    std::vector<std::string> cells;
    for (std::size_t at = 0, bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2)
        cells.push_back(line.substr(at + 1, bar - at - 1));
    return cells;
}

bool is_number(const std::string &cell) {
    std::size_t digits = 0, dots = 0, signs = 0;
    for (char c : cell) {
        digits += c >= '0' && c <= '9';
        dots += c == '.';
        signs += c == '-';
    }
    return digits > 0 && digits + dots + signs == cell.size() && dots <= 1 &&
           (signs == 0 || (signs == 1 && cell[0] == '-'));
}

// A figure as the tables give it: "MEDIAN [Q1, Q3]", the quartiles around the median.
bool is_figure(const std::string &cell) {
    const auto open = cell.find(" ["), comma = cell.find(", "), close = cell.size() - 1;
    if (open == std::string::npos || comma == std::string::npos || comma < open ||
        cell[close] != ']')
        return false;
    const std::string median = cell.substr(0, open), q1 = cell.substr(open + 2, comma - open - 2),
                      q3 = cell.substr(comma + 2, close - comma - 2);
    return is_number(median) && is_number(q1) && is_number(q3) &&
           std::stod(q1) <= std::stod(median) && std::stod(median) <= std::stod(q3);
}

TEST(bench_quick, moves_every_job_exactly_and_prints_every_table) {
    harness::temp_dir tmp;
    // The scheduler on one CPU of those this test may use, as on a small host.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    // Its own release builds of this tree, and of this tree again as the base.
    auto cmd =
        quick_run({"--build-dir", tmp / "build", "--base", harness::source_dir, "--base-build-dir",
                   tmp / "base-build", "--spool-cpus", std::to_string(cpu)},
                  101, tmp);
    auto res = harness::run(cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.err.find("FAILED"), std::string::npos) << harness::describe(cmd, res);

    struct row {
        std::string section;
        std::string label;
        std::size_t columns; // figures expected after the label
        bool installed;
    };
    bool cups = access("/usr/lib/cups/backend/socket", X_OK) == 0;
    // The backends run directly under the environment the private cupsd
    // gives its backends, so they need it too.
    bool spooler = cups && geteuid() == 0 && access("/usr/sbin/cupsd", X_OK) == 0 &&
                   access("/usr/sbin/lpadmin", X_OK) == 0 && access("/usr/bin/lp", X_OK) == 0 &&
                   BENCH_HAS_CUPS;
    const bool banner = on_path("banner");
    std::vector<row> rows = {
        // MB/s, rate over the limit's, CPU seconds, max RSS.
        {"Large jobs", "`vorfilter HOST PORT yes`", 4, true},
        {"Large jobs", "base tree: `vorfilter HOST PORT yes`", 4, true},
        {"Large jobs", "limit of 1 KiB sends (`bench_floor`)", 4, true},
        {"Large jobs", "reference `getc` loop", 4, true},
        {"Large jobs", "`socat -b1024`", 4, on_path("socat")},
        {"Large jobs", "`nc -N`", 4, on_path("nc")},
        {"Large jobs", "CUPS socket backend", 4, spooler},
        // Jobs per second, ms, time over the floor's, CPU ms.
        {"Small jobs", "floor (`bench_floor`)", 4, true},
        {"Small jobs", "floor with banner", 4, banner},
        {"Small jobs", "`vorfilter HOST PORT yes`", 4, true},
        {"Small jobs", "`vorfilter` with banner", 4, banner},
        {"Small jobs", "base tree: `vorfilter HOST PORT yes`", 4, true},
        {"Small jobs", "base tree: `vorfilter` with banner", 4, banner},
        {"Small jobs", "`socat -b1024`", 4, on_path("socat")},
        {"Small jobs", "`nc -N`", 4, on_path("nc")},
        {"Small jobs", "CUPS socket backend", 4, spooler},
        {"Small jobs", "vorprint backend run directly, with banner", 4, spooler && banner},
        {"Small jobs", "vorprint backend run directly, `banner=no`", 4, spooler},
        {"Small jobs", "base tree: vorprint backend run directly, with banner", 4,
         spooler && banner},
        {"Small jobs", "base tree: vorprint backend run directly, `banner=no`", 4, spooler},
        // Rate and CPU over the base tree's, in the same rounds.
        {"Against the base tree", "small job, `vorfilter HOST PORT yes`", 2, true},
        {"Against the base tree", "backend run directly, `banner=no`", 2, spooler},
        {"Against the base tree", "through the spooler, banner queues", 2, spooler},
        // Jobs a drain, jobs per second, rate over the socket queues' and
        // the floor backend's, backend CPU per job, over the socket
        // backend's, the scheduler's CPU per job, the most backends at once,
        // their RSS and their own part.
        {"Through the spooler", "vorprint backend, `banner=no`", 10, spooler},
        {"Through the spooler", "vorprint backend, banner", 10, spooler},
        {"Through the spooler", "base tree: vorprint backend, `banner=no`", 10, spooler},
        {"Through the spooler", "base tree: vorprint backend, banner", 10, spooler},
        {"Through the spooler", "floor backend (`bench_floor` as a backend)", 10, spooler},
        {"Through the spooler", "socket backend", 10, spooler},
        // Max RSS (median, quartiles), and the largest (one number).
        {"Memory", "1 MiB", 2, true},
        {"Memory", "2 MiB", 2, true},
        {"Memory", "4 MiB", 2, true},
    };
    if (BENCH_HAS_RECOGNIZE) {
        // Our µs, magic_buffer's µs, ratio.
        for (const char *block : {"postscript", "pcl", "text"})
            rows.push_back({"Recognition", block, 3, true});
    }
    for (const auto &r : rows) {
        SCOPED_TRACE(r.section + ": " + r.label);
        auto cells = row_cells(section(res.out, r.section), r.label);
        if (!r.installed) {
            if (r.section == "Against the base tree")
                continue;
            ASSERT_FALSE(cells.empty()) << res.out;
            EXPECT_EQ(cells[0].rfind("not measured (", 0), 0u) << res.out;
            continue;
        }
        ASSERT_EQ(cells.size(), r.columns) << res.out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const bool largest = r.section == "Memory" && i == 1;
            // A quick drain's CPU, counted in the scheduler's clock ticks, may be 0 in every
            // round for both trees: no ratio, shown as "-".
            const bool drain_cpu_ratio = (r.section == "Against the base tree" && i == 1 &&
                                          r.label.rfind("through the spooler", 0) == 0) ||
                                         (r.section == "Through the spooler" && i == 5);
            if (drain_cpu_ratio && cells[i] == "-")
                continue;
            EXPECT_TRUE(largest ? is_number(cells[i]) : is_figure(cells[i]))
                << "'" << cells[i] << "' in\n"
                << res.out;
        }
    }
    // Every goal with its figure, its target and a verdict; the figure is
    // measured wherever its senders ran.
    const std::string goals = section(res.out, "Goals");
    struct goal {
        std::string label;
        bool measured;
    };
    std::vector<goal> goal_rows = {
        {"vorfilter / floor, small job with banner, one core (time)", banner},
        {"vorfilter / floor, small job without banner, one core (time)", true},
        {"backend run directly with banner, rate × socket backend (cupsd's environment)",
         spooler && banner},
        {"backend run directly with `banner=no`, rate × socket backend (cupsd's environment)",
         spooler},
        {"backend run directly with banner, CPU per job / socket backend's", spooler && banner},
        {"backend run directly with `banner=no`, CPU per job / socket backend's", spooler},
        {"backend run directly with `banner=no`, max RSS, KiB", spooler},
        {"backend run directly with banner, rate × the base tree's backend", spooler && banner},
        {"backend run directly with `banner=no`, rate × the base tree's backend", spooler},
        {"through cupsd, 2 queues each, banner queues × socket queues (rate)", spooler},
        {"through cupsd, 2 queues each, `banner=no` queues × socket queues (rate)", spooler},
        {"through cupsd, backend CPU per job with banner / socket backend's", spooler},
        {"through cupsd, backend CPU per job with `banner=no` / socket backend's", spooler},
        {"4 MiB, vorfilter × limit of 1 KiB sends (rate)", true},
        {"4 MiB, vorfilter × reference getc loop (rate)", true},
        {"4 MiB, vorfilter × socat -b1024 (rate)", on_path("socat")},
        {"vorfilter's max RSS, 4 MiB job, KiB", true},
        {"growth of vorfilter's max RSS from 1 MiB to 4 MiB, KiB", true},
    };
    if (BENCH_HAS_RECOGNIZE) {
        for (const char *block : {"postscript", "pcl", "text"}) {
            goal_rows.push_back({"recognition of the "s + block + " block, µs", true});
            goal_rows.push_back(
                {"recognition of the "s + block + " block, ratio to magic_buffer", true});
        }
    }
    if (spooler) {
        EXPECT_NE(section(res.out, "Through the spooler")
                      .find("run on the CPUs " + std::to_string(cpu) + " only."),
                  std::string::npos)
            << res.out;
    }
    for (const auto &g : goal_rows) {
        SCOPED_TRACE(g.label);
        auto cells = row_cells(goals, g.label);
        ASSERT_EQ(cells.size(), 3u) << res.out;
        if (g.measured) {
            EXPECT_TRUE(is_figure(cells[0])) << res.out;
            EXPECT_TRUE(cells[2] == "met" || cells[2] == "missed") << res.out;
        } else {
            EXPECT_EQ(cells[2], "not measured") << res.out;
        }
    }
}

// The order of the contenders in a round: each round runs each once, each
// runs once at each position over a cycle of rounds, and across cycles each
// follows as many others as there are steps prime to their number, never
// always the same one.
// The floor is linked as vorfilter is, with no C++ runtime library: loading
// one would cost it what vorfilter does not pay, and make every ratio to it
// look better than it is. Sanitized builds bring their runtimes.
TEST(bench_floor, needs_no_cxx_runtime_library_as_vorfilter_does) {
    if (VORPRINT_SANITIZED)
        GTEST_SKIP() << "a sanitized build links its runtimes";
    harness::command cmd;
    cmd.argv = {"readelf", "-d", BENCH_FLOOR};
    const harness::result res = harness::run(cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    ASSERT_NE(res.out.find("(NEEDED)"), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("libstdc++"), std::string::npos) << res.out;
}

TEST(bench_order, runs_each_once_a_round_and_varies_who_goes_before) {
    for (int count : {1, 2, 5, 9, 13}) {
        SCOPED_TRACE(count);
        int steps = 0;
        for (int step = 1; step < count; ++step)
            steps += std::gcd(step, count) == 1;
        std::vector<std::set<int>> before(static_cast<std::size_t>(count));
        for (int round = 0; round < count * std::max(steps, 1) * 2; ++round) {
            std::set<int> ran;
            for (int position = 0; position < count; ++position) {
                const int i = drive::order(round, position, count);
                ASSERT_TRUE(i >= 0 && i < count);
                ran.insert(i);
                if (position > 0)
                    before[std::size_t(i)].insert(drive::order(round, position - 1, count));
                // Over the rounds of one cycle, position by position, each runs once.
                std::set<int> at_position;
                for (int r = round - round % count; r < round - round % count + count; ++r)
                    at_position.insert(drive::order(r, position, count));
                EXPECT_EQ(int(at_position.size()), count);
            }
            EXPECT_EQ(int(ran.size()), count);
        }
        for (const auto &b : before)
            EXPECT_EQ(int(b.size()), count == 1 ? 0 : steps);
    }
}

// bench_report on records made up for it: the figures are the median and
// quartiles of each round's own ratio, paired by round number whatever the
// order of the lines, a round that only one side ran is left out, a rate
// ratio is the other side's time over this one's, each goal's verdict
// follows its median, and the spooler has a table for each count of queues,
// the backends' peak memory in it.
TEST(bench_report, pairs_rounds_and_summarises_them_with_quartiles) {
    harness::temp_dir dir;
    harness::write_file(dir / "manifest",
                        "set size_mib 4\nset spool_queues 2\nset spool_counts 2 5\n"
                        "label spool_socket socket backend\n"
                        "label spool_floor floor backend\n"
                        "set memory_sizes 1 4\n"
                        "label floor_banner floor with banner\n"
                        "label banner `vorfilter` with banner\n"
                        "label cups CUPS socket backend\n"
                        "label backend vorprint backend run directly, with banner\n"
                        "missing nc nc\n");
    // NAME ROUND WALL_US CPU_US MAX_RSS_KIB BYTES. The banner's ratios to the
    // floor: 1.2, 1.0, 1.1, 1.04 (round 4 has no floor); the backend's rate
    // over the socket backend's: 2.5 in every round, its CPU over theirs 0.3.
    harness::write_file(dir / "small.rec", "# pin 3 2\n"
                                           "banner 2 1200 0 0 0\nfloor_banner 0 1000 0 0 0\n"
                                           "banner 0 1100 0 0 0\nfloor_banner 1 2000 0 0 0\n"
                                           "banner 1 2080 0 0 0\nfloor_banner 2 1000 0 0 0\n"
                                           "banner 3 1000 0 0 0\nfloor_banner 3 1000 0 0 0\n"
                                           "banner 4 9000 0 0 0\n"
                                           "cups 0 10000 4000 0 0\nbackend 0 4000 1200 0 0\n"
                                           "cups 1 5000 2000 0 0\nbackend 1 2000 600 0 0\n");
    // The growth of the largest job's peak over the smallest's, round by round: 0, 8, 256.
    harness::write_file(dir / "memory.rec", "mem_1 0 1 0 1000 0\nmem_4 0 1 0 1000 0\n"
                                            "mem_1 1 1 0 1100 0\nmem_4 1 1 0 1108 0\n"
                                            "mem_1 2 1 0 900 0\nmem_4 2 1 0 1156 0\n");
    // NAME ROUND WALL_US BACKEND_CPU_US SCHEDULER_CPU_US JOBS PEAK_BACKENDS
    // PEAK_RSS_KIB PEAK_OWN_KIB: at 2 queues one round, the floor backend's
    // twice the socket backend's rate; at 5 three, 1000 jobs
    // each in 1, 2 and 4 s, 5 ms of the backends' CPU and 1 of the scheduler's a job, with 4, 6 and
    // 8 backends at once holding 10, 20 and 30 MiB, 1, 2 and 3 MiB of it their own.
    harness::write_file(dir / "spool.rec", "spool_socket 0 1000000 2000000 300000 100 3 3072 512\n"
                                           "spool_floor 0 500000 500000 200000 100 2 2048 512\n");
    harness::write_file(dir / "spool-5.rec",
                        "spool_socket 2 4000000 5000000 1000000 1000 8 30720 3072\n"
                        "spool_socket 0 1000000 5000000 1000000 1000 4 10240 1024\n"
                        "spool_socket 1 2000000 5000000 1000000 1000 6 20480 2048\n");
    harness::command cmd;
    cmd.argv = {BENCH_REPORT, dir.path()};
    auto res = harness::run(cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);

    const std::string small = section(res.out, "Small jobs");
    EXPECT_NE(small.find("run on CPU 3, the sink on CPU 2"), std::string::npos) << res.out;
    auto banner = row_cells(small, "`vorfilter` with banner");
    ASSERT_EQ(banner.size(), 4u) << res.out;
    EXPECT_EQ(banner[2], "1.070 [1.030, 1.125]") << res.out;
    auto nc = row_cells(small, "nc");
    ASSERT_FALSE(nc.empty()) << res.out;
    EXPECT_EQ(nc[0], "not measured (nc)") << res.out;

    const std::string spool = section(res.out, "Through the spooler");
    const std::size_t wide = spool.find("\n### 5 queues");
    ASSERT_NE(wide, std::string::npos) << res.out;
    EXPECT_EQ(row_cells(spool.substr(0, wide), "socket backend"),
              (std::vector<std::string>{
                  "100 [100, 100]", "100.0 [100.0, 100.0]", "1.000 [1.000, 1.000]",
                  "0.500 [0.500, 0.500]", "20.000 [20.000, 20.000]", "1.000 [1.000, 1.000]",
                  "3.000 [3.000, 3.000]", "3 [3, 3]", "3.0 [3.0, 3.0]", "0.5 [0.5, 0.5]"}))
        << res.out;
    EXPECT_EQ(row_cells(spool.substr(0, wide), "floor backend"),
              (std::vector<std::string>{
                  "100 [100, 100]", "200.0 [200.0, 200.0]", "2.000 [2.000, 2.000]",
                  "1.000 [1.000, 1.000]", "5.000 [5.000, 5.000]", "0.250 [0.250, 0.250]",
                  "2.000 [2.000, 2.000]", "2 [2, 2]", "2.0 [2.0, 2.0]", "0.5 [0.5, 0.5]"}))
        << res.out;
    EXPECT_EQ(row_cells(spool.substr(wide), "socket backend"),
              (std::vector<std::string>{"1000 [1000, 1000]", "500.0 [375.0, 750.0]",
                                        "1.000 [1.000, 1.000]", "-", "5.000 [5.000, 5.000]",
                                        "1.000 [1.000, 1.000]", "1.000 [1.000, 1.000]", "6 [5, 7]",
                                        "20.0 [15.0, 25.0]", "2.0 [1.5, 2.5]"}))
        << res.out;

    const std::string goals = section(res.out, "Goals");
    struct expected {
        std::string goal;
        std::vector<std::string> cells;
    };
    for (const auto &e : std::vector<expected>{
             {"vorfilter / floor, small job with banner, one core (time)",
              {"1.070 [1.030, 1.125]", "≤ 1.06", "missed"}},
             {"backend run directly with banner, rate × socket backend (cupsd's environment)",
              {"2.500 [2.500, 2.500]", "≥ 2.5", "met"}},
             {"backend run directly with banner, CPU per job / socket backend's",
              {"0.300 [0.300, 0.300]", "≤ 0.6", "met"}},
             {"vorfilter / floor, small job without banner, one core (time)",
              {"-", "≤ 1.06", "not measured"}},
             {"growth of vorfilter's max RSS from 1 MiB to 4 MiB, KiB",
              {"8 [4, 132]", "≤ 128", "met"}},
         }) {
        SCOPED_TRACE(e.goal);
        EXPECT_EQ(row_cells(goals, e.goal), e.cells) << res.out;
    }
}

// A build whose vorfilter and backend are replaced by scripts, one of them
// faulty: the command must notice what that one does wrong, and say so. In
// vorfilter's script, $1 and $2 are the host and the port, and $3 says
// whether the banner page is left out ("yes", "no").
const std::string forward = "exec \"$bench_refloop\" \"$1\" \"$2\"";
const std::string forward_with_banner =
    "{ printf 'banner page for %s\\r\\n' \"$5\"; cat; } | exec \"$bench_refloop\" \"$1\" \"$2\"";

struct fault {
    std::string name;
    std::string plain;                // vorfilter without banner
    std::string with_banner;          // vorfilter with a banner page
    std::vector<std::string> message; // what the command must report, in this order
    int first_host;
    std::string backend = ""; // when not empty, the CUPS backend's filter (else cat)
};

void PrintTo(const fault &f, std::ostream *os) {
    *os << f.name;
}

class bench_fault : public ::testing::TestWithParam<fault> {};

// A backend that sends a banner line unless the URI says banner=no, then the
// job through filter, to the URI's host and port. CUPS runs it as BACKEND
// JOB USER TITLE COPIES OPTIONS [FILE], with the device URI in the
// environment.
std::string fake_backend(const std::string &filter) {
    return "address=${DEVICE_URI#*://}; address=${address%%/*}\n"
           "{ case $DEVICE_URI in *banner=no*) ;; *) printf 'banner page for %s\\r\\n' \"$1\" ;; "
           "esac\n"
           "  if [ -n \"$6\" ]; then cat \"$6\"; else cat; fi; } | " +
           filter +
           " |\n"
           "    exec \"$bench_refloop\" \"${address%:*}\" \"${address##*:}\"";
}

std::string fake_program(const harness::temp_dir &dir, const std::string &name,
                         const std::string &body) {
    std::string path = dir / name;
    harness::write_file(path, "#!/bin/bash\n. '" + paths_file + "'\n" + body + "\n");
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
}

TEST_P(bench_fault, fails_the_run) {
    const fault &f = GetParam();
    if (!f.backend.empty() && geteuid() != 0)
        GTEST_SKIP() << "the backend rows need the private cupsd, which needs root";
    harness::temp_dir build;
    harness::command mk;
    mk.argv = {"mkdir", "-p", build / "bench"};
    ASSERT_EQ(harness::run(mk).exit_code, 0);
    // The fakes keep no last-request files; the directory is named as
    // bench/run names the one of its builds.
    std::string paths =
        ". '" + paths_file + "'\nvorfilter='" +
        fake_program(build, "vorfilter",
                     "if [ \"$3\" = yes ]; then " + f.plain + "; else " + f.with_banner + "; fi") +
        "'\nprinters_dir='" + (build / "vorbench.fake/printers") + "'\n";
    // The scheduler runs the backend as lp, who may not reach the build
    // tree: the fake backend takes a copy of the reference sender from this
    // directory instead of the build's paths.
    chmod(build.path().c_str(), 0755);
    const std::string refloop = build / "bench_refloop";
    harness::write_file(refloop, harness::read_file(BENCH_REFLOOP));
    EXPECT_EQ(chmod(refloop.c_str(), 0755), 0);
    const std::string backend = build / "backend";
    harness::write_file(backend, "#!/bin/bash\nbench_refloop='" + refloop + "'\n" +
                                     fake_backend(f.backend.empty() ? "cat" : f.backend) + "\n");
    EXPECT_EQ(chmod(backend.c_str(), 0755), 0);
    paths += "vorprint_backend='" + backend + "'\n";
    harness::write_file(build / "bench/bench-paths.sh", paths);

    harness::temp_dir tmp;
    auto cmd = quick_run({"--no-build", "--build-dir", build.path()}, f.first_host, tmp);
    auto res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 1) << harness::describe(cmd, res);
    auto start = res.err.find("bench: FAILED: ");
    ASSERT_NE(start, std::string::npos) << harness::describe(cmd, res);
    std::string line = res.err.substr(start, res.err.find('\n', start) - start);
    std::size_t at = 0;
    for (const auto &piece : f.message) {
        at = line.find(piece, at);
        ASSERT_NE(at, std::string::npos) << "'" << piece << "' in\n" << harness::describe(cmd, res);
        at += piece.size();
    }
}

INSTANTIATE_TEST_SUITE_P(
    senders, bench_fault,
    ::testing::Values(
        // One byte short: the count is wrong.
        fault{"drops_the_last_byte",
              "head -c -1 | " + forward,
              forward_with_banner,
              {"`vorfilter HOST PORT yes` moved '4194303 ", "', not '4194304 "},
              121},
        // Every NUL becomes 0x01: the count is right, the checksum is not.
        fault{"changes_bytes",
              "LC_ALL=C tr '\\000' '\\001' | " + forward,
              forward_with_banner,
              {"`vorfilter HOST PORT yes` moved '4194304 ", "', not '4194304 "},
              131},
        // A banner run that sends no banner page.
        fault{"sends_no_banner",
              forward,
              forward,
              {"`vorfilter` with banner carried no banner (10240 bytes)"},
              141},
        // Banner pages whose size changes with the parity of the request number.
        fault{"banner_size_changes",
              forward,
              "{ printf '%*s' $((${5: -1} % 2 + 1)) ''; cat; } | " + forward,
              {"`vorfilter` with banner moved '10241' bytes, not 10242"},
              151},
        // A sender that fails.
        fault{"exits_with_an_error",
              "cat >/dev/null; exit 3",
              forward_with_banner,
              {"`vorfilter HOST PORT yes` exited with status 3"},
              161},
        // A sender that never connects: the sink's time limit ends the run.
        fault{"never_connects",
              "cat >/dev/null",
              forward_with_banner,
              {"the sink timed out: a sender did not connect or did not close"},
              171},
        // A backend that drops a job's last byte when it is run directly
        // (as root) under the environment the scheduler gives its backends:
        // the run gives it that environment, and checks what it moved.
        fault{"backend_run_directly_drops_the_last_byte",
              forward,
              forward_with_banner,
              {"vorprint backend run directly, `banner=no` moved '10239 ", "', not '10240 "},
              191,
              "if [ \"$(id -u)\" = 0 ] && [ \"$LANG\" = en.UTF-8 ] && [ -n \"$CUPS_SERVERROOT\" ] "
              "&& [ -n \"$PPD\" ] && [ \"$PRINTER_INFO\" = \"$PRINTER\" ]; then head -c -1; "
              "else cat; fi"},
        // A backend that drops a job's last byte only on its way through the
        // spooler (the scheduler runs it as lp).
        fault{"backend_drops_the_last_byte_in_the_spooler",
              forward,
              forward_with_banner,
              {"vorprint backend, `banner=no` moved '10239 ", "', not '10240 "},
              181,
              "if [ \"$(id -un)\" = lp ]; then head -c -1; else cat; fi"}),
    [](const auto &param_info) { return param_info.param.name; });

} // namespace
