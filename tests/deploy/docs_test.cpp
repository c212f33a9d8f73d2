// The manual pages: they render without a warning, and what they state of
// exit statuses, messages, options and the sample settings file is what the
// programs do.
#include "config_texts.h"
#include "deploy_support.h"
#include "harness.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string docs_dir = std::string(harness::source_dir) + "/docs/";
const std::string sample_conf = std::string(harness::source_dir) + "/config/vorprint.conf";

const char *const pages[] = {"vorprint.7",          "vorset.8", "vorfilter.8",
                             "vorprint.conf.5",     "voremu.1", "vorprint-backend.7",
                             "vorprint-interface.7"};

// The page as plain text, on lines long enough that no sentence of a
// message is broken.
std::string rendered(const std::string &page) {
    harness::command cmd;
    cmd.argv = {"groff", "-man", "-Tascii", "-P-c", "-P-b", "-P-u", "-rLL=250n", docs_dir + page};
    harness::result res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    return res.out;
}

// Runs of white space made one blank, so that text and page compare
// whatever their tabs and indents.
std::string squeezed(const std::string &text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n') {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// The statuses that the page's EXIT STATUS section lists, each as ".TP" and
// ".B N".
std::set<int> documented_statuses(const std::string &page) {
    std::string source = harness::read_file(docs_dir + page);
    size_t start = source.find("\n.SH EXIT STATUS\n");
    if (start == std::string::npos)
        return {};
    size_t end = source.find("\n.SH ", start + 1);
    std::string section = source.substr(start, end - start);
    std::set<int> statuses;
    const std::string entry = "\n.TP\n.B ";
    for (size_t at = section.find(entry); at != std::string::npos;
         at = section.find(entry, at + 1)) {
        size_t first = at + entry.size();
        std::string status = section.substr(first, section.find('\n', first) - first);
        if (!status.empty() && status.find_first_not_of("0123456789") == std::string::npos)
            statuses.insert(std::stoi(status));
    }
    return statuses;
}

TEST(man_pages, render_without_warnings) {
    for (const char *page : pages) {
        SCOPED_TRACE(page);
        harness::command cmd;
        cmd.argv = {"groff", "-man", "-ww", "-z", docs_dir + page};
        harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
        EXPECT_EQ(res.err, "") << harness::describe(cmd, res);
    }
}

struct status_row {
    const char *page;
    int status;
    // Sets up and returns a run that ends with the status; empty when no
    // cheap run does (the reason is in the row's comment).
    std::function<std::optional<harness::command>(const harness::temp_dir &)> run;
};

std::optional<harness::command> program(std::vector<std::string> argv,
                                        const std::string &cwd = "") {
    harness::command cmd;
    cmd.argv = std::move(argv);
    cmd.cwd = cwd;
    cmd.timeout = 15;
    return cmd;
}

// A run of the test build of the backend, or none when it is not built.
std::optional<harness::command> backend_run(std::vector<std::string> args, const std::string &uri) {
    if (*deploy::backend_path == '\0')
        return std::nullopt;
    args.insert(args.begin(), deploy::backend_path);
    std::optional<harness::command> cmd = program(std::move(args));
    cmd->env_extra = {"DEVICE_URI=" + uri};
    return cmd;
}

TEST(man_pages, state_the_exit_statuses_that_the_programs_give) {
    const status_row rows[] = {
        // vorset: the usage text with the settings file present; without it,
        // the error even before the argument is looked at.
        {"vorset.8", 0,
         [](const harness::temp_dir &dir) {
             harness::write_file(dir / "vorprint.conf", harness::read_file(sample_conf));
             return program({harness::vorset_path}, dir.path());
         }},
        {"vorset.8", 1,
         [](const harness::temp_dir &dir) { return program({harness::vorset_path}, dir.path()); }},
        // vorfilter: an empty job delivered to the emulator below.
        {"vorfilter.8", 0,
         [](const harness::temp_dir &) {
             return program(
                 {harness::vorfilter_test_path, harness::test_address(), harness::job_port});
         }},
        // A lost job needs a print server that fails it: the job fault table
        // runs every such end and expects 1.
        {"vorfilter.8", 1, nullptr},
        {"vorfilter.8", 2,
         [](const harness::temp_dir &) { return program({harness::vorfilter_test_path}); }},
        // No cheap way to make socket() fail.
        {"vorfilter.8", 255, nullptr},
        {"voremu.1", 0,
         [](const harness::temp_dir &dir) {
             return program({harness::voremu_path, harness::test_address(1), "--no-config",
                             "--job-port", harness::job_port, "--job-dir", dir.path(), "--timeout",
                             "0.1"});
         }},
        // The job port is taken by the emulator below.
        {"voremu.1", 1,
         [](const harness::temp_dir &dir) {
             return program({harness::voremu_path, harness::test_address(), "--no-config",
                             "--job-port", harness::job_port, "--job-dir", dir.path(), "--timeout",
                             "5"});
         }},
        {"voremu.1", 2,
         [](const harness::temp_dir &) {
             return program({harness::voremu_path, harness::test_address(1), "--no-such-option"});
         }},
        // The backend (built only with libcups): its discovery line, a
        // command line too short, another scheme.
        {"vorprint-backend.7", 0, [](const harness::temp_dir &) { return backend_run({}, ""); }},
        {"vorprint-backend.7", 1,
         [](const harness::temp_dir &) {
             return backend_run({"1", "ann", "t", "1"}, "vorprint://" + harness::test_address());
         }},
        {"vorprint-backend.7", 4,
         [](const harness::temp_dir &) {
             return backend_run({"1", "ann", "t", "1", ""}, "socket://" + harness::test_address());
         }},
        // The interface program with the emulator below at its top: an
        // empty job delivered; and its usage.
        {"vorprint-interface.7", 0,
         [](const harness::temp_dir &dir) {
             std::string script = harness::read_file(deploy::interface_path);
             script.replace(script.find("host=printserver"), 16, "host=" + harness::test_address());
             harness::write_file(dir / "interface", script);
             chmod((dir / "interface").c_str(), 0755);
             harness::write_file(dir / "job", "");
             return program({dir / "interface", "lab-1", "ann", "t", "1", "", dir / "job"});
         }},
        {"vorprint-interface.7", 1,
         [](const harness::temp_dir &) { return program({deploy::interface_path}); }},
    };
    harness::print_server emu(harness::test_address(), {"--no-config"});
    ASSERT_TRUE(emu.ready());

    std::map<std::string, std::set<int>> tabled;
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.page) + " status " + std::to_string(row.status));
        tabled[row.page].insert(row.status);
        if (!row.run)
            continue;
        harness::temp_dir dir;
        std::optional<harness::command> cmd = row.run(dir);
        if (!cmd)
            continue;
        harness::result res = harness::run(*cmd);
        EXPECT_EQ(res.exit_code, row.status) << harness::describe(*cmd, res);
    }
    for (const auto &[page, statuses] : tabled) {
        SCOPED_TRACE(page);
        EXPECT_EQ(documented_statuses(page), statuses);
    }
}

