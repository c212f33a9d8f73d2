#include "device.h"

#include <cups/backend.h>
#include <cups/cups.h>
#include <cups/http.h>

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

    char got_scheme[32], user[text_size], host[text_size], resource[1024];
    int port = 0;
    http_uri_status_t status =
        httpSeparateURI(HTTP_URI_CODING_ALL, head, got_scheme, sizeof got_scheme, user, sizeof user,
                        host, sizeof host, &port, resource, sizeof resource);
    if (status < HTTP_URI_STATUS_OK && status != HTTP_URI_STATUS_BAD_PORT &&
        status != HTTP_URI_STATUS_BAD_HOSTNAME) {
        std::snprintf(error, size, "bad device URI \"%s\": %.*s", text,
                      static_cast<int>(expected.size()), expected.data());
        return CUPS_BACKEND_STOP;
    }
    if (!equal_nocase(got_scheme, scheme) ||
        !tail_of(head, std::strlen(got_scheme)).starts_with("://")) {
        std::snprintf(error, size, "bad device URI \"%s\": %.*s", text,
                      static_cast<int>(expected.size()), expected.data());
        return CUPS_BACKEND_STOP;
    }
    std::string_view as_written = written_host(head);
    if (!as_written.empty() && as_written[0] == '[')
        return fail(error, size, text, "the print server speaks IPv4 only");
    // libcups decodes the host's escapes and cuts it at a NUL; the whole of
    // it, decoded, must be a host name.
    char decoded[text_size];
    const int decoded_length = decoded_host(as_written, decoded, sizeof decoded);
    if (status == HTTP_URI_STATUS_BAD_HOSTNAME || user[0] != '\0' || decoded_length < 0 ||
        !valid_host(std::string_view(decoded, static_cast<std::size_t>(decoded_length))))
        return fail(error, size, text, "bad host name", as_written);
    if (status == HTTP_URI_STATUS_BAD_PORT) {
        std::string_view auth = authority(head);
        return fail(error, size, text, "bad port", tail_of(auth, auth.find(':') + 1));
    }
    if (resource[0] != '\0' && std::strcmp(resource, "/") != 0)
        return fail(error, size, text, "unexpected path", resource);
    std::snprintf(out.host, sizeof out.host, "%.*s", decoded_length, decoded);
    out.port = port == 0 ? default_port : port;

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

bool options_say_nobanner(const char *options) {
    cups_option_t *list = nullptr;
    int count = cupsParseOptions(options ? options : "", 0, &list);
    bool nobanner = false;
    // cupsParseOptions takes a bare "nobanner" for banner=false.
    if (const char *value = cupsGetOption("banner", count, list))
        nobanner = boolean_value(value) == 0;
    if (const char *value = cupsGetOption("nobanner", count, list))
        nobanner = nobanner || boolean_value(value) == 1;
    cupsFreeOptions(count, list);
    return nobanner;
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
