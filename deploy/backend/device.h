// The queue's side of the backend: the device URI and its options, the
// job's options and arguments, and the request id that vorfilter gets.
#pragma once

#include <cstddef>
#include <cups/backend.h>
#include <string_view>

namespace device {

// The port of a device URI that names none.
inline constexpr int default_port = 9100;
// Options of the device URI that the backend does not know, reported each.
inline constexpr std::size_t max_unknown = 8;
inline constexpr std::size_t text_size = 256;

// What the device URI says.
struct uri {
    char host[text_size];
    int port;
    bool banner;
    // Seconds to go on trying a print server that does not answer; 0: for ever.
    int contimeout;
    // Whether each copy waits for the print server's close for as long as it takes (the
    // default); false: at most 10 seconds once it has taken everything.
    bool waiteof;
    // The options that the backend ignores, each as written ("name=value").
    char unknown[max_unknown][text_size];
    std::size_t unknown_count;
};

// Takes the device URI apart; CUPS_BACKEND_OK, or CUPS_BACKEND_STOP with
// the ERROR line's text (after "ERROR: ") in error.
int parse_uri(const char *text, uri &out, char *error, std::size_t error_size);

// How the part of a device URI before its options came apart: as libcups's
// httpSeparateURI takes a URI of an unknown scheme apart, but for a port,
// which is the decimal's own value (libcups takes it modulo 2^32).
enum class separation {
    ok,
    no_path, // nothing after the host and port ("/" in path)
    bad_user,
    bad_host,
    bad_port,
    bad_path,
};
inline constexpr std::size_t path_size = 1024;

// The parts, each %XX-decoded and cut as libcups cuts them: user and host at
// text_size - 1 bytes (a decoded NUL ends them as a C string), the path at
// path_size - 1.
struct uri_parts {
    separation how;
    char user[text_size];
    char host[text_size];
    int port; // 0: none written
    char path[path_size];
};

// Separates head (a URI without '?' and what follows it); false when it does
// not begin with "vorprint://" in any case, and then out says nothing.
bool separate(std::string_view head, uri_parts &out);

// True when the job's options (CUPS's blank-separated name=value list) ask
// for no banner page.
bool options_say_nobanner(const char *options);

// Where a reading of a job's options has come to.
struct option_reader {
    std::string_view rest;
};

// Starts reading options (null: none).
option_reader read_options(const char *options);

// The next option of the list as libcups's cupsParseOptions reads it, in
// order (a later one of the same name, in any case, replaces an earlier):
// its name, and its value, with the quotes and the backslashes that escape
// taken away, in value, cut to size - 1 bytes and NUL-ended, its whole
// length in length. A word without '=' is the name with the value "true",
// or, when it begins with "no" in any case, the rest with "false". False
// once no option is left.
bool next_option(option_reader &reader, std::string_view &name, char *value, std::size_t size,
                 std::size_t &length);

// The number of copies CUPS gives (decimal, leading zeros allowed, 1 to
// 9999), or 0 when the text is none.
int parse_copies(const char *text);

// The request id for vorfilter: the queue name with '%' written "%25" and
// '-' written "%2D", then '-' and the CUPS job id, so that the part before
// the first '-', which names the last-request file, is one queue's alone.
// False when it does not fit in size bytes.
bool request_id(std::string_view queue, std::string_view job_id, char *out, std::size_t size);

} // namespace device
