#include "device.h"

#include <cups/backend.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace device {
namespace {

constexpr std::string_view scheme = "vorprint";
constexpr std::string_view expected = "expected vorprint://HOST[:PORT][/?OPTIONS]";
// The largest contimeout: a day.
constexpr int max_contimeout = 24 * 60 * 60;
constexpr int max_copies = 9999;

// A yes-or-no value of an option, in any case.
struct boolean_row {
    std::string_view text;
    bool value;
};
constexpr boolean_row booleans[] = {
    {"yes", true}, {"on", true}, {"true", true}, {"no", false}, {"off", false}, {"false", false},
};

// 1 for a yes, 0 for a no, -1 for neither.
int boolean_value(std::string_view text) {
    for (const auto &row : booleans)
        if (text.size() == row.text.size() &&
            strncasecmp(text.data(), row.text.data(), text.size()) == 0)
            return row.value ? 1 : 0;
    return -1;
}

// The first count characters of text (all of them when it is shorter).
std::string_view head_of(std::string_view text, std::size_t count) {
    return std::string_view(text.data(), count < text.size() ? count : text.size());
}

// The characters of text from from on (none when it is shorter).
std::string_view tail_of(std::string_view text, std::size_t from) {
    return from < text.size() ? std::string_view(text.data() + from, text.size() - from)
                              : std::string_view();
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A host name or dotted address: letters, digits, '.' and '-', not
// beginning with '-' or '.'.
bool valid_host(std::string_view host) {
    if (host.empty() || host.size() >= text_size || host[0] == '-' || host[0] == '.')
        return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-'))
            return false;
    return true;
}

// A decimal without sign, in [low, high]; -1 otherwise.
int bounded_number(std::string_view text, int low, int high) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
        value > high)
        return -1;
    return value;
}

// The URI's host and port as written: after "//" up to the path or options.
std::string_view authority(std::string_view text) {
    size_t start = text.find("//");
    if (start == std::string_view::npos)
        return {};
    text.remove_prefix(start + 2);
    return head_of(text, text.find_first_of("/?"));
}

// The host as written: the authority up to its port, which begins at the
// first ':' ("host:12:13" has the port "12:13").
std::string_view written_host(std::string_view text) {
    std::string_view auth = authority(text);
    if (!auth.empty() && auth[0] == '[')
        return head_of(auth, auth.find(']') + 1);
    return head_of(auth, auth.find(':'));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The host as written with its %XX escapes decoded, NUL bytes kept, into
// out; its length, or -1 for a bad escape or a host longer than size.
int decoded_host(std::string_view written, char *out, std::size_t size) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        char c = written[i];
        if (c == '%') {
            const int high = i + 2 < written.size() ? hex_digit(written[i + 1]) : -1;
            const int low = high >= 0 ? hex_digit(written[i + 2]) : -1;
            if (low < 0)
                return -1;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        if (length == size)
            return -1;
        out[length++] = c;
    }
    return static_cast<int>(length);
}

// A character of a host name as libcups lets it stand in a URI (before its
// escapes are decoded).
bool uri_host_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~%!$&'()*+,;=\\").find(c) != std::string_view::npos;
}

bool is_hex(char c) {
    return hex_digit(c) >= 0;
}

// Copies from into out (size bytes), decoding %XX, as libcups copies a part
// of a URI: false for a bad escape or a byte that is a control, a space or
// not ASCII; bytes beyond out's room are passed over unchecked, as there.
bool copy_decoded(std::string_view from, char *out, std::size_t size) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (length + 1 >= size)
            continue;
        const unsigned char c = static_cast<unsigned char>(from[i]);
        if (c == '%') {
            if (i + 2 >= from.size() || !is_hex(from[i + 1]) || !is_hex(from[i + 2])) {
                out[length] = '\0';
                return false;
            }
            out[length++] = static_cast<char>(hex_digit(from[i + 1]) * 16 + hex_digit(from[i + 2]));
            i += 2;
        } else if (c <= 0x20 || c >= 0x7f) {
            out[length] = '\0';
            return false;
        } else {
            out[length++] = static_cast<char>(c);
        }
    }
    out[length] = '\0';
    return true;
}