TEST(man_pages, quote_the_programs_messages) {
    struct row {
        const char *page;
        harness::command cmd;
        bool from_stderr;
    };
    harness::temp_dir dir;
    harness::write_file(dir / "vorprint.conf", harness::read_file(sample_conf));
    harness::command usage;
    usage.argv = {harness::vorset_path};
    usage.cwd = dir.path();
    harness::temp_dir empty;
    harness::command no_file;
    no_file.argv = {harness::vorset_path, harness::test_address()};
    no_file.cwd = empty.path();
    harness::command filter_usage;
    filter_usage.argv = {harness::vorfilter_test_path};
    harness::command emulator_usage;
    emulator_usage.argv = {harness::voremu_path, harness::test_address(), "--no-such-option"};
    harness::command interface_usage;
    interface_usage.argv = {deploy::interface_path};
    std::vector<row> rows = {
        {"vorset.8", usage, false},
        {"vorset.8", no_file, false},
        {"vorfilter.8", filter_usage, true},
        {"voremu.1", emulator_usage, true},
        {"vorprint-interface.7", interface_usage, true},
    };
    if (*deploy::backend_path != '\0') {
        harness::command no_uri;
        no_uri.argv = {deploy::backend_path, "1", "ann", "t", "1", ""};
        no_uri.env_extra = {"DEVICE_URI="};
        rows.push_back({"vorprint-backend.7", no_uri, true});
        harness::command backend_usage;
        backend_usage.argv = {deploy::backend_path, "1"};
        rows.push_back({"vorprint-backend.7", backend_usage, true});
    }
    for (const auto &r : rows) {
        SCOPED_TRACE(r.page);
        harness::result res = harness::run(r.cmd);
        std::string said = squeezed(r.from_stderr ? res.err : res.out);
        ASSERT_FALSE(said.empty()) << harness::describe(r.cmd, res);
        // A message with a variable part is quoted with a placeholder; the
        // fixed lines must appear as they are.
        std::istringstream lines(r.from_stderr ? res.err : res.out);
        std::string page = squeezed(rendered(r.page));
        for (std::string line; std::getline(lines, line);) {
            line = squeezed(line);
            if (line.empty() || line.find("no-such-option") != std::string::npos)
                continue;
            EXPECT_NE(page.find(line), std::string::npos) << "not in the page: " << line;
        }
    }
}

