// Runs bench/run in its quick mode against the programs of this build: every
// run must move its job exactly (the command checks counts and checksums and
// fails otherwise) and every table must be printed. No timing is judged here.
#include "harness.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string bench_command = std::string(harness::source_dir) + "/bench/run";
const std::string paths_file = std::string(harness::binary_dir) + "/bench/bench-paths.sh";

// The command's work files go to tmp, which the test removes even when the
// command was killed before it could clean up.
harness::command quick_run(const std::string &build_dir, int first_host,
                           const harness::temp_dir &tmp) {
    harness::command cmd;
    // The private cupsd of the spooler table runs its backends as lp, which
    // must reach the work files.
    chmod(tmp.path().c_str(), 0755);
    cmd.env_extra = {"TMPDIR=" + tmp.path()};
    // The port is this test process's own, so that the same test run from
    // another build directory at the same time does not meet this one.
    std::string port = std::to_string(20000 + getpid() % 40000);
    cmd.argv = {"bash",
                bench_command,
                "--quick",
                "--no-install",
                "--no-build",
                "--build-dir",
                build_dir,
                "--first-host",
                std::to_string(first_host),
                "--port",
                port};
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
    std::size_t digits = 0, dots = 0;
    for (char c : cell) {
        digits += c >= '0' && c <= '9';
        dots += c == '.';
    }
    return digits > 0 && digits + dots == cell.size() && dots <= 1;
}

TEST(bench_quick, moves_every_job_exactly_and_prints_every_table) {
    harness::temp_dir tmp;
    auto cmd = quick_run(harness::binary_dir, 101, tmp);
    auto res = harness::run(cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.err.find("FAILED"), std::string::npos) << harness::describe(cmd, res);

    struct row {
        std::string section;
        std::string label;
        std::size_t columns; // numbers expected after the label
        bool installed;
    };
    bool cups = access("/usr/lib/cups/backend/socket", X_OK) == 0;
    bool spooler = cups && geteuid() == 0 && access("/usr/sbin/cupsd", X_OK) == 0 &&
                   access("/usr/sbin/lpadmin", X_OK) == 0 && access("/usr/bin/lp", X_OK) == 0;
    const bool banner = on_path("banner");
    const bool backend = spooler || (cups && access(BENCH_BACKEND, X_OK) == 0);
    std::vector<row> rows = {
        // MB/s, ratio to the limit (median, min, max), CPU seconds, max RSS.
        {"Large jobs", "`vorfilter HOST PORT yes`", 6, true},
        {"Large jobs", "limit of 1 KiB sends (`bench_floor`)", 6, true},
        {"Large jobs", "reference `getc` loop", 6, true},
        {"Large jobs", "`socat -b1024`", 6, on_path("socat")},
        {"Large jobs", "`nc -N`", 6, on_path("nc")},
        {"Large jobs", "CUPS socket backend", 6, cups},
        // Jobs per second, ms, time over the floor's (median, min, max).
        {"Small jobs", "floor (`bench_floor`)", 5, true},
        {"Small jobs", "floor with banner", 5, banner},
        {"Small jobs", "`vorfilter HOST PORT yes`", 5, true},
        {"Small jobs", "`vorfilter` with banner", 5, banner},
        {"Small jobs", "`socat -b1024`", 5, on_path("socat")},
        {"Small jobs", "`nc -N`", 5, on_path("nc")},
        {"Small jobs", "CUPS socket backend", 5, cups},
        {"Small jobs", "vorprint backend run directly, with banner", 5, backend && banner},
        {"Small jobs", "vorprint backend run directly, `banner=no`", 5, backend},
        // Jobs per second, rate over the socket queue's (median, min, max), through a
        // private cupsd.
        {"Through the spooler", "vorprint backend, `banner=no`", 4, spooler},
        {"Through the spooler", "vorprint backend, banner", 4, spooler},
        {"Through the spooler", "socket backend", 4, spooler},
        // Maximum RSS.
        {"Memory", "1 MiB", 1, true},
        {"Memory", "2 MiB", 1, true},
        {"Memory", "4 MiB", 1, true},
    };
    if (BENCH_HAS_RECOGNIZE) {
        // Our ns, magic_buffer's ns, ratio.
        for (const char *block : {"postscript", "pcl", "text"})
            rows.push_back({"Recognition", block, 3, true});
    }
    for (const auto &r : rows) {
        SCOPED_TRACE(r.section + ": " + r.label);
        auto cells = row_cells(section(res.out, r.section), r.label);
        if (!r.installed) {
            ASSERT_FALSE(cells.empty()) << res.out;
            EXPECT_TRUE(cells[0] == "not installed" || cells[0] == "not measured") << res.out;
            continue;
        }
        ASSERT_EQ(cells.size(), r.columns) << res.out;
        for (const auto &cell : cells)
            EXPECT_TRUE(is_number(cell)) << "'" << cell << "' in\n" << res.out;
    }
    // Every goal with its figure, its target and a verdict; the figure is a number wherever
    // its senders ran.
    const std::string goals = section(res.out, "Goals");
    struct goal {
        std::string label;
        bool measured;
    };
    std::vector<goal> goal_rows = {
        {"vorfilter / floor, small job with banner (time, paired median)", banner},
        {"vorfilter / floor, small job without banner (time, paired median)", true},
        {"backend run directly, job with banner, rate × socket backend", backend && banner},
        {"through the spooler (drain), vorprint queue without banner × socket queue", spooler},
        {"through the spooler (drain), vorprint queue with banner × socket queue", spooler},
        {"4 MiB, vorfilter × limit of 1 KiB sends (rate, paired median)", true},
        {"4 MiB, vorfilter × reference getc loop (rate, paired median)", true},
        {"4 MiB, vorfilter × socat -b1024 (rate, paired median)", on_path("socat")},
    };
    if (BENCH_HAS_RECOGNIZE) {
        for (const char *block : {"postscript", "pcl", "text"}) {
            goal_rows.push_back({"recognition of the "s + block + " block, µs", true});
            goal_rows.push_back(
                {"recognition of the "s + block + " block, ratio to magic_buffer", true});
        }
    }
    for (const auto &g : goal_rows) {
        SCOPED_TRACE(g.label);
        auto cells = row_cells(goals, g.label);
        ASSERT_EQ(cells.size(), 3u) << res.out;
        if (g.measured) {
            EXPECT_TRUE(is_number(cells[0])) << res.out;
            EXPECT_TRUE(cells[2] == "met" || cells[2] == "missed") << res.out;
        } else {
            EXPECT_EQ(cells[2], "not measured") << res.out;
        }
    }
    auto memory = row_cells(goals, "memory: max RSS, and its growth from 1 MiB to 4 MiB");
    ASSERT_EQ(memory.size(), 3u) << res.out;
    EXPECT_TRUE(memory[2] == "met" || memory[2] == "missed") << res.out;
}