// An IPv6 literal after its '[': libcups's checks, so that what follows it
// is looked at only when libcups would look; the rest after its ']'.
bool separate_ipv6(std::string_view &rest, char *host) {
    std::size_t at = 1;
    if (at < rest.size() && rest[at] == 'v') {
        for (++at; at < rest.size() && is_hex(rest[at]); ++at) {
        }
        if (at >= rest.size() || rest[at] != '.')
            return false;
        ++at;
    }
    const std::size_t close = rest.find(']', at);
    if (!copy_decoded(head_of(tail_of(rest, at), close - at), host, text_size) ||
        close == std::string_view::npos)
        return false;
    for (char *c = host; *c != '\0'; ++c) {
        if (*c == '+') {
            *c = '%';
            break;
        }
        if (*c == '%')
            break;
        if (*c != ':' && *c != '.' && !is_hex(*c))
            return false;
    }
    rest = tail_of(rest, close + 1);
    return true;
}

// The port after ':': a decimal from 1 to 65535, leading zeros allowed,
// ended by the path or the end; its value, or -1.
int separate_port(std::string_view &rest) {
    std::size_t at = 1;
    long value = 0;
    if (at >= rest.size() || rest[at] < '0' || rest[at] > '9')
        return -1;
    for (; at < rest.size() && rest[at] >= '0' && rest[at] <= '9'; ++at)
        if ((value = value * 10 + (rest[at] - '0')) > 65535)
            return -1;
    if (value == 0 || (at < rest.size() && rest[at] != '/'))
        return -1;
    rest = tail_of(rest, at);
    return static_cast<int>(value);
}

// The blanks that end a name or a value of the job's options.
bool option_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Writes "bad device URI "URI": WHAT" into error; CUPS_BACKEND_STOP.
int fail(char *error, std::size_t size, const char *uri_text, std::string_view what) {
    std::snprintf(error, size, "bad device URI \"%s\": %.*s", uri_text,
                  static_cast<int>(what.size()), what.data());
    return CUPS_BACKEND_STOP;
}

// The same with the faulty part: "... WHAT "VALUE"".
int fail(char *error, std::size_t size, const char *uri_text, std::string_view what,
         std::string_view value) {
    std::snprintf(error, size, "bad device URI \"%s\": %.*s \"%.*s\"", uri_text,
                  static_cast<int>(what.size()), what.data(), static_cast<int>(value.size()),
                  value.data());
    return CUPS_BACKEND_STOP;
}

// One option of the query, "name=value" or "name"; written is the option
// as the URI writes it, for the messages.
int take_option(std::string_view item, std::string_view written, uri &out, const char *text,
                char *error, std::size_t size) {
    size_t eq = item.find('=');
    std::string_view name = head_of(item, eq);
    std::string_view value = eq == std::string_view::npos ? "" : tail_of(item, eq + 1);
    if (equal_nocase(name, "banner")) {
        int yes = boolean_value(value);
        if (yes < 0)
            return fail(error, size, text, "bad value of the option", written);
        out.banner = yes == 1;
    } else if (equal_nocase(name, "waiteof")) {
        int yes = boolean_value(value);
        if (yes < 0)
            return fail(error, size, text, "bad value of the option", written);
        out.waiteof = yes == 1;
    } else if (equal_nocase(name, "contimeout")) {
        int seconds = bounded_number(value, 1, max_contimeout);
        if (seconds < 0)
            return fail(error, size, text, "bad value of the option", written);
        out.contimeout = seconds;
    } else if (out.unknown_count < max_unknown) {
        std::snprintf(out.unknown[out.unknown_count++], text_size, "%.*s",
                      static_cast<int>(item.size()), item.data());
    }
    return CUPS_BACKEND_OK;
}

} // namespace

