// Reading settings files: entries by position, the comment rules, the
// pieces of long lines, the end-of-file rule and every entry's check.
#include "conf_error_catch.h"
#include "reader.h"
#include "records.h"
#include "sample_wire.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Every field of the records on a line of its own, so that a difference
// shows by name; the bindings fail to build when a field is added.
namespace records {

// A text field: its text up to the terminator, and whether the rest is zeros.
template <std::size_t N> std::string shown(const std::array<char, N> &text) {
    std::string out = "\"";
    std::size_t end = 0;
    for (; end < N && text[end] != '\0'; ++end) {
        unsigned char c = static_cast<unsigned char>(text[end]);
        out += c >= 32 && c < 127 ? std::string(1, static_cast<char>(c))
                                  : "\\x" + std::to_string(c) + ";";
    }
    out += "\"";
    for (std::size_t i = end; i < N; ++i)
        if (text[i] != '\0')
            return out + " (bytes after the terminator not zero)";
    return out;
}

void PrintTo(const settings &s, std::ostream *os) {
    const auto &[net, direction, serial, flags] = s;
    const auto &[ip_address, subnet_mask, forward_broadcast, trailers, base_port, keepalive, mtu,
                 broadcast, sys_description, sys_object_id, ethernet, default_router, banner_on,
                 pdl_mask, powerup_status] = net;
    const auto &[baud_code, data_bits_code, stop_bits_code, parity_code, reserved, ready_busy,
                 xon_xoff, reserved_tail] = serial;
    auto line = [&](const char *name, long long value) {
        *os << "\n  " << name << " 0x" << std::hex << value << std::dec;
    };
    line("ip_address", ip_address);
    line("subnet_mask", subnet_mask);
    line("forward_broadcast", forward_broadcast);
    line("trailers", trailers);
    line("base_port", base_port);
    line("keepalive", keepalive);
    line("mtu", mtu);
    line("broadcast", broadcast);
    *os << "\n  sys_description " << shown(sys_description);
    *os << "\n  sys_object_id " << shown(sys_object_id);
    line("ethernet", ethernet);
    line("default_router", default_router);
    line("banner_on", banner_on);
    for (std::size_t port = 0; port < pdl_mask.size(); ++port)
        line(("pdl_mask " + std::to_string(port + 1)).c_str(), pdl_mask[port]);
    line("powerup_status", powerup_status);
    line("serial_direction", direction);
    line("baud_code", baud_code);
    line("data_bits_code", data_bits_code);
    line("stop_bits_code", stop_bits_code);
    line("parity_code", parity_code);
    line("reserved", reserved);
    line("ready_busy", ready_busy);
    line("xon_xoff", xon_xoff);
    bool tail_zero = true;
    for (auto b : reserved_tail)
        tail_zero = tail_zero && b == 0;
    *os << "\n  reserved_tail " << (tail_zero ? "zeros" : "NOT ZERO");
    line("protocol_flags", flags);
}

} // namespace records

