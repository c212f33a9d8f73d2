#include "reader.h"

#include "checks.h"
#include "report.h"
#include "run.h"
#include "serial.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace reader {

namespace {

// Room of a name or value word, and of one read of a line.
constexpr int word_room = 79;
constexpr int line_room = 79;
constexpr int line_buffer_size = line_room + 1;

using line_buffer = std::array<char, line_buffer_size>;

constexpr std::string_view address_message =
    "\n\tReading in Internet Address from configuration file.\n\tEnsure that the parameter is in "
    "the format A.B.C.D where A, B, C, and D \n\tare all numerical values between and inclusive "
    "of 0-254.";
constexpr std::string_view address_null_message =
    "\n\tIP Address is NULL. Please enter a N.I.C. IP address in\n\tthe vorprint.conf file\n";
constexpr std::string_view netmask_message =
    "\n\tReading in Subnet Mask from configuration file.\n\tEnsure that the parameter is in the "
    "format 255.B.C.D where B, C, and D \n\tare all numerical values between and inclusive of "
    "0-255.";
constexpr std::string_view forwarding_message =
    "\n\tReading in Forwarding from configuration file.\n\tEnsure that the parameteris one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\t\tor\tN\tor\tn.\n";
constexpr std::string_view base_port_message =
    "Reading in Base Port Number from configuration file.\nEnsure that the parameter contains "
    "only numerical [0-9] values in it's entry.\n";
constexpr std::string_view keepalive_message =
    "Reading in Keepalive from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\t\tor\tN\tor\tn.\n";
constexpr std::string_view mtu_message =
    "Reading in Max. Transmission Unit from configuration file.\nEnsure that the parameter "
    "contains only numerical [0-9] values in it's entry.\n";
constexpr std::string_view broadcast_message =
    "Reading in Broadcast from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\t1\n\t\t\tor\n\t\t\t\t0.\n";
constexpr std::string_view object_id_message =
    "Reading in System Object ID from configuration file.\nEnsure that the parameter has at most "
    "32 characters.\n";
constexpr std::string_view ethernet_message =
    "Reading in Ethernet from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\t\tor\tN\tor\tn.\n";
constexpr std::string_view router_message =
    "\n\tReading in default router IP Address from configuration file.\n\tEnsure that the "
    "parameter is in the format A.B.C.D where A, B, \n\tC, and D are all numerical values "
    "between and inclusive of 0-254.";
constexpr std::string_view router_subnet_message =
    "\n\tInvalid default router IP address. The router specified \n\tmust be on the same subnet "
    "as the N.I.C. .\n";
constexpr std::string_view direction_message =
    "Invalid serial port direction.  Please specify IN or OUT.";
// The Novell, Apple and LAT texts end after their last "or".
constexpr std::string_view novell_message =
    "Reading in Novell from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\tor";
constexpr std::string_view apple_message =
    "Reading in Apple from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\t\tor";
constexpr std::string_view banner_message =
    "Reading in banner on/off from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tON or OFF\t\n";
// Names ON and OFF although the mask keywords are others.
constexpr std::string_view pdl_mask_message =
    "Reading in pdl mask from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tON or OFF\t\n";
constexpr std::string_view lat_message =
    "Reading in LAT from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\tor\n\n\t\t\t\tN\tor\tn\n\t\tor";
constexpr std::string_view powerup_message =
    "Reading in powerup status on/off from configuration file.\nEnsure that the parameter\nis one "
    "of the following :\n\n\t\t\t\tON or OFF\t\n";

struct keyword_row {
    std::string_view keyword;
    std::uint8_t bits; // 0: the keyword clears the whole mask
};

constexpr auto pdl_keywords = std::to_array<keyword_row>({
    {"PCL", records::pdl_pcl},
    {"PS", records::pdl_ps},
    {"ASCII", records::pdl_ascii},
    {"OTHER", records::pdl_other},
    {"UNUSED", 0},
});

// One whitespace-free word of the file. The whole word is always consumed,
// however long; only its first word_room characters are kept.
struct word {
    std::array<char, word_room + 1> text{};
    int length = 0;          // the word's length, counted up to word_room + 1
    bool holds_hash = false; // '#' in the text as kept, or further on before a NUL
};

bool is_space(int ch) {
    return ch != EOF && checks::is_space(static_cast<char>(ch));
}

// How much of a line the lines that say where show.
constexpr std::size_t shown_room = 100;

// The settings file as the reader takes it, a character at a time, with the
// number and the start of the line it stands in, so that a refused entry
// can be traced to the line its value came from.
struct source {
    std::FILE *file;
    int given_back = EOF;                // a character taken and given back: the next one taken
    long line = 0;                       // the line of the last character taken, counted from 1
    bool line_ended = true;              // that character was a line end, or none was taken yet
    std::array<char, shown_room> text{}; // the line's first bytes, without its line end
    std::size_t length = 0;              // the line's length so far
    int entry = 1;                       // the entry being read, numbered from 1
    bool no_line = false; // entry 1 met the end of the file before a line without '#'
};

int take(source &in) {
    if (in.given_back != EOF) {
        const int ch = in.given_back;
        in.given_back = EOF;
        return ch;
    }
    const int ch = std::getc(in.file);
    if (ch == EOF)
        return ch;
    if (in.line_ended) {
        ++in.line;
        in.length = 0;
        in.line_ended = false;
    }
    if (ch == '\n') {
        in.line_ended = true;
        // The CR of a CR LF line end is no part of the line's text.
        if (in.length > 0 && in.length <= shown_room && in.text[in.length - 1] == '\r')
            --in.length;
        return ch;
    }
    // A NUL byte would end the text where it is shown; it shows as '?', as
    // every other control character does.
    if (in.length < shown_room)
        in.text[in.length] = ch == '\0' ? '?' : static_cast<char>(ch);
    ++in.length;
    return ch;
}

void give_back(source &in, int ch) {
    in.given_back = ch;
}

// Skips white space, line ends included; false when the file ends first.
bool skip_space(source &file) {
    int ch = take(file);
    while (is_space(ch))
        ch = take(file);
    if (ch == EOF)
        return false;
    give_back(file, ch);
    return true;
}

// Reads the next word; the white space after it stays unread. False when
// the file ends before a word.
bool read_word(source &file, word &out) {
    out = word{};
    if (!skip_space(file))
        return false;
    bool past_nul = false; // the text as a string ends at a NUL byte
    for (int ch = take(file); ch != EOF; ch = take(file)) {
        if (is_space(ch)) {
            give_back(file, ch);
            break;
        }
        past_nul = past_nul || ch == '\0';
        out.holds_hash = out.holds_hash || (ch == '#' && !past_nul);
        if (out.length < word_room)
            out.text[static_cast<std::size_t>(out.length)] = static_cast<char>(ch);
        if (out.length <= word_room)
            ++out.length;
    }
    return true;
}

// Reads one line, or its next piece of up to line_room characters, with its
// line end when that fits. A line of exactly line_room characters takes its
// line end along, so that the line end is not left over as a line of its own.
// False when the file ends before a character.
bool read_line(source &file, line_buffer &line) {
    line = line_buffer{};
    std::size_t length = 0;
    int ch = EOF;
    while (length < line_room && (ch = take(file)) != EOF) {
        line[length++] = static_cast<char>(ch);
        if (ch == '\n')
            return true;
    }
    if (length == line_room) {
        int next = take(file);
        if (next != '\n' && next != EOF)
            give_back(file, next);
    }
    return length > 0;
}

// Takes the words of a line one after another.
class line_words {
  public:
    explicit line_words(const char *line) : cursor_(line) {}
    // Copies the next word into out; false when the line has no further word.
    bool take(line_buffer &out) {
        out = line_buffer{};
        while (*cursor_ != '\0' && checks::is_space(*cursor_))
            ++cursor_;
        std::size_t length = 0;
        while (*cursor_ != '\0' && !checks::is_space(*cursor_) && length < line_room)
            out[length++] = *cursor_++;
        return length > 0;
    }