int parse_uri(const char *text, uri &out, char *error, std::size_t size) {
    out = uri{};
    out.banner = true;
    out.waiteof = true;
    if (text == nullptr || *text == '\0') {
        std::snprintf(error, size, "no device URI: %.*s", static_cast<int>(expected.size()),
                      expected.data());
        return CUPS_BACKEND_STOP;
    }
    // The options go after '?', with or without the '/' before it.
    char head[1024];
    std::string_view whole = text;
    size_t question = whole.find('?');
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : tail_of(whole, question + 1);
    if (std::snprintf(head, sizeof head, "%.*s", static_cast<int>(whole.size() - query.size()),
                      text) >= static_cast<int>(sizeof head))
        return fail(error, size, text, "too long");
    if (question != std::string_view::npos)
        head[question] = '\0';

    uri_parts parts;
    if (!separate(std::string_view(head), parts) || parts.how == separation::bad_user ||
        parts.how == separation::bad_path) {
        std::snprintf(error, size, "bad device URI \"%s\": %.*s", text,
                      static_cast<int>(expected.size()), expected.data());
        return CUPS_BACKEND_STOP;
    }
    std::string_view as_written = written_host(head);
    if (!as_written.empty() && as_written[0] == '[')
        return fail(error, size, text, "the print server speaks IPv4 only");
    // A URI's host has its escapes decoded and is cut at a NUL; the whole of
    // it, decoded, must be a host name.
    char decoded[text_size];
    const int decoded_length = decoded_host(as_written, decoded, sizeof decoded);
    if (parts.how == separation::bad_host || parts.user[0] != '\0' || decoded_length < 0 ||
        !valid_host(std::string_view(decoded, static_cast<std::size_t>(decoded_length))))
        return fail(error, size, text, "bad host name", as_written);
    if (parts.how == separation::bad_port) {
        std::string_view auth = authority(head);
        return fail(error, size, text, "bad port", tail_of(auth, auth.find(':') + 1));
    }
    if (parts.path[0] != '\0' && std::strcmp(parts.path, "/") != 0)
        return fail(error, size, text, "unexpected path", parts.path);
    std::snprintf(out.host, sizeof out.host, "%.*s", decoded_length, decoded);
    out.port = parts.port == 0 ? default_port : parts.port;

    // Options are separated by '&' or '+', as in CUPS's own network
    // backends.
    while (!query.empty()) {
        size_t end = query.find_first_of("&+");
        std::string_view item = head_of(query, end);
        // An empty value cut by a '+' (contimeout=+5) is quoted with what
        // follows up to the next '&', as written.
        std::string_view written = item;
        if (item.ends_with('=') && end != std::string_view::npos && query[end] == '+')
            written = head_of(query, query.find('&'));
        query = end == std::string_view::npos ? std::string_view() : tail_of(query, end + 1);
        if (item.empty())
            continue;
        if (take_option(item, written, out, text, error, size) != CUPS_BACKEND_OK)
            return CUPS_BACKEND_STOP;
    }
    return CUPS_BACKEND_OK;
}

bool separate(std::string_view head, uri_parts &out) {
    out = uri_parts{};
    if (head.size() < scheme.size() + 3 || !equal_nocase(head_of(head, scheme.size()), scheme) ||
        tail_of(head, scheme.size()).substr(0, 3) != "://")
        return false;
    std::string_view rest = tail_of(head, scheme.size() + 3);
    out.how = separation::bad_user;
    const std::size_t at = rest.find_first_of("@/");
    if (at != std::string_view::npos && rest[at] == '@') {
        if (!copy_decoded(head_of(rest, at), out.user, sizeof out.user)) {
            out.user[0] = '\0';
            return true;
        }
        rest = tail_of(rest, at + 1);
    }
    out.how = separation::bad_host;
    if (!rest.empty() && rest[0] == '[') {
        if (!separate_ipv6(rest, out.host)) {
            out.host[0] = '\0';
            return true;
        }
    } else {
        const std::size_t end = rest.find_first_of(":/");
        for (char c : head_of(rest, end))
            if (!uri_host_character(c))
                return true;
        if (!copy_decoded(head_of(rest, end), out.host, sizeof out.host)) {
            out.host[0] = '\0';
            return true;
        }
        rest = tail_of(rest, end == std::string_view::npos ? rest.size() : end);
    }
    if (!rest.empty() && rest[0] == ':') {
        out.how = separation::bad_port;
        if ((out.port = separate_port(rest)) < 0) {
            out.port = 0;
            return true;
        }
    }
    if (rest.empty()) {
        out.how = separation::no_path;
        out.path[0] = '/';
        return true;
    }
    out.how = separation::ok;
    if (!copy_decoded(rest, out.path, sizeof out.path)) {
        out.how = separation::bad_path;
        out.path[0] = '\0';
    }
    return true;
}

option_reader read_options(const char *options) {
    std::string_view rest = options ? options : "";
    // A list in braces, "{a=1 b=2}", is read without them.
    if (rest.size() > 1 && rest.front() == '{' && rest.back() == '}')
        rest = rest.substr(1, rest.size() - 2);
    while (!rest.empty() && option_blank(rest[0]))
        rest.remove_prefix(1);
    return {rest};
}