namespace {

using namespace conf_test;

// The shipped sample file, as it is.
std::string sample_text() {
    std::ifstream in(VORSET_SAMPLE_FILE, std::ios::binary);
    EXPECT_TRUE(in) << VORSET_SAMPLE_FILE;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of the shipped sample, without their line ends.
std::vector<std::string> sample_lines() {
    std::vector<std::string> lines;
    std::istringstream in(sample_text());
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// Index of each entry's line in sample_lines().
enum line : std::size_t {
    comment_line,
    ip_line,
    mask_line,
    forwarding_line,
    base_port_line,
    keepalive_line,
    mtu_line,
    broadcast_line,
    description_line,
    object_id_line,
    ethernet_line,
    router_line,
    direction_line,
    baud_line,
    data_bits_line,
    stop_bits_line,
    parity_line,
    ready_busy_line,
    xon_xoff_line,
    novell_line,
    apple_line,
    banner_line,
    port1_line,
    port2_line,
    port3_line,
    port4_line,
    lat_line,
    powerup_line,
};

// The name of each entry's line in the sample, in the order of line.
const std::vector<std::string> sample_names = {
    "#",         "IPAddress",     "SubnetMask",      "Forwarding",     "BasePort",
    "Keepalive", "MTU",           "Broadcast",       "SysDescription", "SysObjectID",
    "Ethernet",  "DefaultRouter", "SerialDirection", "BaudRate",       "DataBits",
    "StopBits",  "Parity",        "ReadyBusy",       "XonXoff",        "Novell",
    "Apple",     "Banner",        "Port1",           "Port2",          "Port3",
    "Port4",     "LAT",           "PowerUp",
};

std::string join(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    return text;
}

// The sample with the value of one line replaced (the name is kept).
std::string sample_with(std::size_t index, const std::string &value) {
    auto lines = sample_lines();
    lines[index] = lines[index].substr(0, lines[index].find(' ')) + " " + value;
    return join(lines);
}

using settings = records::settings;

settings initial_settings() {
    settings s;
    records::initialise(s);
    return s;
}

// A text field's array: the text, zeros after it.
template <std::size_t N> std::array<char, N> text_field(const std::string &text) {
    std::array<char, N> field{};
    text.copy(field.data(), N);
    return field;
}

// The records' sizes as the expectation below knows them; a field added to
// the records changes them (and the bindings below no longer build).
static_assert(sizeof(records::net_settings) == 148,
              "net_settings changed: give the new field its value in sample_settings below, "
              "then this size");
static_assert(sizeof(records::serial_settings) == 148,
              "serial_settings changed: give the new field its value in sample_settings below, "
              "then this size");
static_assert(sizeof(records::settings) == 304,
              "settings changed: give the new field its value in sample_settings below, then "
              "this size");

// What the shipped sample file gives, every field of the records given
// explicitly, those the file leaves at their initial values too.
settings sample_settings() {
    settings s;
    auto &[net, direction, serial, flags] = s;
    auto &[ip_address, subnet_mask, forward_broadcast, trailers, base_port, keepalive, mtu,
           broadcast, sys_description, sys_object_id, ethernet, default_router, banner_on, pdl_mask,
           powerup_status] = net;
    auto &[baud_code, data_bits_code, stop_bits_code, parity_code, reserved, ready_busy, xon_xoff,
           reserved_tail] = serial;
    ip_address = 0x0A010203;  // IPAddress 10.1.2.3
    subnet_mask = 0xFFFFFF00; // SubnetMask 255.255.255.0
    forward_broadcast = 0;    // Forwarding N
    trailers = 0;             // no entry
    base_port = 515;          // BasePort 515
    keepalive = 1;            // Keepalive Y
    mtu = 576;                // MTU 576
    broadcast = 0;            // Broadcast 0
    sys_description = text_field<records::sys_description_room + 1>("Printer server, room 12\n");
    sys_object_id = text_field<records::sys_object_id_room + 1>("1.3.6.1");
    ethernet = 1;                // Ethernet Y
    default_router = 0x0A0102FE; // DefaultRouter 10.1.2.254
    direction = 1;               // SerialDirection OUT
    baud_code = 3;               // BaudRate 9600
    data_bits_code = 3;          // DataBits 8
    stop_bits_code = 1;          // StopBits 1
    parity_code = 0x10;          // Parity None
    reserved = 0;                // no entry
    ready_busy = 1;              // ReadyBusy Enabled
    xon_xoff = 0;                // XonXoff Disabled
    reserved_tail = {};          // no entry
    flags = 0x09;                // Novell Y, Apple N, LAT N, and the fixed bit
    banner_on = 1;               // Banner ON
    pdl_mask = sample_masks;     // Port1 PCL PS, Port2 ascii, Port3 UNUSED, Port4 all
    powerup_status = 0;          // PowerUp off
    return s;
}

struct outcome {
    settings read;
    std::optional<std::string> report; // the error report, when the file was refused
};

// Reads a settings file of the given bytes.
outcome read_text(const std::string &text) {
    outcome o;
    o.read = initial_settings();
    std::FILE *file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr)
        return o;
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    o.report = error_report([&] { reader::read_configuration_file(file, o.read); });
    std::fclose(file);
    return o;
}

void expect_settings(const std::string &text, const settings &expected) {
    outcome o = read_text(text);
    EXPECT_FALSE(o.report) << *o.report;
    EXPECT_EQ(o.read, expected);
}

void expect_refused(const std::string &text, const std::string &message) {
    outcome o = read_text(text);
    ASSERT_TRUE(o.report) << "accepted";
    EXPECT_EQ(*o.report, report_of(message));
}

TEST(reader, reads_the_sample_file) {
    expect_settings(sample_text(), sample_settings());
    // The tests below find each entry of the sample at its line.
    auto lines = sample_lines();
    ASSERT_EQ(lines.size(), sample_names.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), sample_names[i]) << "line " << i;
}

TEST(reader, takes_entries_by_position_whatever_their_names) {
    auto lines = sample_lines();
    for (std::size_t i = ip_line; i < lines.size(); ++i) {
        std::string name = "N";
        name += std::to_string(i);
        lines[i].replace(0, lines[i].find(' '), name);
    }
    expect_settings(join(lines), sample_settings());
}

TEST(reader, checks_an_entry_by_the_rule_of_its_place) {
    auto lines = sample_lines();
    std::swap(lines[mask_line], lines[forwarding_line]);
    expect_refused(join(lines), netmask_message);
}

TEST(reader, passes_over_comment_pairs_between_word_pair_entries) {
    auto lines = sample_lines();
    lines.insert(lines.begin() + forwarding_line, "# one");
    expect_settings(join(lines), sample_settings());
    // A comment of three words leaves its third word as the name of a pair
    // whose value is the next line's name.
    lines[forwarding_line] = "# one two";
    expect_refused(join(lines), forwarding_message);
}

TEST(reader, takes_a_one_word_comment_with_the_next_name) {
    // "#" and "Forwarding" are passed over; "N" and "BasePort" are then
    // read as the entry, and "BasePort" starts with no Y or N.
    auto lines = sample_lines();
    lines.insert(lines.begin() + forwarding_line, "#");
    expect_refused(join(lines), forwarding_message);
}

TEST(reader, passes_over_comment_lines_before_the_address) {
    auto lines = sample_lines();
    for (int i = 0; i < 5; ++i)
        lines.insert(lines.begin(), "#" + std::string(78, 'c')); // 79 characters each
    lines.insert(lines.begin(), "#" + std::string(77, 'c'));     // 78
    lines.insert(lines.begin() + 2, "   # indented, and with words after it");
    expect_settings(join(lines), sample_settings());
}

TEST(reader, ends_with_the_null_message_when_no_address_line_is_read) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"blank line first", "\n" + join(sample_lines())},
        {"empty file", ""},
        {"comments only", "# one\n# two\n#\n"},
        {"name without value", "IPAddress\n"},
        {"only white space", " \t \n"},
        {"the address 0", "IPAddress 0.0.0.0\n"},
        {"the address 0, short", "IPAddress 0\n"},
        {"NUL bytes", std::string(300, '\0') + join(sample_lines())},
        {"one very long word", std::string(10000, 'x')},
    };
    for (const auto &[name, text] : cases) {
        SCOPED_TRACE(name);
        expect_refused(text, address_null_message);
    }
}