  private:
    const char *cursor_;
};

// Reads the next two words as an entry's name and value. With comments
// passed over, a pair whose name holds '#' is skipped and the next read.
bool read_pair(source &file, word &name, word &value, bool pass_comments) {
    for (;;) {
        if (!read_word(file, name) || !read_word(file, value))
            return false;
        if (!pass_comments || !name.holds_hash)
            return true;
    }
}

bool read_value(source &file, word &value) {
    word name;
    return read_pair(file, name, value, true);
}

// The value's text once it has passed its length check.
char *within_room(word &value, int room, std::string_view message) {
    if (value.length > room)
        run::conf_error(message);
    return value.text.data();
}

// 1 for yes (first character Y or y), 0 for no (N or n), else the message.
std::uint8_t yes_no(word &value, std::string_view message) {
    switch (within_room(value, word_room, message)[0]) {
    case 'Y':
    case 'y':
        return 1;
    case 'N':
    case 'n':
        return 0;
    default:
        run::conf_error(message);
    }
}

bool read_yes_no(source &file, std::uint8_t &field, std::string_view message) {
    word value;
    if (!read_value(file, value))
        return false;
    field = yes_no(value, message);
    return true;
}

bool read_flag_bit(source &file, records::protocol_flags &flags, records::protocol_flags bit,
                   std::string_view message) {
    std::uint8_t on = 0;
    if (!read_yes_no(file, on, message))
        return false;
    flags = on != 0 ? flags | bit : flags & ~bit;
    return true;
}

// A decimal number of digits only that fits a signed 32-bit number.
bool read_number(source &file, std::int32_t &number, std::string_view message) {
    word value;
    if (!read_value(file, value))
        return false;
    const char *text = within_room(value, word_room, message);
    if (checks::valid_number(text) != 1 || !checks::decimal_value(text, number))
        run::conf_error(message);
    return true;
}

// Banner and power-up status: a commented-out pair is not passed over here,
// and its value is compared without the change to capitals.
bool read_on_off(source &file, std::uint8_t &field, std::string_view message) {
    word name;
    word value;
    if (!read_pair(file, name, value, false))
        return false;
    char *text = within_room(value, word_room, message);
    if (!name.holds_hash)
        checks::vrs_upper_case(text);
    if (std::string_view(text) == "ON")
        field = 1;
    else if (std::string_view(text) == "OFF")
        field = 0;
    else
        run::conf_error(message);
    return true;
}

// Entry 1: the first line that holds no '#'. Its check runs even when the
// file has no such line; the value is then empty and gives the NULL message.
bool read_ip_address(source &file, records::settings &to) {
    line_buffer line{};
    line_buffer name{};
    line_buffer value{};
    file.no_line = true;
    while (read_line(file, line))
        if (checks::is_in(line.data(), '#') == 0) {
            file.no_line = false;
            line_words words(line.data());
            if (words.take(name))
                words.take(value);
            break;
        }
    std::uint32_t address = 0;
    if (checks::valid_address(value.data(), address) != 1)
        run::conf_error(address_message);
    if (address == 0)
        run::conf_error(address_null_message);
    to.net.ip_address = address;
    return true;
}

bool read_subnet_mask(source &file, records::settings &to) {
    word value;
    if (!read_value(file, value))
        return false;
    std::uint32_t mask = checks::valid_netmask(within_room(value, word_room, netmask_message));
    if (mask == 0)
        run::conf_error(netmask_message);
    to.net.subnet_mask = mask;
    return true;
}

bool read_forwarding(source &file, records::settings &to) {
    return read_yes_no(file, to.net.forward_broadcast, forwarding_message);
}

bool read_base_port(source &file, records::settings &to) {
    return read_number(file, to.net.base_port, base_port_message);
}

bool read_keepalive(source &file, records::settings &to) {
    return read_yes_no(file, to.net.keepalive, keepalive_message);
}

// The MTU keeps the low 16 bits of its number.
bool read_mtu(source &file, records::settings &to) {
    std::int32_t number = 0;
    if (!read_number(file, number, mtu_message))
        return false;
    to.net.mtu = static_cast<std::int16_t>(static_cast<std::uint16_t>(number & 0xFFFF));
    return true;
}

bool read_broadcast(source &file, records::settings &to) {
    word value;
    if (!read_value(file, value))
        return false;
    switch (within_room(value, word_room, broadcast_message)[0]) {
    case '1':
        to.net.broadcast = 1;
        break;
    case '0':
        to.net.broadcast = 0;
        break;
    default:
        run::conf_error(broadcast_message);
    }
    return true;
}

// Entry 8: a name, then the rest of the line after the white space that
// follows it (line ends included). A rest holding '#' is a comment.
bool read_sys_description(source &file, records::settings &to) {
    line_buffer rest{};
    do {
        word name;
        if (!read_word(file, name) || !skip_space(file) || !read_line(file, rest))
            return false;
    } while (checks::is_in(rest.data(), '#') != 0);
    // Only the text up to its terminator is kept; the rest of the field is zeros.
    to.net.sys_description = {};
    std::memcpy(to.net.sys_description.data(), rest.data(), std::strlen(rest.data()));
    return true;
}

bool read_sys_object_id(source &file, records::settings &to) {
    word value;
    if (!read_value(file, value))
        return false;
    const char *text = within_room(value, records::sys_object_id_room, object_id_message);
    if (checks::valid_snmp(text) != 1)
        run::conf_error(object_id_message);
    to.net.sys_object_id = {};
    std::memcpy(to.net.sys_object_id.data(), text, std::strlen(text));
    return true;
}

bool read_ethernet(source &file, records::settings &to) {
    return read_yes_no(file, to.net.ethernet, ethernet_message);
}

bool read_default_router(source &file, records::settings &to) {
    word value;
    if (!read_value(file, value))
        return false;
    std::uint32_t router = 0;
    if (checks::valid_address(within_room(value, word_room, router_message), router) != 1)
        run::conf_error(router_message);
    if (checks::valid_router(router, to.net.ip_address, to.net.subnet_mask) == 0)
        run::conf_error(router_subnet_message);
    to.net.default_router = router;
    return true;
}

bool read_serial_direction(source &file, records::settings &to) {
    word value;
    if (!read_value(file, value))
        return false;
    char *text = within_room(value, word_room, direction_message);
    checks::vrs_upper_case(text);
    if (std::string_view(text) == "IN")
        to.direction = records::direction_in;
    else if (std::string_view(text) == "OUT")
        to.direction = records::direction_out;
    else
        run::conf_error(direction_message);
    return true;
}

// Entries 13 to 18: serial word item goes to its own parser.
template <int item> bool read_serial_item(source &file, records::settings &to) {
    word value;
    if (!read_value(file, value))
        return false;
    char *text = within_room(value, serial::word_room, serial::item_message(item));
    serial::get_vrs_serl_item[item](text, to.serial);
    return true;
}

bool read_novell(source &file, records::settings &to) {
    return read_flag_bit(file, to.flags, records::protocol_novell, novell_message);
}

bool read_apple(source &file, records::settings &to) {
    return read_flag_bit(file, to.flags, records::protocol_apple, apple_message);
}

bool read_banner(source &file, records::settings &to) {
    return read_on_off(file, to.net.banner_on, banner_message);
}

// Applies a mask line to its port. False when the line does not count: no
// word, a name holding '#', or no keyword after the name.
bool apply_mask_line(const char *line, std::uint8_t &mask) {
    line_words words(line);
    line_buffer name{};
    line_buffer keyword{};
    if (!words.take(name) || checks::is_in(name.data(), '#') != 0 || !words.take(keyword))
        return false;
    mask = 0;
    do {
        checks::vrs_upper_case(keyword.data());
        const keyword_row *found = nullptr;
        for (const keyword_row &row : pdl_keywords)
            if (row.keyword == keyword.data())
                found = &row;
        if (found == nullptr)
            run::conf_error(pdl_mask_message);
        mask = found->bits == 0 ? 0 : static_cast<std::uint8_t>(mask | found->bits);
    } while (words.take(keyword));
    return true;
}

// Entries 22 to 25, read by lines: the first line read is normally the rest
// of the banner line, which holds no word and does not count.
bool read_pdl_masks(source &file, records::settings &to) {
    to.net.pdl_mask = {};
    line_buffer line{};
    const int first_entry = file.entry;
    for (std::uint8_t &mask : to.net.pdl_mask) {
        file.entry = first_entry + static_cast<int>(&mask - to.net.pdl_mask.data());
        do
            if (!read_line(file, line))
                return false;
        while (!apply_mask_line(line.data(), mask));
    }
    return true;
}

bool read_lat(source &file, records::settings &to) {
    return read_flag_bit(file, to.flags, records::protocol_lat, lat_message);
}

bool read_powerup_status(source &file, records::settings &to) {
    return read_on_off(file, to.net.powerup_status, powerup_message);
}

// Reads one entry (or, for the mask lines, four); false when the file ended
// before the entry was delivered, which ends the reading without an error.
using entry_reader = bool (*)(source &file, records::settings &to);

constexpr auto entries = std::to_array<entry_reader>({
    read_ip_address,
    read_subnet_mask,
    read_forwarding,
    read_base_port,
    read_keepalive,
    read_mtu,
    read_broadcast,
    read_sys_description,
    read_sys_object_id,
    read_ethernet,
    read_default_router,
    read_serial_direction,
    read_serial_item<0>,
    read_serial_item<1>,
    read_serial_item<2>,
    read_serial_item<3>,
    read_serial_item<4>,
    read_serial_item<5>,
    read_novell,
    read_apple,
    read_banner,
    read_pdl_masks,
    read_lat,
    read_powerup_status,
});
// 27 entries: the port_count mask lines are read by one reader.
static_assert(entries.size() + records::port_count - 1 == 27,
              "the settings file has 27 entries, a reader in entries for each but the port masks, "
              "which read_pdl_masks reads (records::port_count of them): a new entry or port "
              "changes this count, and vorset(8) says it");

// The name that the sample settings file gives each entry, for the lines
// that say where.
constexpr auto entry_names = std::to_array<std::string_view>({
    "IPAddress",     "SubnetMask",      "Forwarding",     "BasePort",    "Keepalive",
    "MTU",           "Broadcast",       "SysDescription", "SysObjectID", "Ethernet",
    "DefaultRouter", "SerialDirection", "BaudRate",       "DataBits",    "StopBits",
    "Parity",        "ReadyBusy",       "XonXoff",        "Novell",      "Apple",
    "Banner",        "Port1",           "Port2",          "Port3",       "Port4",
    "LAT",           "PowerUp",
});
static_assert(entry_names.size() == 27, "a name in entry_names for each of the 27 entries");

constexpr std::string_view where_start = "vorset: ";
constexpr const char *value_line_text =
    "%s:%ld: the value of entry %d (%.*s) was read from \"%.*s\"";
constexpr const char *cut_value_line_text =
    "%s:%ld: the value of entry %d (%.*s) was read from \"%.*s\" (the first %zu of its %zu "
    "bytes)";
constexpr const char *no_line_text = "%s: the file holds no line without '#' for entry %d (%.*s)";
constexpr const char *ended_text =
    "%s ends after line %ld, before entry %d (%.*s): entries %d to %zu are sent as their defaults";
constexpr const char *ended_at_last_text =
    "%s ends after line %ld, before entry %d (%.*s): it is sent as its default";

// The file being read, while it is.
source *reading = nullptr;

std::string_view entry_name(const source &in) {
    return entry_names[static_cast<std::size_t>(in.entry - 1)];
}

// The file has ended before in.entry: that entry and every later one keep
// their initial values.
void say_defaults(const source &in) {
    const std::string_view name = entry_name(in);
    if (static_cast<std::size_t>(in.entry) == entry_names.size())
        report::line(where_start, "", ended_at_last_text, settings_file_name, in.line, in.entry,
                     static_cast<int>(name.size()), name.data());
    else
        report::line(where_start, "", ended_text, settings_file_name, in.line, in.entry,
                     static_cast<int>(name.size()), name.data(), in.entry, entry_names.size());
}

} // namespace