TEST(man_pages, name_vorprint_for_apropos) {
    // apropos finds what man-db's lexgrog reads from the NAME section: the
    // page's name, and a description that says the page is part of vorprint
    // (the package test looks them up with apropos and man).
    if (access("/usr/bin/lexgrog", X_OK) != 0)
        GTEST_SKIP() << "lexgrog is not installed (Debian package man-db)";
    for (const char *page : pages) {
        SCOPED_TRACE(page);
        harness::command cmd;
        cmd.argv = {"lexgrog", docs_dir + page};
        harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
        const std::string name = std::string(page).substr(0, std::string(page).rfind('.'));
        const std::string start = docs_dir + page + ": \"" + name + " - ";
        ASSERT_EQ(res.out.rfind(start, 0), 0u) << res.out;
        EXPECT_NE(res.out.find("vorprint network print server", start.size()), std::string::npos)
            << res.out;
    }
}

// The overview page lists every other page.
TEST(man_pages, the_overview_lists_every_page) {
    const std::string overview = rendered("vorprint.7");
    for (const char *page : pages) {
        SCOPED_TRACE(page);
        std::string ref(page);
        size_t dot = ref.rfind('.');
        ref = ref.substr(0, dot) + "(" + ref.substr(dot + 1) + ")";
        if (ref != "vorprint(7)") {
            EXPECT_NE(overview.find(ref), std::string::npos) << overview;
        }
    }
}

