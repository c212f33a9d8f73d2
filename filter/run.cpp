#include "run.h"

#include "banner.h"
#include "fdio.h"
#include "recognize.h"
#include "signals.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/uio.h>

namespace run {

namespace {

constexpr int status_usage = 2;
constexpr int status_job_lost = 1;

constexpr std::string_view usage_message =
    "vorfilter: usage: vorfilter host port [suppress user request-id job...]\n";
constexpr std::string_view bad_port_start = "vorfilter: bad port \"";
constexpr std::string_view bad_port_end = "\": expected a number from 1 to 65535\n";
constexpr std::string_view job_lost_message =
    "vorfilter: the job did not reach the print server completely\n";

// Banner suppression flag (argument 3); null when absent.
const char *suppress = nullptr;
// The upper-cased copy of the first block that recognition reads.
char upper_buf[recognize::text_size];

void write_stderr(std::string_view text) {
    fdio::write_all(2, text.data(), text.size());
}

// One line naming the port argument, the whole argument in one write.
void report_bad_port(const char *port) {
    std::array<iovec, 3> parts = {{
        {const_cast<char *>(bad_port_start.data()), bad_port_start.size()},
        {const_cast<char *>(port), std::strlen(port)},
        {const_cast<char *>(bad_port_end.data()), bad_port_end.size()},
    }};
    while (writev(2, parts.data(), static_cast<int>(parts.size())) < 0 && errno == EINTR) {
    }
}

bool banner_wanted() {
    return suppress != nullptr && std::strcmp(suppress, "yes") != 0;
}

} // namespace

void filter(char **argv, const variant &config) {
    // A closed standard descriptor would be the next one opened, the
    // connection itself: it is opened on /dev/null first.
    fdio::open_standard_descriptors();
    signals::install();
    connection::prepare_input();
    connection::set_stall_timing(config.stall);
    if (argv[0] == nullptr || argv[1] == nullptr || argv[2] == nullptr) {
        write_stderr(usage_message);
        std::exit(status_usage);
    }
    if (!connection::set_server(argv[1], argv[2])) {
        report_bad_port(argv[2]);
        std::exit(status_usage);
    }
    suppress = argv[3];
    connection::get_host_data();
    connection::open_printer();

    bool first_block = true;
    for (int length = connection::getbuf(); length > 0; length = connection::getbuf()) {
        if (first_block) {
            recognize::make_uppercase(connection::xmit_buf(), length, upper_buf);
            const recognize::language language = recognize::recognize(upper_buf);
            if (banner_wanted()) {
                banner::do_banner(argv, language, config.printers_dir);
            }
            first_block = false;
        }
        connection::putbuf(length);
        // After the first failed send, nothing more is read or sent.
        if (connection::send_failed()) {
            break;
        }
    }
    connection::close_printer();
    if (connection::send_failed()) {
        // The spooler must not take a job that was cut short for printed.
        banner::take_back();
        write_stderr(job_lost_message);
        std::exit(status_job_lost);
    }
    std::exit(0);
}

} // namespace run