void say_where() {
    source *in = reading;
    reading = nullptr;
    if (in == nullptr)
        return;
    const std::string_view name = entry_name(*in);
    const int name_length = static_cast<int>(name.size());
    if (in->no_line) {
        report::line(where_start, "", no_line_text, settings_file_name, in->entry, name_length,
                     name.data());
        return;
    }
    // The run ends here: the rest of the line is read only to be shown.
    in->given_back = EOF; // already part of the line's text
    while (!in->line_ended && take(*in) != EOF) {
    }
    const std::size_t kept = in->length < shown_room ? in->length : shown_room;
    if (kept == in->length)
        report::line(where_start, "", value_line_text, settings_file_name, in->line, in->entry,
                     name_length, name.data(), static_cast<int>(kept), in->text.data());
    else
        report::line(where_start, "", cut_value_line_text, settings_file_name, in->line, in->entry,
                     name_length, name.data(), static_cast<int>(kept), in->text.data(), kept,
                     in->length);
}

void read_configuration_file(std::FILE *file, records::settings &to) {
    source in{file};
    reading = &in;
    for (entry_reader read_entry : entries) {
        if (!read_entry(in, to)) {
            say_defaults(in);
            break;
        }
        ++in.entry;
    }
    reading = nullptr;
}

} // namespace reader