// A build whose two filter programs are replaced by scripts, one of them
// faulty: the command must notice what that one does wrong, and say so.
// In a script, $1 and $2 are the host and the port.
const std::string forward = "exec \"$bench_refloop\" \"$1\" \"$2\"";
const std::string forward_with_banner =
    "{ printf 'banner page for %s\\r\\n' \"$5\"; cat; } | exec \"$bench_refloop\" \"$1\" \"$2\"";

struct fault {
    std::string name;
    std::string vorfilter;            // replaces vorfilter
    std::string vorfilter_test;       // replaces vorfilter_test, the banner sender
    std::vector<std::string> message; // what the command must report, in this order
    int first_host;
    std::string backend = ""; // when not empty, replaces the CUPS backend vorprint
};

void PrintTo(const fault &f, std::ostream *os) {
    *os << f.name;
}

class bench_fault : public ::testing::TestWithParam<fault> {};

// A backend that sends a banner line unless the URI says banner=no, then the
// job through filter, to the URI's host and port.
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
    harness::temp_dir build;
    harness::command mk;
    mk.argv = {"mkdir", "-p", build / "bench"};
    ASSERT_EQ(harness::run(mk).exit_code, 0);
    std::string paths = ". '" + paths_file + "'\nvorfilter='" +
                        fake_program(build, "vorfilter", f.vorfilter) + "'\nvorfilter_test='" +
                        fake_program(build, "vorfilter_test", f.vorfilter_test) + "'\n";
    if (!f.backend.empty()) {
        if (geteuid() != 0)
            GTEST_SKIP() << "the spooler table's private cupsd needs root";
        // The scheduler runs the backend as lp, who may not reach the build
        // tree: the fake backend takes a copy of the reference sender from
        // this directory instead of the build's paths.
        chmod(build.path().c_str(), 0755);
        const std::string refloop = build / "bench_refloop";
        harness::write_file(refloop, harness::read_file(BENCH_REFLOOP));
        EXPECT_EQ(chmod(refloop.c_str(), 0755), 0);
        const std::string backend = build / "backend";
        harness::write_file(backend,
                            "#!/bin/bash\nbench_refloop='" + refloop + "'\n" + f.backend + "\n");
        EXPECT_EQ(chmod(backend.c_str(), 0755), 0);
        paths += "backend='" + backend + "'\n";
    }
    harness::write_file(build / "bench/bench-paths.sh", paths);

    harness::temp_dir tmp;
    auto cmd = quick_run(build.path(), f.first_host, tmp);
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
        // A backend that drops a job's last byte when it is run directly.
        // CUPS runs it as BACKEND JOB USER TITLE COPIES OPTIONS [FILE], with
        // the device URI in the environment.
        fault{"backend_run_directly_drops_the_last_byte",
              forward,
              forward_with_banner,
              {"vorprint backend run directly, `banner=no` moved '10239 ", "', not '10240 "},
              191,
              fake_backend("head -c -1")},
        // A backend that drops a job's last byte only on its way through the
        // spooler (cupsd gives its backends CUPS_SERVERROOT).
        fault{"backend_drops_the_last_byte_in_the_spooler",
              forward,
              forward_with_banner,
              {"vorprint backend, `banner=no` moved '10239 ", "', not '10240 "},
              181,
              fake_backend("if [ -n \"$CUPS_SERVERROOT\" ]; then head -c -1; else cat; fi")}),
    [](const auto &param_info) { return param_info.param.name; });

} // namespace
