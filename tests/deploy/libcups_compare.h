// The backend's reading of a device URI and of a job's options beside
// libcups's own (httpSeparateURI, cupsParseOptions and cupsGetOption): each
// function gives the first difference in words, or "" when there is none.
// The unit tests run them on their tables, the fuzz target on its input.
#pragma once

#include "device.h"

#include <cups/cups.h>
#include <cups/http.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <strings.h>

// libcups's cupsAddOption loses its array when cupsPrintQuality and
// print-quality have put each other away down to no option: LeakSanitizer is
// told to pass over it. This header is included by one file of each program.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:cupsAddOption\n";
}

namespace libcups_compare {

inline std::string lowered(std::string_view text) {
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline std::string difference(const char *what, std::string_view ours, std::string_view theirs) {
    return std::string(what) + ": ours \"" + std::string(ours) + "\", libcups's \"" +
           std::string(theirs) + "\"";
}

// libcups's status of a vorprint:// URI beside the backend's separation of it.
struct status_row {
    http_uri_status_t status;
    device::separation how;
};
inline constexpr status_row status_rows[] = {
    {HTTP_URI_STATUS_UNKNOWN_SCHEME, device::separation::ok},
    {HTTP_URI_STATUS_MISSING_RESOURCE, device::separation::no_path},
    {HTTP_URI_STATUS_BAD_USERNAME, device::separation::bad_user},
    {HTTP_URI_STATUS_BAD_HOSTNAME, device::separation::bad_host},
    {HTTP_URI_STATUS_BAD_PORT, device::separation::bad_port},
    {HTTP_URI_STATUS_BAD_RESOURCE, device::separation::bad_path},
};

// What separates the device URI text: the part before its first '?', as
// the backend gives device::separate.
inline std::string separation(std::string_view text) {
    const std::string head(text.substr(0, text.find('?')));
    device::uri_parts ours;
    const bool vorprint = device::separate(head, ours);
    char scheme[32], user[device::text_size], host[device::text_size], path[device::path_size];
    int port = 0;
    const http_uri_status_t status =
        httpSeparateURI(HTTP_URI_CODING_ALL, head.c_str(), scheme, sizeof scheme, user, sizeof user,
                        host, sizeof host, &port, path, sizeof path);
    const std::string_view after(head.size() >= std::strlen(scheme)
                                     ? std::string_view(head).substr(std::strlen(scheme))
                                     : std::string_view());
    const bool theirs_vorprint = strcasecmp(scheme, "vorprint") == 0 && after.starts_with("://");
    if (vorprint != theirs_vorprint)
        return difference("vorprint://", vorprint ? "yes" : "no", theirs_vorprint ? "yes" : "no");
    if (!vorprint)
        return "";
    const status_row *row = std::find_if(std::begin(status_rows), std::end(status_rows),
                                         [&](const status_row &r) { return r.status == status; });
    if (row == std::end(status_rows))
        return "libcups's status " + std::to_string(status);
    const device::separation how = row->how;
    // libcups reads the port with strtol and keeps it modulo 2^32: a decimal
    // above 65535 that lands in range is a port there, and a bad port here.
    if (ours.how == device::separation::bad_port && how != device::separation::bad_port &&
        port > 0) {
        const std::string_view authority = std::string_view(head).substr(11).substr(
            0, std::string_view(head).substr(11).find('/'));
        const std::string_view rest = authority.substr(authority.rfind(':') + 1);
        const std::string digits(rest.substr(0, rest.find_first_not_of("0123456789")));
        const std::size_t first = std::min(digits.find_first_not_of('0'), digits.size());
        if (digits.size() - first > 5 || std::stol(digits) > 65535)
            return "";
    }
    if (ours.how != how)
        return difference("status", std::to_string(static_cast<int>(ours.how)),
                          std::to_string(static_cast<int>(how)));
    if (std::strcmp(ours.user, user) != 0)
        return difference("user", ours.user, user);
    if (std::strcmp(ours.host, host) != 0)
        return difference("host", ours.host, host);
    if (ours.port != port)
        return difference("port", std::to_string(ours.port), std::to_string(port));
    if (std::strcmp(ours.path, path) != 0)
        return difference("path", ours.path, path);
    return "";
}

// The job's options as libcups keeps them, each name in lower case: the
// last value of a name (in any case) counts, and cupsPrintQuality and
// print-quality put each other away.
inline std::map<std::string, std::string> ours_kept(const char *text) {
    std::map<std::string, std::string> kept;
    device::option_reader reader = device::read_options(text);
    std::string_view name;
    char value[4096];
    std::size_t length;
    while (device::next_option(reader, name, value, sizeof value, length)) {
        const std::string key = lowered(name);
        if (key == "cupsprintquality")
            kept.erase("print-quality");
        else if (key == "print-quality")
            kept.erase("cupsprintquality");
        kept[key] = length < sizeof value ? std::string(value, length) : "(too long)";
    }
    return kept;
}

// Options kept, each as "name=value ".
inline std::string listed(const std::map<std::string, std::string> &kept) {
    std::string out;
    for (const auto &[name, value] : kept)
        out += name + "=" + value + " ";
    return out;
}

// The options and the banner's answer: ours beside cupsParseOptions's and
// what the backend asked libcups before (cupsGetOption of banner and
// nobanner).
inline std::string options(const char *text) {
    cups_option_t *list = nullptr;
    const int count = cupsParseOptions(text, 0, &list);
    std::map<std::string, std::string> theirs;
    for (int i = 0; i < count; ++i)
        theirs[lowered(list[i].name)] =
            std::strlen(list[i].value) < 4095 ? list[i].value : "(too long)";
    bool nobanner = false;
    for (const char *name : {"banner", "nobanner"}) {
        const char *value = cupsGetOption(name, count, list);
        if (value == nullptr)
            continue;
        const std::string v = lowered(value);
        const bool yes = v == "yes" || v == "on" || v == "true";
        const bool no = v == "no" || v == "off" || v == "false";
        nobanner = nobanner || (std::string_view(name) == "banner" ? no : yes);
    }
    cupsFreeOptions(count, list);
    const std::map<std::string, std::string> ours = ours_kept(text);
    if (ours != theirs)
        return difference("options", listed(ours), listed(theirs));
    if (device::options_say_nobanner(text) != nobanner)
        return difference("nobanner", nobanner ? "no" : "yes", nobanner ? "yes" : "no");
    return "";
}

} // namespace libcups_compare
