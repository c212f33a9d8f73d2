#include "options.h"

#include "job_report.h"
#include "wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

namespace options {

namespace {

// Waits longer than a year are surely a typing error.
constexpr double longest_wait = 366.0 * 24 * 3600;
// This is 16777216, the number written out in set_receive_buffer's complaint, so the two change
// together. It also has to stay within the range of int, to which the accepted value is cast.
constexpr std::uint64_t max_receive_buffer = 16u << 20;

// The help text around the options. In every help text {basic}, {lpd} and
// {port} stand for the sizes of the exchange's two blocks and the
// configuration service's port.
constexpr std::string_view help_head =
    "Usage: voremu ADDRESS [options]\n"
    "Emulate the network print server on one IPv4 address of this machine.\n"
    "\n"
    "The configuration service listens on ADDRESS:{port} and holds the\n"
    "configuration exchange as the print server does: it takes the {basic} bytes\n"
    "of basic settings, answers the first acknowledgement, takes the echo and\n"
    "the {lpd} bytes of LPD parameters, answers the second acknowledgement and\n"
    "waits for the peer to close. Each configuration connection is then\n"
    "printed on standard output, decoded field by field under the names of\n"
    "the settings file vorprint.conf. With --job-port the emulator also takes\n"
    "print jobs, stores each one exactly as received and prints one line a\n"
    "job. Any number of connections may be open at the same time.\n"
    "\n";

// make_help appends this text as it stands, line breaks included; only help_head and the option
// descriptions pass through with_numbers.
constexpr std::string_view help_output =
    "Output:\n"
    "  Standard output, flushed after each report. A configuration connection\n"
    "  is reported when it ends: a line \"configuration connection N from\n"
    "  ADDRESS: SIZE bytes\", then one line a field, the field's name in 16\n"
    "  columns after two blanks, then its value in the settings file's terms.\n"
    "  Numbers with no such term are shown in hex, and a connection that ended\n"
    "  early says which part was incomplete. A job connection is reported\n"
    "  when it ends with exactly one line:\n"
    "    job N: SIZE bytes, LANGUAGE, banner|no banner\n";

// The paragraph after the job line, filled to the help's width; {languages}
// stands for the report's language names.
constexpr std::string_view help_languages =
    "where LANGUAGE, one of {languages}, is that of the job's first 1024 bytes after the banner "
    "page, when the job starts with one (unrecognised when no byte follows). Connections still "
    "open when the emulator ends are reported then. With --faults the line goes on with the "
    "connection's fault:";

// The job line of the fault mode, and the paragraph after it.
constexpr std::string_view help_fault_line =
    "    job N: SIZE bytes, LANGUAGE, banner|no banner; fault KIND[ ARGS, hit|missed];\n"
    "    accepted TIME\n";
// One unbroken paragraph: filled chooses the line breaks and splits at blanks only, so a newline
// written in here would count as part of a word.
constexpr std::string_view help_faults =
    "(one line) where ARGS are the drawn K (\"K bytes\"), S (\"S s\"), both (\"S s after K "
    "bytes\") or the reading speed (\"B bytes/s\"), missed says that the connection ended before "
    "the fault could act (KIND none has neither), and TIME is when the connection was accepted, "
    "in seconds since 1970 with six decimals.";

// The paragraph of the job line's ending for the connections held unread.
constexpr std::string_view help_held =
    "With --never-accept, --never-read or --half-close-at-once the line goes on with \"; OPTION S "
    "s, ENDING, U bytes unread\", where OPTION is the option's name without its dashes, ENDING is "
    "dropped (the emulator reset it after S seconds), dropped after the peer's end (whose end had "
    "come, unread), reset by the peer, closed by the peer (an orderly end of both sides before S) "
    "or emulator stopped, and U counts the bytes of it that the system took and nobody read.";

// The leading newline makes the empty line after the fault paragraph, because filled ends its text
// with a single newline.
constexpr std::string_view help_tail =
    "\n"
    "Exit status:\n"
    "  0 after --count, --timeout, SIGTERM or SIGINT; 1 when a service cannot\n"
    "  be set up; 2 for a bad command line.\n"
    "\n"
    "Example:\n"
    "  voremu 127.0.0.2 --job-port 9100 --job-dir /tmp/jobs --timeout 0\n";

// The column at which an option's description starts in the help text, and
// the longest line of a filled paragraph.
constexpr std::size_t help_column = 30;
// The two blanks of indent count towards the width, the newline does not. Option descriptions are
// not filled and carry their own line breaks.
constexpr std::size_t help_width = 74;

// The parts of the help text that list options, in their order.
enum class part { configuration, job, faults, lifetime, hidden };

constexpr auto part_titles = std::to_array<std::string_view>(
    {"Configuration service:", "Job service:", "Fault mode (job service):", "Lifetime:"});

// Signs, blanks and an empty text all fail. A caller that accepts an empty piece, as parse_seconds
// does on one side of the dot, has to test for that itself.
bool all_digits(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Takes the full 64-bit range in decimal: 007 gives 7, while +5, -1 and 0x10 are refused. A caller
// with a narrower range checks it on the result before casting.
std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    if (!all_digits(text))
        return std::nullopt;
    // from_chars works on a pointer range, so the view needs no terminating zero.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits are already checked, so what can still fail is the range: 18446744073709551616 is
    // one too large and gives no value instead of wrapping to 0.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Seconds: decimal digits with an optional fraction, as in 2, 0.25 or .5.
std::optional<double> parse_seconds(std::string_view text) {
    // The split is at the first dot. In 1.2.3 the fraction becomes 2.3, which all_digits then
    // refuses; without a dot, substr up to npos takes the whole text.
    auto dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    // Without the test for npos, adding 1 would wrap to 0 and make the whole text its own
    // fraction.
    std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
    bool digits_only =
        (whole.empty() || all_digits(whole)) && (fraction.empty() || all_digits(fraction));
    // Either side may be empty, so 2. and .5 are good, but an empty text and a lone dot have no
    // digit at all.
    if (!digits_only || (whole.empty() && fraction.empty()))
        return std::nullopt;
    // strtod needs a terminated string, hence the copy. It would also read signs, exponents, hex,
    // inf and nan, which the digit check has kept out.
    double value = std::strtod(std::string(text).c_str(), nullptr);
    // Several hundred digits overflow to infinity, which is refused here like every value above
    // 31622400 seconds.
    if (!std::isfinite(value) || value > longest_wait)
        return std::nullopt;
    return value;
}

// The three words are tried first and carry a value of 0 that describe does not show. Anything
// else has to be a number that fits the single byte sent, and 0 is a valid byte there.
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

// What each kind of value expects, as the complaint about a bad one says.
constexpr std::string_view expect_action = "expected a byte value 0..255, close, reset or silent";
constexpr std::string_view expect_bytes = "expected a decimal number of bytes";
constexpr std::string_view expect_seconds = "expected seconds, such as 2 or 0.5";

// Stores an option's value in the choices; returns "" when the value is
// good, otherwise what was expected. An option without a value gets "".
using apply_function = std::string_view (*)(choices &, std::string_view value);

// An acknowledgement action into one of the two answers.
template <ack_action choices::*answer>
std::string_view set_action(choices &c, std::string_view value) {
    auto action = parse_action(value);
    if (!action)
        return expect_action;
    // The member is a template argument, so this one body becomes a separate plain function for
    // --ack1 and for --ack2, each fitting apply_function. Nothing is stored before the value has
    // passed.
    c.*answer = *action;
    return "";
}

// A number of bytes into an optional count.
template <std::optional<std::uint64_t> choices::*count>
std::string_view set_bytes(choices &c, std::string_view value) {
    auto number = parse_count(value);
    if (!number)
        return expect_bytes;
    // Zero is stored as a present count and differs from leaving the option out: outside the fault
    // mode, --reset-after 0 resets a job as soon as it is accepted, before a byte is read.
    c.*count = number;
    return "";
}

// Seconds into a plain or an optional wait.
template <typename Wait, Wait choices::*wait>
std::string_view set_seconds(choices &c, std::string_view value) {
    auto seconds = parse_seconds(value);
    if (!seconds)
        return expect_seconds;
    // Wait is double for refuse_for and timeout and an optional double for stall_for; assigning a
    // double suits both. Zero is accepted, and for the timeout it means no limit.
    c.*wait = *seconds;
    return "";
}

// A path, taken as it is.
template <std::string choices::*path>
std::string_view set_path(choices &c, std::string_view value) {
    // The view is copied into the string. An empty value, as in --record= or --ready=, counts as
    // if the option had not been given.
    c.*path = value;
    return "";
}

std::string_view set_count(choices &c, std::string_view value) {
    auto number = parse_count(value);
    if (!number)
        return expect_bytes;
    // The loop ends once the number of ended connections is at least the count, which for 0 would
    // hold before any connection had been served.
    if (*number == 0)
        return "expected at least 1 connection";
    c.count = number;
    return "";
}

std::string_view set_receive_buffer(choices &c, std::string_view value) {
    auto bytes = parse_count(value);
    // Zero is refused because in the choices it means the system's own buffer size, so it could
    // not be told from an absent option.
    if (!bytes || *bytes == 0 || *bytes > max_receive_buffer)
        return "expected a number of bytes from 1 to 16777216";
    c.receive_buffer = static_cast<int>(*bytes);
    return "";
}

std::string_view set_job_port(choices &c, std::string_view value) {
    auto port = parse_count(value);
    // Zero stands for no job service in the choices. The upper limit keeps the later cast to a
    // 16-bit port number from changing the value.
    if (!port || *port == 0 || *port > 65535)
        return "expected a TCP port 1..65535";
    c.job_port = static_cast<int>(*port);
    return "";
}

// The unnamed parameter is there to fit apply_function. parse refuses a value such as
// --config-slow=1 before it calls this.
std::string_view set_config_slow(choices &c, std::string_view) {
    c.config_slow = true;
    return "";
}

std::string_view set_no_config(choices &c, std::string_view) {
    // Whether anything is left to serve is decided in check_whole, since --job-port may still
    // follow.
    c.config = false;
    return "";
}

std::string_view set_fault_rate(choices &c, std::string_view value) {
    // A share is written like a number of seconds, so the same reader serves: 0, .3 and 1.0 pass,
    // 1.01 is too large, and a minus sign already fails as a non-digit.
    auto rate = parse_seconds(value);
    if (!rate || *rate > 1)
        return "expected a share from 0 to 1, such as 0.3";
    c.faults.rate = *rate;
    return "";
}

std::string_view set_fault_seed(choices &c, std::string_view value) {
    auto seed = parse_count(value);
    if (!seed)
        return "expected a decimal number";
    c.faults.seed = *seed;
    return "";
}

std::string_view set_fault_kinds(choices &c, std::string_view value) {
    if (!fault_mode::parse_kinds(value, c.faults.kinds))
        return "expected fault kinds separated by commas, of refuse,reset-after,close-after,"
               "stall-short,stall-long,slow,reset-at-end,hold-open,hold-unread";
    return "";
}

std::string_view set_fault_max_bytes(choices &c, std::string_view value) {
    auto bytes = parse_count(value);
    if (!bytes)
        return expect_bytes;
    c.faults.max_bytes = *bytes;
    return "";
}

// A wait of the filter under test, which the faults are drawn around.
template <double fault_mode::settings::*wait>
std::string_view set_fault_seconds(choices &c, std::string_view value) {
    auto seconds = parse_seconds(value);
    // By the help text the fault times are multiples of these waits, so zero would leave them
    // without length. With a stall threshold of 60, a short stall lasts 15 to 54 seconds and a
    // long one 66 to 150.
    if (!seconds || *seconds == 0)
        return "expected seconds above 0, such as 2 or 0.5";
    c.faults.*wait = *seconds;
    return "";
}

// What an option does beyond storing its value.
enum class effect {
    store,       // apply stores the value; the reading goes on
    help,        // the reading stops: show the help text
    version,     // the reading stops: show the version
    end_options, // every later argument is ADDRESS, even one starting with "--"
};

// One option of the command line: how it reads, what it does and how the
// help text shows it. An option with a value_name takes a value, as the
// next argument or after "=". Description lines after the first are
// indented to the help column.
struct option_row {
    // Holds the leading dashes too and is matched whole; abbreviations are not recognised.
    std::string_view name;
    std::string_view value_name; // "": the option takes no value
    // May not be lower than the part of the row before it, which parts_in_order checks when the
    // program is built.
    part where;
    // Broken into lines by hand, with no newline at the end because help_lines adds it.
    std::string_view description;
    // parse calls this without testing it, so a row whose effect is store must set it. The rows
    // with another effect leave it null.
    apply_function apply = nullptr;
    effect does = effect::store;
};

// Every option, in the order of the help text; a new option is one row here.
// clang-format off
constexpr std::array option_rows = {
    option_row{"--ack1", "ACTION", part::configuration,
               "first acknowledgement (default 1)",
               set_action<&choices::ack1>},
    option_row{"--ack2", "ACTION", part::configuration,
               "second acknowledgement (default 1)\n"
               "ACTION is a byte value 0..255, sent as that\n"
               "byte; close: close the connection in order\n"
               "instead of answering; reset: close it with a\n"
               "reset, so that the peer's read fails\n"
               "(ECONNRESET); silent: never answer",
               set_action<&choices::ack2>},
    option_row{"--config-slow", "", part::configuration,
               "read the {basic} bytes of basic settings one\n"
               "byte at a time, with a short pause between\n"
               "reads",
               set_config_slow},
    option_row{"--config-close-after", "K", part::configuration,
               "close the connection in order after K bytes;\n"
               "what the peer sends after that is discarded",
               set_bytes<&choices::config_close_after>},
    option_row{"--record", "FILE", part::configuration,
               "append every byte taken on configuration\n"
               "connections to FILE, exactly as received\n"
               "(FILE is created at the first connection)",
               set_path<&choices::record>},
    option_row{"--no-config", "", part::configuration,
               "do not listen on port {port}",
               set_no_config},
    option_row{"--job-port", "PORT", part::job,
               "serve print jobs on ADDRESS:PORT",
               set_job_port},
    option_row{"--job-dir", "DIR", part::job,
               "store each job connection, in accept order,\n"
               "in DIR/job-N (default: the working\n"
               "directory); N counts on from the highest\n"
               "job-N already in DIR (from 1 in an empty\n"
               "one), and a stored job is never overwritten",
               set_path<&choices::job_dir>},
    option_row{"--refuse-for", "SECONDS", part::job,
               "start listening on the job port only after\n"
               "SECONDS (a decimal fraction is allowed);\n"
               "connections are refused until then",
               set_seconds<double, &choices::refuse_for>},
    option_row{"--close-after", "K", part::job,
               "close a job connection after K bytes of it",
               set_bytes<&choices::close_after>},
    option_row{"--reset-after", "K", part::job,
               "reset a job connection after K bytes of it",
               set_bytes<&choices::reset_after>},
    option_row{"--stall-after", "K", part::job,
               "stop reading a job connection after K bytes\n"
               "of it, with a small receive buffer so that\n"
               "the sender blocks soon",
               set_bytes<&choices::stall_after>},
    option_row{"--stall-for", "SECONDS", part::job,
               "go on reading after SECONDS of stall\n"
               "(default: stall for ever); with\n"
               "--stall-after 0, a late reader: it reads\n"
               "nothing for SECONDS, then everything, and\n"
               "closes as the job ends",
               set_seconds<std::optional<double>, &choices::stall_for>},
    option_row{"--never-accept", "SECONDS", part::job,
               "never accept a job connection: the system\n"
               "takes it into the listening queue with what\n"
               "fits its buffers; SECONDS after the first\n"
               "connection waiting there came, drop every\n"
               "waiting one unread (a reset)",
               set_seconds<std::optional<double>, &choices::never_accept>},
    option_row{"--never-read", "SECONDS", part::job,
               "accept a job connection, read nothing, and\n"
               "drop it unread (a reset) after SECONDS",
               set_seconds<std::optional<double>, &choices::never_read>},
    option_row{"--half-close-at-once", "SECONDS", part::job,
               "accept a job connection, end the\n"
               "emulator's side of it at once\n"
               "(shutdown SHUT_WR), read nothing, and drop\n"
               "it unread (a reset) after SECONDS",
               set_seconds<std::optional<double>, &choices::half_close_at_once>},
    option_row{"--receive-buffer", "BYTES", part::job,
               "give the job port a receive buffer of BYTES\n"
               "(SO_RCVBUF, which the system may round),\n"
               "as small as a real print server's, so that\n"
               "the sender's data waits in the sender's own\n"
               "queue (default with --stall-after or\n"
               "--faults: 4096)",
               set_receive_buffer},
    option_row{"--faults", "RATE", part::faults,
               "give each job connection, with the chance\n"
               "RATE (0 to 1), one fault drawn at random\n"
               "from the fault kinds, in place of the\n"
               "fixed faults above:\n"
               "refuse: reset it at once and stop listening\n"
               "for 0.5 to 8 seconds (connections waiting\n"
               "in the queue are reset too);\n"
               "reset-after, close-after: reset or close it\n"
               "after K bytes;\n"
               "stall-short, stall-long: take nothing for S\n"
               "seconds after K bytes, S from 0.25 to 0.9\n"
               "or from 1.1 to 2.5 times --fault-stall;\n"
               "slow: read 1024 bytes at a time at 128 KiB\n"
               "to 2 MiB a second;\n"
               "reset-at-end: take everything, then reset\n"
               "instead of closing;\n"
               "hold-open: take everything, then close only\n"
               "after 0.1 to 1 times --fault-wait;\n"
               "hold-unread: take nothing, and drop it\n"
               "unread (a reset) after 1.1 to 2.5 times\n"
               "the longer of --fault-stall and\n"
               "--fault-wait.\n"
               "K falls in the first block (0..1023), in\n"
               "the banner page (1024..8192), on a block's\n"
               "edge (0, 1, 1023, 1024, 1025) or anywhere\n"
               "up to --fault-max-bytes, log-uniform, one\n"
               "of the four at random",
               set_fault_rate},
    option_row{"--fault-seed", "N", part::faults,
               "seed of the random choices (default 1): the\n"
               "same seed draws the same faults for the\n"
               "connections in accept order",
               set_fault_seed},
    option_row{"--fault-kinds", "LIST", part::faults,
               "draw only from these kinds, separated by\n"
               "commas (default: all)",
               set_fault_kinds},
    option_row{"--fault-max-bytes", "K", part::faults,
               "the top of K's range (default 4210688)",
               set_fault_max_bytes},
    option_row{"--fault-stall", "SECONDS", part::faults,
               "the filter's stall threshold (default 60)",
               set_fault_seconds<&fault_mode::settings::stall_threshold>},
    option_row{"--fault-wait", "SECONDS", part::faults,
               "the filter's wait for the close at the end\n"
               "of a job (default 10)",
               set_fault_seconds<&fault_mode::settings::final_wait>},
    option_row{"--ready", "FILE", part::lifetime,
               "create FILE once the services that start at\n"
               "once are listening",
               set_path<&choices::ready>},
    option_row{"--count", "N", part::lifetime,
               "exit after N connections (configuration and\n"
               "job together) have ended",
               set_count},
    option_row{"--timeout", "SECONDS", part::lifetime,
               "exit after SECONDS whatever happens\n"
               "(default 120); 0: run until stopped by\n"
               "SIGTERM, SIGINT (Ctrl-C) or --count",
               set_seconds<double, &choices::timeout>},
    option_row{"--help", "", part::lifetime,
               "show this text and exit",
               nullptr, effect::help},
    option_row{"--version", "", part::lifetime,
               "show the version and exit",
               nullptr, effect::version},
    option_row{"--", "", part::hidden, "", nullptr, effect::end_options},
};
// clang-format on

// Rows of one part lie together, so that each part's title comes once.
constexpr bool parts_in_order() {
    for (std::size_t i = 1; i < option_rows.size(); ++i)
        if (option_rows[i].where < option_rows[i - 1].where)
            return false;
    return true;
}
static_assert(parts_in_order(), "option_rows: the rows of one part of the help text lie together, "
                                "in the order of part");

// The result points into the constant table, so it stays valid for the whole run; null means there
// is no such option. The bare -- is found like any other row.
const option_row *find_option(std::string_view name) {
    for (const auto &row : option_rows)
        if (row.name == name)
            return &row;
    return nullptr;
}

bool is_directory(const std::string &path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts. A path that is missing or
    // cannot be examined gives false.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// For messages only: the quotes make an empty or blank argument visible, and the text between them
// is not changed.
std::string quoted(std::string_view text) {
    std::string out = "'";
    out += text;
    out += "'";
    return out;
}

// A help text with its stand-ins replaced by the numbers they stand for.
std::string with_numbers(std::string_view text) {
    struct stand_in {
        std::string_view name;
        int value;
    };
    constexpr auto stand_ins = std::to_array<stand_in>({
        {"{basic}", wire::basic_size},
        {"{lpd}", wire::lpd_size},
        {"{port}", wire::config_port},
    });
    std::string out(text);
    for (const auto &s : stand_ins)
        for (auto at = out.find(s.name); at != std::string::npos; at = out.find(s.name, at))
            out.replace(at, s.name.size(), std::to_string(s.value));
    return out;
}

// One option's lines in the help text.
std::string help_lines(const option_row &row) {
    std::string out = "  ";
    out += row.name;
    if (!row.value_name.empty()) {
        out += ' ';
        out += row.value_name;
    }
    // The label is padded to column 30 but always gets at least one blank: --config-close-after K
    // takes 24 columns with its indent and gets 6 more, while a label of 35 would grow to 36 and
    // push its first description line to the right.
    out.resize(std::max(out.size() + 1, help_column), ' ');
    // The numbers are put in before the lines are laid out, and each newline is followed at once
    // by the indent of the next line.
    for (char c : with_numbers(row.description)) {
        out += c;
        if (c == '\n')
            out.append(help_column, ' ');
    }
    return out + "\n";
}

// A paragraph filled to the help's width, each line indented by two blanks.
std::string filled(std::string_view text) {
    // out holds the finished lines and line the one being built. A size above 2 means that the
    // line already has a word after its indent.
    std::string out, line = "  ";
    for (std::size_t at = 0; at < text.size();) {
        // After the last blank find returns npos, which min turns into the end of the text.
        std::size_t end = std::min(text.find(' ', at), text.size());
        std::string_view word = text.substr(at, end - at);
        // The 1 is the blank before the word: at 70 columns a word of 3 makes 74 and still fits,
        // one of 4 starts a new line. A line without words takes its first word whatever its
        // length, so a very long word never leaves an empty line before it.
        if (line.size() > 2 && line.size() + 1 + word.size() > help_width) {
            out += line + "\n";
            line = "  ";
        }
        line += line.size() > 2 ? " " : "";
        line += word;
        // Steps over the blank. After the last word this is one past the text's size, which ends
        // the loop.
        at = end + 1;
    }
    // The loop writes a line out only when the next word does not fit, so the last line is still
    // pending here.
    return out + line + "\n";
}

std::string make_help() {
    std::string out = with_numbers(help_head);
    for (std::size_t i = 0; i < option_rows.size(); ++i) {
        const option_row &row = option_rows[i];
        if (row.where == part::hidden)
            continue;
        if (i == 0 || option_rows[i - 1].where != row.where)
            out += std::string(part_titles[static_cast<std::size_t>(row.where)]) + "\n";
        out += help_lines(row);
        if (i + 1 == option_rows.size() || option_rows[i + 1].where != row.where)
            out += "\n";
    }
    std::string languages(help_languages);
    const std::string_view stand_in = "{languages}";
    languages.replace(languages.find(stand_in), stand_in.size(), job_report::language_names());
    out.append(help_output);
    out.append(filled(languages));
    out.append(help_fault_line);
    out.append(filled(help_faults));
    out.append(filled(help_held));
    out.append(help_tail);
    return out;
}

std::string check_whole(const choices &c, bool have_address) {
    if (!have_address)
        return "missing ADDRESS, the IPv4 address to listen on";
    if (!c.config && c.job_port == 0)
        return "nothing to serve: --no-config without --job-port";
    if (c.config && c.job_port == wire::config_port)
        return "--job-port " + std::to_string(wire::config_port) +
               " is the configuration service's port (add --no-config)";
    if (c.job_port != 0 && !is_directory(c.job_dir))
        return "--job-dir " + quoted(c.job_dir) + " is not a directory";
    // A connection held unread is read by no other fault.
    int holds =
        c.never_accept.has_value() + c.never_read.has_value() + c.half_close_at_once.has_value();
    if (holds > 1)
        return "--never-accept, --never-read and --half-close-at-once exclude one another";
    if (holds == 1 && (c.close_after || c.reset_after || c.stall_after))
        return "--never-accept, --never-read and --half-close-at-once read nothing: they exclude "
               "--close-after, --reset-after and --stall-after";
    if (c.never_accept && c.faults.rate > 0)
        return "--never-accept accepts no connection for --faults to act on";
    return "";
}

} // namespace

// Stops at the first argument it cannot accept, leaving the values read so far in the result. A
// repeated option overwrites its earlier value. help, version and error are to be looked at before
// the values are used, as main does.
parsed parse(int argc, const char *const *argv) {
    parsed out;
    choices &c = out.values;
    bool have_address = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Only two dashes mark an option. A single-dash argument such as -h is read as an ADDRESS
        // and fails there; an argument shorter than two characters is fine for substr.
        if (options_ended || arg.substr(0, 2) != "--") {
            if (have_address) {
                out.error = "unexpected argument " + quoted(arg) + " (ADDRESS was " +
                            quoted(c.address_text) + ")";
                return out;
            }
            // inet_pton returns 1 only for a full dotted address, so host names and short forms
            // such as 127.1 are refused. It needs a terminated string and stores the address in
            // network byte order, as listen_on hands it to bind.
            if (inet_pton(AF_INET, std::string(arg).c_str(), &c.address) != 1) {
                out.error = "bad ADDRESS " + quoted(arg) + ": expected a dotted IPv4 address";
                return out;
            }
            c.address_text = arg;
            have_address = true;
            continue;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // Only the first equals sign splits, so --record=a=b stores a=b. With --record= the value
        // is present but empty, which is not the same as having none and does not take the next
        // argument.
        if (auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const option_row *row = find_option(name);
        if (!row) {
            out.error = "unknown option " + quoted(name);
            return out;
        }
        bool takes_value = !row->value_name.empty();
        // Tested before the effect is looked at, so --help=x and --=x are errors too.
        if (!takes_value && value) {
            out.error = "option " + std::string(name) + " takes no value";
            return out;
        }
        if (takes_value && !value) {
            if (i + 1 >= argc) {
                out.error = "option " + std::string(name) + " needs a value";
                return out;
            }
            // The next argument is taken whatever it looks like, even with leading dashes, and
            // moving i keeps the loop from reading it a second time.
            value = argv[++i];
        }
        // help and version return at once: an earlier error has already won, while later arguments
        // and a missing ADDRESS no longer matter.
        switch (row->does) {
        case effect::help:
            out.help = true;
            return out;
        case effect::version:
            out.version = true;
            return out;
        case effect::end_options:
            // From here on every argument takes the ADDRESS branch above, which still allows just
            // one.
            options_ended = true;
            break;
        case effect::store:
            // An option without a value is applied with an empty text. Its apply function must not
            // complain, because the message below reads the value, which is then absent.
            if (std::string_view expected = row->apply(c, value.value_or("")); !expected.empty()) {
                out.error = "bad value " + quoted(*value) + " for " + std::string(name) + ": " +
                            std::string(expected);
                return out;
            }
            break;
        }
    }
    // An empty result leaves error empty, which is how the caller sees a good command line.
    out.error = check_whole(c, have_address);
    return out;
}

// The view points into a string that lives until the program ends, so callers may keep it.
std::string_view help_text() {
    // Made once, at the first call.
    static const std::string text = make_help();
    return text;
}

// The byte is shown as its decimal value, so 65 reads "sent 65" and not as a letter. The
// configuration report takes this text as the answer given.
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
    // Each of the four kinds has returned above; this serves a value outside the enumeration.
    return "";
}

} // namespace options