TEST(reader, reads_a_long_comment_line_before_the_address_in_pieces) {
    // 100 characters: the first 79, with the '#', are passed over, and the
    // last 21 are the address line.
    std::string tail = "IP 10.1.2.77 trailing";
    ASSERT_EQ(tail.size(), 21u);
    auto lines = sample_lines();
    lines[comment_line] = "#" + std::string(78, 'c') + tail;
    lines.erase(lines.begin() + ip_line);
    settings expected = sample_settings();
    expected.net.ip_address = 0x0A01024D;
    expect_settings(join(lines), expected);
}

TEST(reader, passes_over_an_address_line_with_an_inline_comment) {
    // The subnet mask line becomes the address line, and 255 is refused.
    expect_refused(sample_with(ip_line, "10.1.2.3 # the print server"), address_message);
}

TEST(reader, checks_the_address) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.1.2.255", address_message},
        {"255.1.2.3", address_message},
        {"10.1.2.x", address_message},
        {"10.1.2.0003", address_message}, // a part of more than three characters
    };
    for (const auto &[value, message] : cases) {
        SCOPED_TRACE(value);
        expect_refused(sample_with(ip_line, value), message);
    }
}

TEST(reader, stops_without_error_where_the_file_ends) {
    auto lines = sample_lines();
    lines.resize(mask_line + 1);
    settings expected = initial_settings();
    expected.net.ip_address = 0x0A010203;
    expected.net.subnet_mask = 0xFFFFFF00;
    expect_settings(join(lines), expected);
    // A last line without a line end is read like any other.
    std::string text = join(lines);
    text.pop_back();
    expect_settings(text, expected);
    // A pair that has only its name when the file ends is not read.
    expect_settings(join(lines) + "Forwarding", expected);
}

