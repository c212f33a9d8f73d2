// Runs bench/run in its quick mode against the programs of this build: every
// run must move its job exactly (the command checks counts and checksums and
// fails otherwise) and every table must be printed. No timing is judged here.
#include "harness.h"

#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string bench_command = std::string(harness::source_dir) + "/bench/run";
const std::string paths_file = std::string(harness::binary_dir) + "/bench/bench-paths.sh";

harness::command quick_run(const std::string &build_dir, int first_host)
{
    harness::command cmd;
    cmd.argv = {"bash", bench_command, "--quick", "--no-install", "--no-build",
                "--build-dir", build_dir, "--first-host", std::to_string(first_host)};
    cmd.timeout = 600;
    return cmd;
}

bool on_path(const std::string &program)
{
    harness::command cmd;
    cmd.argv = {"sh", "-c", "command -v " + program};
    return harness::run(cmd).exit_code == 0;
}

// A table row with a number in each of the given columns.
std::string numeric_row(const std::string &label, int columns)
{
    std::string pattern = "\n\\| " + label;
    for (int i = 0; i < columns; ++i)
        pattern += " \\| [0-9]+(\\.[0-9]+)?";
    return pattern + " \\|\n";
}

std::string quoted(const std::string &text)
{
    return std::regex_replace(text, std::regex(R"([.*+?^${}()|\[\]\\])"), R"(\$&)");
}

TEST(bench_quick, moves_every_job_exactly_and_prints_every_table)
{
    auto cmd = quick_run(harness::binary_dir, 101);
    auto res = harness::run(cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.err.find("FAILED"), std::string::npos) << harness::describe(cmd, res);

    struct row {
        std::string label;
        int columns;
        bool installed;
    };
    bool cups = access("/usr/lib/cups/backend/socket", X_OK) == 0;
    const row rows[] = {
        // Throughput: MB/s, ratio, CPU seconds, max RSS.
        {"`vorfilter HOST PORT yes`", 4, true},
        {"reference `getc` loop", 4, true},
        {"`socat -b1024`", 4, on_path("socat")},
        {"`nc -N`", 4, on_path("nc")},
        {"CUPS socket backend", 4, cups},
        // Small jobs: jobs per second and ratio.
        {"`vorfilter HOST PORT yes`", 2, true},
        {"`vorfilter` with banner", 2, true},
        {"CUPS socket backend", 2, cups},
        // Memory for 1, 2 and 4 MiB jobs.
        {"1 MiB", 1, true},
        {"2 MiB", 1, true},
        {"4 MiB", 1, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.label + ", " + std::to_string(r.columns) + " columns");
        std::string pattern = r.installed ? numeric_row(quoted(r.label), r.columns)
                                          : "\n\\| " + quoted(r.label) + " \\| not installed \\|";
        EXPECT_TRUE(std::regex_search(res.out, std::regex(pattern))) << res.out;
    }
    if (BENCH_HAS_RECOGNIZE) {
        for (const char *block : {"postscript", "pcl", "text"}) {
            SCOPED_TRACE(block);
            EXPECT_TRUE(std::regex_search(res.out, std::regex(numeric_row(block, 3)))) << res.out;
        }
    }
    EXPECT_NE(res.out.find("\n## Goals\n"), std::string::npos) << res.out;
}

// A build whose two filter programs are replaced by scripts, one of them
// faulty: the command must notice what that one does wrong, and say so.
// In a script, $1 and $2 are the host and the port.
const std::string forward = "exec \"$bench_refloop\" \"$1\" \"$2\"";
const std::string forward_with_banner =
    "{ printf 'banner page for %s\\r\\n' \"$5\"; cat; } | exec \"$bench_refloop\" \"$1\" \"$2\"";

struct fault {
    std::string name;
    std::string vorfilter;       // replaces vorfilter
    std::string vorfilter_test;  // replaces vorfilter_test, the banner sender
    std::string message;         // what the command must report
    int first_host;
};

void PrintTo(const fault &f, std::ostream *os) { *os << f.name; }

class bench_fault : public ::testing::TestWithParam<fault> {};

std::string fake_program(const harness::temp_dir &dir, const std::string &name, const std::string &body)
{
    std::string path = dir / name;
    harness::write_file(path, "#!/bin/bash\n. " + paths_file + "\n" + body + "\n");
    EXPECT_EQ(chmod(path.c_str(), 0755), 0);
    return path;
}

TEST_P(bench_fault, fails_the_run)
{
    const fault &f = GetParam();
    harness::temp_dir build;
    harness::command mk;
    mk.argv = {"mkdir", "-p", build / "bench"};
    ASSERT_EQ(harness::run(mk).exit_code, 0);
    harness::write_file(build / "bench/bench-paths.sh",
                        ". " + paths_file + "\nvorfilter=" + fake_program(build, "vorfilter", f.vorfilter) +
                            "\nvorfilter_test=" + fake_program(build, "vorfilter_test", f.vorfilter_test) +
                            "\n");

    auto cmd = quick_run(build.path(), f.first_host);
    auto res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 1) << harness::describe(cmd, res);
    EXPECT_TRUE(std::regex_search(res.err, std::regex("\nbench: FAILED: " + f.message + "\n")))
        << harness::describe(cmd, res);
}

INSTANTIATE_TEST_SUITE_P(
    senders, bench_fault,
    ::testing::Values(
        // One byte short: the count is wrong.
        fault{"drops_the_last_byte", "head -c -1 | " + forward, forward_with_banner,
              "`vorfilter HOST PORT yes` moved '4194303 [0-9a-f]{64}', not '4194304 [0-9a-f]{64}'", 121},
        // Every NUL becomes 0x01: the count is right, the checksum is not.
        fault{"changes_bytes", "LC_ALL=C tr '\\000' '\\001' | " + forward, forward_with_banner,
              "`vorfilter HOST PORT yes` moved '4194304 ([0-9a-f]{64})', not '4194304 (?!\\1)[0-9a-f]{64}'",
              131},
        // A banner run that sends no banner page.
        fault{"sends_no_banner", forward, forward, "the banner jobs carried no banner \\(10240 bytes\\)", 141},
        // Banner pages whose size changes with the parity of the request number.
        fault{"banner_size_changes", forward,
              "{ printf '%*s' $((${5: -1} % 2 + 1)) ''; cat; } | " + forward,
              "`vorfilter` with banner moved '1024[0-9]+' bytes, not 1024[0-9]+", 151},
        // A sender that fails.
        fault{"exits_with_an_error", "cat >/dev/null; exit 3", forward_with_banner,
              "`vorfilter HOST PORT yes` exited with status 3: ", 161},
        // A sender that never connects: the sink's time limit ends the run.
        fault{"never_connects", "cat >/dev/null", forward_with_banner,
              "the sink timed out: a sender did not connect or did not close", 171}),
    [](const auto &param_info) { return param_info.param.name; });

}  // namespace
