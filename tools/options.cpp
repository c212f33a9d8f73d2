#include "options.h"

#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

namespace options {

namespace {

constexpr int config_port = 10000;
// Waits longer than a year are surely a typing error.
constexpr double longest_wait = 366.0 * 24 * 3600;
constexpr std::uint64_t max_receive_buffer = 16u << 20;

constexpr std::string_view help =
    "Usage: voremu ADDRESS [options]\n"
    "Emulate the network print server on one IPv4 address of this machine.\n"
    "\n"
    "The configuration service listens on ADDRESS:10000 and holds the\n"
    "configuration exchange as the print server does: it takes the 289 bytes\n"
    "of basic settings, answers the first acknowledgement, takes the echo and\n"
    "the 6 bytes of LPD parameters, answers the second acknowledgement and\n"
    "waits for the peer to close. Each configuration connection is then\n"
    "printed on standard output, decoded field by field under the names of\n"
    "the settings file vorprint.conf. With --job-port the emulator also takes\n"
    "print jobs, stores each one exactly as received and prints one line a\n"
    "job. Any number of connections may be open at the same time.\n"
    "\n"
    "Configuration service:\n"
    "  --ack1 ACTION               first acknowledgement (default 1)\n"
    "  --ack2 ACTION               second acknowledgement (default 1)\n"
    "                              ACTION is a byte value 0..255, sent as that\n"
    "                              byte; close: close the connection in order\n"
    "                              instead of answering; reset: close it with a\n"
    "                              reset, so that the peer's read fails\n"
    "                              (ECONNRESET); silent: never answer\n"
    "  --config-slow               read the 289 bytes of basic settings one\n"
    "                              byte at a time, with a short pause between\n"
    "                              reads\n"
    "  --config-close-after K      close the connection in order after K bytes;\n"
    "                              what the peer sends after that is discarded\n"
    "  --record FILE               append every byte taken on configuration\n"
    "                              connections to FILE, exactly as received\n"
    "                              (FILE is created at the first connection)\n"
    "  --no-config                 do not listen on port 10000\n"
    "\n"
    "Job service:\n"
    "  --job-port PORT             serve print jobs on ADDRESS:PORT\n"
    "  --job-dir DIR               store each job connection, in accept order,\n"
    "                              in DIR/job-N (default: the working\n"
    "                              directory); N counts on from the highest\n"
    "                              job-N already in DIR (from 1 in an empty\n"
    "                              one), and a stored job is never overwritten\n"
    "  --refuse-for SECONDS        start listening on the job port only after\n"
    "                              SECONDS (a decimal fraction is allowed);\n"
    "                              connections are refused until then\n"
    "  --close-after K             close a job connection after K bytes of it\n"
    "  --reset-after K             reset a job connection after K bytes of it\n"
    "  --stall-after K             stop reading a job connection after K bytes\n"
    "                              of it, with a small receive buffer so that\n"
    "                              the sender blocks soon\n"
    "  --stall-for SECONDS         go on reading after SECONDS of stall\n"
    "                              (default: stall for ever)\n"
    "  --receive-buffer BYTES      give the job port a receive buffer of BYTES\n"
    "                              (SO_RCVBUF, which the system may round),\n"
    "                              as small as a real print server's, so that\n"
    "                              the sender's data waits in the sender's own\n"
    "                              queue (default with --stall-after or\n"
    "                              --faults: 4096)\n"
    "\n"
    "Fault mode (job service):\n"
    "  --faults RATE               give each job connection, with the chance\n"
    "                              RATE (0 to 1), one fault drawn at random\n"
    "                              from the fault kinds, in place of the\n"
    "                              fixed faults above:\n"
    "                              refuse: reset it at once and stop listening\n"
    "                              for 0.5 to 8 seconds (connections waiting\n"
    "                              in the queue are reset too);\n"
    "                              reset-after, close-after: reset or close it\n"
    "                              after K bytes;\n"
    "                              stall-short, stall-long: take nothing for S\n"
    "                              seconds after K bytes, S from 0.25 to 0.9\n"
    "                              or from 1.1 to 2.5 times --fault-stall;\n"
    "                              slow: read 1024 bytes at a time at 128 KiB\n"
    "                              to 2 MiB a second;\n"
    "                              reset-at-end: take everything, then reset\n"
    "                              instead of closing;\n"
    "                              hold-open: take everything, then close only\n"
    "                              after 0.1 to 1 times --fault-wait.\n"
    "                              K falls in the first block (0..1023), in\n"
    "                              the banner page (1024..8192), on a block's\n"
    "                              edge (0, 1, 1023, 1024, 1025) or anywhere\n"
    "                              up to --fault-max-bytes, log-uniform, one\n"
    "                              of the four at random\n"
    "  --fault-seed N              seed of the random choices (default 1): the\n"
    "                              same seed draws the same faults for the\n"
    "                              connections in accept order\n"
    "  --fault-kinds LIST          draw only from these kinds, separated by\n"
    "                              commas (default: all)\n"
    "  --fault-max-bytes K         the top of K's range (default 4210688)\n"
    "  --fault-stall SECONDS       the filter's stall threshold (default 60)\n"
    "  --fault-wait SECONDS        the filter's wait for the close at the end\n"
    "                              of a job (default 10)\n"
    "\n"
    "Lifetime:\n"
    "  --ready FILE                create FILE once the services that start at\n"
    "                              once are listening\n"
    "  --count N                   exit after N connections (configuration and\n"
    "                              job together) have ended\n"
    "  --timeout SECONDS           exit after SECONDS whatever happens\n"
    "                              (default 120); 0: run until stopped by\n"
    "                              SIGTERM, SIGINT (Ctrl-C) or --count\n"
    "  --help                      show this text and exit\n"
    "  --version                   show the version and exit\n"
    "\n"
    "Output:\n"
    "  Standard output, flushed after each report. A configuration connection\n"
    "  is reported when it ends: a line \"configuration connection N from\n"
    "  ADDRESS: SIZE bytes\", then one line a field, the field's name in 16\n"
    "  columns after two blanks, then its value in the settings file's terms.\n"
    "  Numbers with no such term are shown in hex, and a connection that ended\n"
    "  early says which part was incomplete. A job connection is reported\n"
    "  when it ends with exactly one line:\n"
    "    job N: SIZE bytes, LANGUAGE, banner|no banner\n"
    "  where LANGUAGE, one of PostScript, PCL, ASCII text, embedded command\n"
    "  language and unrecognised, is that of the job's first 1024 bytes after\n"
    "  the banner page, when the job starts with one (unrecognised when no byte\n"
    "  follows). Connections still open when the emulator ends are reported\n"
    "  then. With --faults the line goes on with the connection's fault:\n"
    "    job N: SIZE bytes, LANGUAGE, banner|no banner; fault KIND[ ARGS, hit|missed]\n"
    "  where ARGS are the drawn K (\"K bytes\"), S (\"S s\"), both (\"S s after\n"
    "  K bytes\") or the reading speed (\"B bytes/s\"), and missed says that the\n"
    "  connection ended before the fault could act; KIND none has no more.\n"
    "\n"
    "Exit status:\n"
    "  0 after --count, --timeout, SIGTERM or SIGINT; 1 when a service cannot\n"
    "  be set up; 2 for a bad command line.\n"
    "\n"
    "Example:\n"
    "  voremu 127.0.0.2 --job-port 9100 --job-dir /tmp/jobs --timeout 0\n";

struct option_row {
    std::string_view name;
    bool takes_value;
};

// One option a line, however many there are.
// clang-format off
constexpr std::array<option_row, 26> option_rows = {{
    {"--ack1", true},
    {"--ack2", true},
    {"--config-slow", false},
    {"--config-close-after", true},
    {"--record", true},
    {"--no-config", false},
    {"--job-port", true},
    {"--job-dir", true},
    {"--refuse-for", true},
    {"--close-after", true},
    {"--reset-after", true},
    {"--stall-after", true},
    {"--stall-for", true},
    {"--receive-buffer", true},
    {"--faults", true},
    {"--fault-seed", true},
    {"--fault-kinds", true},
    {"--fault-max-bytes", true},
    {"--fault-stall", true},
    {"--fault-wait", true},
    {"--ready", true},
    {"--count", true},
    {"--timeout", true},
    {"--help", false},
    {"--version", false},
    {"--", false},
}};
// clang-format on

const option_row *find_option(std::string_view name) {
    for (const auto &row : option_rows)
        if (row.name == name)
            return &row;
    return nullptr;
}

bool all_digits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    if (!all_digits(text))
        return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Seconds: decimal digits with an optional fraction, as in 2, 0.25 or .5.
std::optional<double> parse_seconds(std::string_view text) {
    auto dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    bool digits_only =
        (whole.empty() || all_digits(whole)) && (fraction.empty() || all_digits(fraction));
    if (!digits_only || (whole.empty() && fraction.empty()))
        return std::nullopt;
    double value = std::strtod(std::string(text).c_str(), nullptr);
    if (!std::isfinite(value) || value > longest_wait)
        return std::nullopt;
    return value;
}

std::optional<ack_action> parse_action(std::string_view text) {
    if (text == "close")
        return ack_action{ack_action::close, 0};
    if (text == "reset")
        return ack_action{ack_action::reset, 0};
    if (text == "silent")
        return ack_action{ack_action::silent, 0};
    auto value = parse_count(text);
    if (!value || *value > 255)
        return std::nullopt;
    return ack_action{ack_action::byte, static_cast<int>(*value)};
}

bool is_directory(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += "'";
    return out;
}

// Applies one option with its value; returns the complaint, or "" when it is good.
std::string apply(settings &s, std::string_view name, std::string_view value) {
    auto bad = [&](std::string_view what) {
        return "bad value " + quoted(value) + " for " + std::string(name) + ": " +
               std::string(what);
    };
    if (name == "--ack1" || name == "--ack2") {
        auto action = parse_action(value);
        if (!action)
            return bad("expected a byte value 0..255, close, reset or silent");
        (name == "--ack1" ? s.ack1 : s.ack2) = *action;
    } else if (name == "--config-close-after" || name == "--close-after" ||
               name == "--reset-after" || name == "--stall-after" || name == "--count") {
        auto number = parse_count(value);
        if (!number)
            return bad("expected a decimal number of bytes");
        if (name == "--count" && *number == 0)
            return bad("expected at least 1 connection");
        if (name == "--config-close-after")
            s.config_close_after = number;
        else if (name == "--close-after")
            s.close_after = number;
        else if (name == "--reset-after")
            s.reset_after = number;
        else if (name == "--stall-after")
            s.stall_after = number;
        else
            s.count = number;
    } else if (name == "--refuse-for" || name == "--stall-for" || name == "--timeout") {
        auto seconds = parse_seconds(value);
        if (!seconds)
            return bad("expected seconds, such as 2 or 0.5");
        if (name == "--refuse-for")
            s.refuse_for = *seconds;
        else if (name == "--stall-for")
            s.stall_for = seconds;
        else
            s.timeout = *seconds;
    } else if (name == "--receive-buffer") {
        auto bytes = parse_count(value);
        if (!bytes || *bytes == 0 || *bytes > max_receive_buffer)
            return bad("expected a number of bytes from 1 to 16777216");
        s.receive_buffer = static_cast<int>(*bytes);
    } else if (name == "--job-port") {
        auto port = parse_count(value);
        if (!port || *port == 0 || *port > 65535)
            return bad("expected a TCP port 1..65535");
        s.job_port = static_cast<int>(*port);
    } else if (name == "--faults") {
        auto rate = parse_seconds(value);
        if (!rate || *rate > 1)
            return bad("expected a share from 0 to 1, such as 0.3");
        s.faults.rate = *rate;
    } else if (name == "--fault-seed") {
        auto seed = parse_count(value);
        if (!seed)
            return bad("expected a decimal number");
        s.faults.seed = *seed;
    } else if (name == "--fault-kinds") {
        if (!fault_mode::parse_kinds(value, s.faults.kinds))
            return bad("expected fault kinds separated by commas, of " + fault_mode::kind_list());
    } else if (name == "--fault-max-bytes") {
        auto bytes = parse_count(value);
        if (!bytes)
            return bad("expected a decimal number of bytes");
        s.faults.max_bytes = *bytes;
    } else if (name == "--fault-stall" || name == "--fault-wait") {
        auto seconds = parse_seconds(value);
        if (!seconds || *seconds == 0)
            return bad("expected seconds above 0, such as 2 or 0.5");
        (name == "--fault-stall" ? s.faults.stall_threshold : s.faults.final_wait) = *seconds;
    } else if (name == "--job-dir") {
        s.job_dir = value;
    } else if (name == "--record") {
        s.record = value;
    } else if (name == "--ready") {
        s.ready = value;
    }
    return "";
}

std::string check_whole(const settings &s, bool have_address) {
    if (!have_address)
        return "missing ADDRESS, the IPv4 address to listen on";
    if (!s.config && s.job_port == 0)
        return "nothing to serve: --no-config without --job-port";
    if (s.config && s.job_port == config_port)
        return "--job-port 10000 is the configuration service's port (add --no-config)";
    if (s.job_port != 0 && !is_directory(s.job_dir))
        return "--job-dir " + quoted(s.job_dir) + " is not a directory";
    return "";
}

} // namespace

parsed parse(int argc, const char *const *argv) {
    parsed out;
    settings &s = out.values;
    bool have_address = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options_ended || arg.substr(0, 2) != "--") {
            if (have_address) {
                out.error = "unexpected argument " + quoted(arg) + " (ADDRESS was " +
                            quoted(s.address_text) + ")";
                return out;
            }
            if (inet_pton(AF_INET, std::string(arg).c_str(), &s.address) != 1) {
                out.error = "bad ADDRESS " + quoted(arg) + ": expected a dotted IPv4 address";
                return out;
            }
            s.address_text = arg;
            have_address = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const option_row *row = find_option(name);
        if (!row) {
            out.error = "unknown option " + quoted(name);
            return out;
        }
        if (!row->takes_value && value) {
            out.error = "option " + std::string(name) + " takes no value";
            return out;
        }
        if (name == "--help") {
            out.help = true;
            return out;
        }
        if (name == "--version") {
            out.version = true;
            return out;
        }
        if (name == "--") {
            options_ended = true;
        } else if (name == "--config-slow") {
            s.config_slow = true;
        } else if (name == "--no-config") {
            s.config = false;
        } else {
            if (!value) {
                if (i + 1 >= argc) {
                    out.error = "option " + std::string(name) + " needs a value";
                    return out;
                }
                value = argv[++i];
            }
            out.error = apply(s, name, *value);
            if (!out.error.empty())
                return out;
        }
    }
    out.error = check_whole(s, have_address);
    return out;
}

std::string_view help_text() {
    return help;
}

std::string describe(const ack_action &action) {
    switch (action.kind) {
    case ack_action::byte:
        return "sent " + std::to_string(action.value);
    case ack_action::close:
        return "closed";
    case ack_action::reset:
        return "reset";
    case ack_action::silent:
        return "silent";
    }
    return "";
}

} // namespace options