bool next_option(option_reader &reader, std::string_view &name, char *value, std::size_t size,
                 std::size_t &length) {
    std::string_view &rest = reader.rest;
    length = 0;
    const auto put = [&](char c) {
        if (length + 1 < size)
            value[length] = c;
        ++length;
    };
    const auto finish = [&] {
        value[length < size ? length : size - 1] = '\0';
        return true;
    };
    for (;;) {
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != '=' && !option_blank(rest[end]))
            ++end;
        // A list that goes on with '=' or is over ends here.
        if (end == 0) {
            rest = {};
            return false;
        }
        name = head_of(rest, end);
        rest.remove_prefix(end);
        while (!rest.empty() && option_blank(rest[0]))
            rest.remove_prefix(1);
        if (rest.empty() || rest[0] != '=') {
            const bool no = name.size() >= 2 && equal_nocase(head_of(name, 2), "no");
            if (no)
                name.remove_prefix(2);
            // "no" alone names nothing and is passed over.
            if (name.empty())
                continue;
            for (char c : no ? std::string_view("false") : std::string_view("true"))
                put(c);
            return finish();
        }
        rest.remove_prefix(1);
        while (!rest.empty() && !option_blank(rest[0])) {
            const char c = rest[0];
            if (c == '\'' || c == '"') {
                // A quoted text, blanks and all; a backslash takes the next character as it is.
                rest.remove_prefix(1);
                while (!rest.empty() && rest[0] != c) {
                    if (rest[0] == '\\' && rest.size() > 1)
                        rest.remove_prefix(1);
                    put(rest[0]);
                    rest.remove_prefix(1);
                }
                if (!rest.empty())
                    rest.remove_prefix(1);
            } else if (c == '{') {
                // A collection, kept with its braces up to the one that closes the first.
                for (int depth = 0; !rest.empty();) {
                    char d = rest[0];
                    if (d == '{') {
                        ++depth;
                    } else if (d == '}') {
                        if (--depth == 0) {
                            put(d);
                            rest.remove_prefix(1);
                            break;
                        }
                    } else if (d == '\\' && rest.size() > 1) {
                        rest.remove_prefix(1);
                        d = rest[0];
                    }
                    put(d);
                    rest.remove_prefix(1);
                }
            } else if (c == ',') {
                put(c);
                rest.remove_prefix(1);
            } else {
                // A plain word, to the next blank; quotes and braces in it are its own.
                while (!rest.empty() && !option_blank(rest[0])) {
                    if (rest[0] == '\\' && rest.size() > 1)
                        rest.remove_prefix(1);
                    put(rest[0]);
                    rest.remove_prefix(1);
                }
            }
        }
        while (!rest.empty() && option_blank(rest[0]))
            rest.remove_prefix(1);
        return finish();
    }
}

bool options_say_nobanner(const char *options) {
    // The last value of each name counts; a bare "nobanner" is banner=false.
    int banner = -1, nobanner = -1;
    option_reader reader = read_options(options);
    std::string_view name;
    char value[8];
    std::size_t length;
    while (next_option(reader, name, value, sizeof value, length)) {
        const int yes = length < sizeof value ? boolean_value(std::string_view(value, length)) : -1;
        if (equal_nocase(name, "banner"))
            banner = yes;
        else if (equal_nocase(name, "nobanner"))
            nobanner = yes;
    }
    return banner == 0 || nobanner == 1;
}

int parse_copies(const char *text) {
    std::string_view digits = text ? text : "";
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos)
        return 0;
    int copies = bounded_number(tail_of(digits, first), 1, max_copies);
    return copies < 0 ? 0 : copies;
}

bool request_id(std::string_view queue, std::string_view job_id, char *out, std::size_t size) {
    std::size_t at = 0;
    auto put = [&](std::string_view piece) {
        if (at + piece.size() >= size)
            return false;
        std::memcpy(out + at, piece.data(), piece.size());
        at += piece.size();
        return true;
    };
    for (char c : queue) {
        bool fits = c == '%' ? put("%25") : c == '-' ? put("%2D") : put(std::string_view(&c, 1));
        if (!fits)
            return false;
    }
    if (!put("-") || !put(job_id))
        return false;
    out[at] = '\0';
    return true;
}

} // namespace device