TEST(man_pages, list_the_options_of_the_emulator) {
    harness::command cmd;
    cmd.argv = {harness::voremu_path, "--help"};
    harness::result res = harness::run(cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    // The help lists an option as "  --name", the page as ".B \-\-name" or
    // ".BI \-\-name".
    std::set<std::string> in_help, in_page;
    const std::string name_chars = "abcdefghijklmnopqrstuvwxyz0123456789-";
    std::istringstream help(res.out);
    for (std::string line; std::getline(help, line);)
        if (line.rfind("  --", 0) == 0 && line.size() > 4 && line[4] != ' ')
            in_help.insert(line.substr(2, line.find_first_not_of(name_chars, 2) - 2));
    std::istringstream source(harness::read_file(docs_dir + "voremu.1"));
    for (std::string line; std::getline(source, line);) {
        for (const char *macro : {".B \\-\\-", ".BI \\-\\-"}) {
            if (line.rfind(macro, 0) != 0)
                continue;
            std::string name;
            for (size_t i = std::strlen(macro); i < line.size(); ++i) {
                if (line.compare(i, 2, "\\-") == 0) {
                    name += '-';
                    ++i;
                } else if (name_chars.find(line[i]) != std::string::npos) {
                    name += line[i];
                } else {
                    break;
                }
            }
            if (!name.empty())
                in_page.insert("--" + name);
        }
    }
    EXPECT_EQ(in_page, in_help);
}

TEST(sample_settings, is_documented_line_by_line) {
    std::string page = squeezed(rendered("vorprint.conf.5"));
    std::istringstream lines(harness::read_file(sample_conf));
    int checked = 0;
    for (std::string line; std::getline(lines, line);) {
        line = squeezed(line);
        if (line.empty())
            continue;
        ++checked;
        EXPECT_NE(page.find(line), std::string::npos) << "not in vorprint.conf(5): " << line;
    }
    EXPECT_GE(checked, 27) << "fewer lines than entries";
}

TEST(sample_settings, each_entry_s_message_is_in_vorprint_conf_5) {
    // The sample with one line changed, so that one entry fails; the first
    // line of its message must be the one the page lists.
    struct row {
        const char *line;        // the sample's line
        std::string replacement; // what stands there instead
    };
    const row rows[] = {
        {"IPAddress 10.1.2.3", "IPAddress 10.1.2.255"},
        {"IPAddress 10.1.2.3", "IPAddress 0.0.0.0"},
        {"SubnetMask 255.255.255.0", "SubnetMask 254.0.0.0"},
        {"Forwarding N", "Forwarding true"},
        {"BasePort 515", "BasePort -1"},
        {"Keepalive Y", "Keepalive 1"},
        {"MTU 576", "MTU 5x"},
        {"Broadcast 0", "Broadcast 2"},
        {"SysObjectID 1.3.6.1", "SysObjectID " + std::string(33, '1')},
        {"Ethernet Y", "Ethernet 0"},
        {"DefaultRouter 10.1.2.254", "DefaultRouter 10.1.2.255"},
        {"DefaultRouter 10.1.2.254", "DefaultRouter 10.1.3.1"},
        {"SerialDirection OUT", "SerialDirection Output"},
        {"BaudRate 9600", "BaudRate 9601"},
        {"DataBits 8", "DataBits 9"},
        {"StopBits 1", "StopBits 1.0"},
        {"Parity None", "Parity mark"},
        {"ReadyBusy Enabled", "ReadyBusy on"},
        {"XonXoff Disabled", "XonXoff yes"},
        {"Novell Y", "Novell 1"},
        {"Apple N", "Apple 0"},
        {"Banner ON", "Banner Yes"},
        {"Port1 PCL PS", "Port1 PostScript"},
        {"LAT N", "LAT x"},
        {"PowerUp off", "PowerUp maybe"},
    };
    const std::string sample = harness::read_file(sample_conf);
    const std::string page = squeezed(rendered("vorprint.conf.5"));
    const std::string heading = "\nError configuring N.I.C. : \n";
    for (const auto &r : rows) {
        SCOPED_TRACE(r.replacement);
        std::string conf = sample;
        size_t at = conf.find(std::string(r.line) + "\n");
        ASSERT_NE(at, std::string::npos) << "the sample has no line " << r.line;
        conf.replace(at, std::strlen(r.line), r.replacement);
        harness::temp_dir dir;
        harness::write_file(dir / "vorprint.conf", conf);
        harness::command cmd;
        // Nothing listens there: a wrong entry ends the run before any
        // connection.
        cmd.argv = {harness::vorset_path, harness::test_address()};
        cmd.cwd = dir.path();
        harness::result res = harness::run(cmd);
        EXPECT_EQ(res.exit_code, 1) << harness::describe(cmd, res);
        ASSERT_EQ(res.out.rfind(heading, 0), 0u) << harness::describe(cmd, res);
        std::istringstream lines(res.out.substr(heading.size()));
        std::string first;
        while (std::getline(lines, first) && squeezed(first).empty()) {
        }
        first = squeezed(first);
        ASSERT_FALSE(first.empty()) << harness::describe(cmd, res);
        EXPECT_NE(page.find(first), std::string::npos) << "not in vorprint.conf(5): " << first;
    }
}

TEST(sample_settings, is_accepted_by_vorset_as_it_stands) {
    const std::string address = harness::test_address();
    harness::emulator emu(address, {"--count", "1"});
    ASSERT_TRUE(emu.ready());
    harness::temp_dir dir;
    harness::write_file(dir / "vorprint.conf", harness::read_file(sample_conf));
    harness::command cmd;
    cmd.argv = {harness::vorset_test_path, address};
    cmd.cwd = dir.path();
    harness::result res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, conf_test::basic_success(address) + conf_test::reconfigured(address));
    harness::result emu_res = emu.wait(10);
    EXPECT_EQ(emu_res.exit_code, 0) << emu_res.err;
}

} // namespace