TEST(reader, names_the_first_entry_a_short_file_leaves_out) {
    // Cut after each line of the sample from the address on: the line after
    // the cut is the entry named, by the sample's name for it.
    const auto lines = sample_lines();
    for (std::size_t kept = ip_line + 1; kept < lines.size(); ++kept) {
        SCOPED_TRACE(kept);
        const std::string entry = std::to_string(kept);
        const std::string rest = kept + 1 == lines.size()
                                     ? "it is sent as its default"
                                     : "entries " + entry + " to 27 are sent as their defaults";
        testing::internal::CaptureStderr();
        outcome o = read_text(join({lines.begin(), lines.begin() + static_cast<long>(kept)}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "vorset: vorprint.conf ends after line " + entry + ", before entry " + entry +
                      " (" + sample_names[kept] + "): " + rest + "\n");
        EXPECT_FALSE(o.report);
    }
    // The whole sample says nothing.
    testing::internal::CaptureStderr();
    read_text(sample_text());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(reader, reads_a_last_line_without_line_end) {
    std::string text = sample_with(powerup_line, "ON");
    text.pop_back();
    settings expected = sample_settings();
    expected.net.powerup_status = 1;
    expect_settings(text, expected);
}

// One value of a word-pair entry: accepted with a field's value, or refused.
struct value_row {
    std::size_t entry_line;
    std::string value;
    std::string message;        // empty: accepted
    void (*expect)(settings &); // the change from the sample when accepted
};

void check_values(const std::vector<value_row> &rows) {
    for (const value_row &r : rows) {
        SCOPED_TRACE(sample_lines()[r.entry_line] + " -> " + r.value.substr(0, 60));
        std::string text = sample_with(r.entry_line, r.value);
        if (!r.message.empty()) {
            expect_refused(text, r.message);
            continue;
        }
        settings expected = sample_settings();
        r.expect(expected);
        expect_settings(text, expected);
    }
}

TEST(reader, reads_yes_no_values_by_their_first_character) {
    check_values({
        {forwarding_line, "yes", "", [](settings &s) { s.net.forward_broadcast = 1; }},
        {forwarding_line, "Y", "", [](settings &s) { s.net.forward_broadcast = 1; }},
        {forwarding_line, "y", "", [](settings &s) { s.net.forward_broadcast = 1; }},
        {forwarding_line, "Yellow", "", [](settings &s) { s.net.forward_broadcast = 1; }},
        {forwarding_line, "No", "", [](settings &) {}},
        {forwarding_line, "nil", "", [](settings &) {}},
        {forwarding_line, "true", forwarding_message, nullptr},
        {forwarding_line, "1", forwarding_message, nullptr},
        {keepalive_line, "n", "", [](settings &s) { s.net.keepalive = 0; }},
        {keepalive_line, "0", keepalive_message, nullptr},
        {ethernet_line, "no", "", [](settings &s) { s.net.ethernet = 0; }},
        {ethernet_line, "x", ethernet_message, nullptr},
        {novell_line, "n", "", [](settings &s) { s.flags = 0x08; }},
        {novell_line, "on", novell_message, nullptr},
        {apple_line, "yes", "", [](settings &s) { s.flags = 0x0B; }},
        {apple_line, "off", apple_message, nullptr},
        {lat_line, "Y", "", [](settings &s) { s.flags = 0x19; }},
        {lat_line, "1", lat_message, nullptr},
    });
}

TEST(reader, reads_numbers_of_digits_only_within_32_bits) {
    check_values({
        {base_port_line, "0515", "", [](settings &) {}},
        {base_port_line, "00000000000515", "", [](settings &) {}},
        {base_port_line, "2147483647", "", [](settings &s) { s.net.base_port = 2147483647; }},
        {base_port_line, "-1", base_port_message, nullptr},
        {base_port_line, "+515", base_port_message, nullptr},
        {base_port_line, "515/tcp", base_port_message, nullptr},
        {base_port_line, "2147483648", base_port_message, nullptr},
        {base_port_line, "99999999999", base_port_message, nullptr},
        {mtu_line, "70000", "", [](settings &s) { s.net.mtu = 4464; }},
        {mtu_line, "65535", "", [](settings &s) { s.net.mtu = -1; }},
        {mtu_line, "0001500", "", [](settings &s) { s.net.mtu = 1500; }},
        {mtu_line, "2147483647", "", [](settings &s) { s.net.mtu = -1; }},
        {mtu_line, "4294967872", mtu_message, nullptr}, // 576 beyond 32 bits
        {mtu_line, "1.5", mtu_message, nullptr},
    });
}

TEST(reader, sends_the_broadcast_value_it_accepts) {
    check_values({
        {broadcast_line, "1", "", [](settings &s) { s.net.broadcast = 1; }},
        {broadcast_line, "0", "", [](settings &) {}},
        {broadcast_line, "10", "", [](settings &s) { s.net.broadcast = 1; }},
        {broadcast_line, "2", broadcast_message, nullptr},
    });
}

TEST(reader, checks_the_subnet_mask_and_the_router) {
    check_values({
        {mask_line, "255.255.0.0", "", [](settings &s) { s.net.subnet_mask = 0xFFFF0000; }},
        {mask_line, "254.0.0.0", netmask_message, nullptr},
        {mask_line, "255.255.0255.0", netmask_message, nullptr},
        {router_line, "0.0.0.0", "", [](settings &s) { s.net.default_router = 0; }},
        {router_line, "10.1.2.1", "", [](settings &s) { s.net.default_router = 0x0A010201; }},
        {router_line, "10.1.3.1", router_subnet_message, nullptr},
        {router_line, "10.1.2.255", router_message, nullptr},
        {router_line, "10.1.2.0254", router_message, nullptr},
    });
}

TEST(reader, reads_the_serial_direction_and_serial_words) {
    check_values({
        {direction_line, "out", "", [](settings &) {}},
        {direction_line, "In", "", [](settings &s) { s.direction = 0; }},
        {direction_line, "Output", direction_message, nullptr},
        {baud_line, "115200", "", [](settings &s) { s.serial.baud_code = 8; }},
        {baud_line, "fast", baud_message, nullptr},
        {data_bits_line, "7", "", [](settings &s) { s.serial.data_bits_code = 2; }},
        {data_bits_line, "9", data_bits_message, nullptr},
        {stop_bits_line, "1.5", "", [](settings &s) { s.serial.stop_bits_code = 2; }},
        {stop_bits_line, "1.0", stop_bits_message, nullptr},
        {parity_line, "odd", "", [](settings &s) { s.serial.parity_code = 4; }},
        {parity_line, "mark", parity_message, nullptr},
        {ready_busy_line, "disabled", "", [](settings &s) { s.serial.ready_busy = 0; }},
        {ready_busy_line, "on", ready_busy_message, nullptr},
        {xon_xoff_line, "ENABLED", "", [](settings &s) { s.serial.xon_xoff = 1; }},
        {xon_xoff_line, "yes", xon_xoff_message, nullptr},
    });
}

TEST(reader, reads_banner_and_power_up_status_in_any_case) {
    check_values({
        {banner_line, "on", "", [](settings &) {}},
        {banner_line, "off", "", [](settings &s) { s.net.banner_on = 0; }},
        {banner_line, "Yes", banner_message, nullptr},
        {powerup_line, "ON", "", [](settings &s) { s.net.powerup_status = 1; }},
        {powerup_line, "Off", "", [](settings &) {}},
        {powerup_line, "1", powerup_message, nullptr},
    });
}

TEST(reader, takes_a_commented_banner_or_power_up_pair_with_its_value_unchanged) {
    struct row {
        std::size_t entry_line;
        std::string line;
        std::string message; // empty: accepted
        void (*expect)(settings &);
    };
    const std::vector<row> rows = {
        {banner_line, "#Banner ON", "", [](settings &) {}},
        {banner_line, "#Banner OFF", "", [](settings &s) { s.net.banner_on = 0; }},
        {banner_line, "#Banner on", banner_message, nullptr},
        {powerup_line, "#PowerUp ON", "", [](settings &s) { s.net.powerup_status = 1; }},
        {powerup_line, "#PowerUp off", powerup_message, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        auto lines = sample_lines();
        lines[r.entry_line] = r.line;
        if (!r.message.empty()) {
            expect_refused(join(lines), r.message);
            continue;
        }
        settings expected = sample_settings();
        r.expect(expected);
        expect_settings(join(lines), expected);
    }
}

TEST(reader, reads_the_description_as_the_rest_of_its_line) {
    struct row {
        std::string name;
        std::vector<std::string> description_lines; // in place of the description line
        std::string stored;
    };
    const std::string d78(78, 'd');
    const std::string d79(79, 'e');
    const std::vector<row> rows = {
        {"spaces kept before the line end", {"SysDescription   two  words \t"}, "two  words \t\n"},
        {"name alone on its line", {"SysDescription", "  Whole next line"}, "Whole next line\n"},
        {"78 characters keep the line end", {"SysDescription " + d78}, d78 + "\n"},
        {"79 characters do not", {"SysDescription " + d79}, d79},
        {"a comment is passed over", {"SysDescription room #12", "Again Printer"}, "Printer\n"},
        {"a comment line without '#' in its rest", {"# Printer server"}, "Printer server\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto lines = sample_lines();
        lines.erase(lines.begin() + description_line);
        lines.insert(lines.begin() + description_line, r.description_lines.begin(),
                     r.description_lines.end());
        settings expected = sample_settings();
        expected.net.sys_description = {};
        r.stored.copy(expected.net.sys_description.data(), r.stored.size());
        expect_settings(join(lines), expected);
    }
}

TEST(reader, reads_every_later_entry_one_line_further_after_a_commented_description) {
    // The object id line then gives the description, the Ethernet line
    // the object id pair, and the router line the Ethernet pair.
    auto lines = sample_lines();
    lines[description_line] = "SysDescription room #12";
    expect_refused(join(lines), ethernet_message);
}

TEST(reader, goes_on_after_the_first_79_characters_of_a_long_description) {
    // The remainder of the line is where the object id pair begins.
    auto lines = sample_lines();
    lines[description_line] = "SysDescription " + std::string(79, 'd') + "Oid 1.3.6.9";
    lines.erase(lines.begin() + object_id_line);
    settings expected = sample_settings();
    expected.net.sys_description = {};
    std::string(79, 'd').copy(expected.net.sys_description.data(), 79);
    expected.net.sys_object_id = {};
    std::string("1.3.6.9").copy(expected.net.sys_object_id.data(), 7);
    expect_settings(join(lines), expected);
}

TEST(reader, stores_an_object_id_of_up_to_32_characters) {
    const std::string id32 = "1.3.6.1.4.1.99999.1.2.3.4.5.6.78";
    ASSERT_EQ(id32.size(), 32u);
    check_values({
        {object_id_line, id32, "",
         [](settings &s) {
             s.net.sys_object_id = {};
             std::string("1.3.6.1.4.1.99999.1.2.3.4.5.6.78").copy(s.net.sys_object_id.data(), 32);
         }},
        {object_id_line, "any#word!", "",
         [](settings &s) {
             s.net.sys_object_id = {};
             std::string("any#word!").copy(s.net.sys_object_id.data(), 9);
         }},
        {object_id_line, id32 + "9", object_id_message, nullptr},
        {object_id_line, std::string(500, '1'), object_id_message, nullptr},
    });
}

TEST(reader, refuses_a_value_word_longer_than_its_room) {
    const std::string long_tail(100, 'e');
    check_values({
        {forwarding_line, "Y" + long_tail, forwarding_message, nullptr},
        {base_port_line, std::string(80, '0') + "515", base_port_message, nullptr},
        {base_port_line, std::string(76, '0') + "515", "", [](settings &) {}}, // 79 characters
        {broadcast_line, "1" + long_tail, broadcast_message, nullptr},
        {router_line, "10.1.2.254" + long_tail, router_message, nullptr},
        {direction_line, "OUT" + long_tail, direction_message, nullptr},
        // Serial words have room for 39 characters.
        {baud_line, "9600" + std::string(35, 'x'), "", [](settings &) {}},
        {baud_line, "9600" + std::string(36, 'x'), baud_message, nullptr},
        {stop_bits_line, std::string(40, '1'), stop_bits_message, nullptr},
        {ready_busy_line, "Enabled" + std::string(33, 'x'), ready_busy_message, nullptr},
        {xon_xoff_line, std::string(1000, 'x'), xon_xoff_message, nullptr},
        {banner_line, "ON" + long_tail, banner_message, nullptr},
        {powerup_line, "OFF" + long_tail, powerup_message, nullptr},
    });
}

TEST(reader, reads_long_names_and_long_comment_words_whole) {
    const std::string long_name(300, 'N');
    const std::string long_comment = "#" + std::string(300, 'c');
    auto lines = sample_lines();
    lines[forwarding_line] = long_name + " Y";
    lines.insert(lines.begin() + keepalive_line, long_comment + " " + std::string(300, 'v'));
    lines.insert(lines.begin() + mtu_line + 1, "# " + std::string(300, 'w'));
    settings expected = sample_settings();
    expected.net.forward_broadcast = 1;
    expect_settings(join(lines), expected);
}

// The mask lines' tests below are written for four ports.
static_assert(records::port_count == 4,
              "the mask lines' tests are written for four ports: give each row of "
              "reads_the_mask_lines a line and a mask for the new port, and the tests after it "
              "their port lines and masks");

TEST(reader, reads_the_mask_lines) {
    struct row {
        std::string name;
        std::vector<std::string> mask_lines; // in place of the port lines
        std::array<std::uint8_t, records::port_count> masks;
        std::string message; // empty: accepted
    };
    const std::vector<row> rows = {
        {"keywords in any case", {"P pcl ascii", "P Ps", "P other", "P unused"}, {5, 2, 8, 0}, ""},
        {"UNUSED clears what came before",
         {"P PCL UNUSED PS", "P ASCII UNUSED", "P PS UNUSED", "P PCL"},
         {2, 0, 0, 1},
         ""},
        {"unknown keyword", {"P PostScript", "P PS", "P PS", "P PS"}, {}, pdl_mask_message},
        {"the keyword ON", {"P PCL", "P ON", "P PS", "P PS"}, {}, pdl_mask_message},
        {"comment and name-only lines do not count",
         {"# PCL", "Port1", "   ", "P PCL", "#", "P PS", "P ASCII", "P OTHER"},
         {1, 2, 4, 8},
         ""},
        {"a comment only in a later word does not make a comment",
         {"P PCL #x", "P PS", "P PS", "P PS"},
         {},
         pdl_mask_message},
        {"tabs between the words",
         {"P\tPCL\t PS", "P\tASCII", "P OTHER ", "P PS"},
         {3, 4, 8, 2},
         ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto lines = sample_lines();
        lines.erase(lines.begin() + port1_line, lines.begin() + port4_line + 1);
        lines.insert(lines.begin() + port1_line, r.mask_lines.begin(), r.mask_lines.end());
        if (!r.message.empty()) {
            expect_refused(join(lines), r.message);
            continue;
        }
        settings expected = sample_settings();
        expected.net.pdl_mask = r.masks;
        expect_settings(join(lines), expected);
    }
}

TEST(reader, starts_the_mask_lines_with_the_rest_of_the_banner_line) {
    // White space after the banner value is part of a line without words.
    auto lines = sample_lines();
    lines[banner_line] = "Banner ON   \t ";
    expect_settings(join(lines), sample_settings());
    // A keyword after the banner value makes that rest the first mask line.
    // The four port lines then count for ports 2 to 4 and the last one is
    // read as LAT's pair, whose value PCL is no yes or no.
    lines[banner_line] = "Banner ON Name ASCII";
    expect_refused(join(lines), lat_message);
}

TEST(reader, reads_a_long_mask_line_in_pieces) {
    // 79 characters of the first line count for port 1, the rest for port 2.
    std::string first = "Port1 PCL";
    first += std::string(79 - first.size(), ' ');
    auto lines = sample_lines();
    lines[port1_line] = first + "Port2 OTHER";
    lines.erase(lines.begin() + port2_line);
    lines.insert(lines.begin() + port4_line, "Port5 PS");
    settings expected = sample_settings();
    expected.net.pdl_mask = {0x01, 0x08, 0x00, 0x0F};
    // With one port line too many, "Port5 PS" is read as LAT's pair.
    expect_refused(join(lines), lat_message);
    lines.erase(lines.begin() + port4_line);
    expect_settings(join(lines), expected);
}

TEST(reader, leaves_the_ports_without_a_counted_line_unused) {
    auto lines = sample_lines();
    lines.resize(port2_line + 1);
    settings expected = sample_settings();
    expected.net.pdl_mask = {0x03, 0x04, 0x00, 0x00};
    expected.flags = 0x19; // LAT keeps its bit
    expect_settings(join(lines), expected);
}

} // namespace
