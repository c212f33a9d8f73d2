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

// True when the job's options (CUPS's blank-separated name=value list) ask
// for no banner page.
bool options_say_nobanner(const char *options);

// The number of copies CUPS gives (decimal, leading zeros allowed, 1 to
// 9999), or 0 when the text is none.
int parse_copies(const char *text);

// The request id for vorfilter: the queue name with '%' written "%25" and
// '-' written "%2D", then '-' and the CUPS job id, so that the part before
// the first '-', which names the last-request file, is one queue's alone.
// False when it does not fit in size bytes.
bool request_id(std::string_view queue, std::string_view job_id, char *out, std::size_t size);

} // namespace device
