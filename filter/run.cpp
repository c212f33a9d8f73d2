#include "run.h"

#include "banner.h"
#include "fdio.h"
#include "last_request.h"
#include "recognize.h"
#include "report.h"
#include "signals.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/prctl.h>
#include <unistd.h>

namespace run {

namespace {

constexpr int status_usage = 2;
constexpr int status_job_lost = 1;
constexpr int status_no_socket = 255;

constexpr std::string_view usage_message =
    "vorfilter: usage: vorfilter host port [suppress user request-id job...]";
constexpr std::string_view bad_port_start = "vorfilter: bad port \"";
constexpr std::string_view bad_port_end = "\": expected a number from 1 to 65535";
constexpr std::string_view job_lost_message =
    "vorfilter: the job did not reach the print server completely";
constexpr std::string_view read_error_start = "vorfilter: cannot read the job: ";

// How the process ends, from the variant.
void (*end_process)(int status) = nullptr;
// Banner suppression flag (argument 3); null when absent.
const char *suppress = nullptr;
// The upper-cased copy of the first block that recognition reads.
char upper_buf[recognize::text_size];

[[noreturn]] void end(int status) {
    end_process(status);
    std::_Exit(status);
}

bool banner_wanted() {
    return suppress != nullptr && std::strcmp(suppress, "yes") != 0;
}

// The filter never outlives the program that started it: that program's end
// is a SIGTERM to the filter, a cancel (SIGTERM rather than SIGKILL, so that
// the filter undoes its bookkeeping as for any cancel). A parent already gone
// by the time the request is made shows in a changed parent.
void end_with_parent() {
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        raise(SIGTERM);
    }
}

// The job did not reach the print server whole: the request's bookkeeping is undone, so that the
// spooler's next attempt gets its banner, and the line says why; status 1.
[[noreturn]] void give_up(std::string_view start, const char *reason) {
    last_request::take_back();
    report::line(start, "", "%s", reason);
    end(status_job_lost);
}

} // namespace

void filter(char **argv, const variant &config) {
    // A closed standard descriptor would be the next one opened, the
    // connection itself: it is opened on /dev/null first.
    end_process = config.end;
    fdio::open_standard_descriptors();
    signals::install();
    end_with_parent();
    connection::prepare_input();
    connection::set_stall_timing(config.stall);
    connection::set_pause_before_shutdown(config.pause_before_shutdown_ms);
    if (argv[0] == nullptr || argv[1] == nullptr || argv[2] == nullptr) {
        report::line(usage_message, "", "%s", "");
        end(status_usage);
    }
    if (!connection::set_server(argv[1], argv[2])) {
        report::line(bad_port_start, bad_port_end, "%s", argv[2]);
        end(status_usage);
    }
    suppress = argv[3];
    connection::get_host_data();
    if (!connection::open_printer()) {
        end(status_no_socket);
    }

    bool first_block = true;
    for (int length = connection::getbuf(); length > 0; length = connection::getbuf()) {
        if (first_block) {
            recognize::make_uppercase(connection::xmit_buf(), length, upper_buf);
            const recognize::language language = recognize::recognize(upper_buf);
            if (banner_wanted()) {
                // From here a cancel undoes what the banner records.
                signals::undo_on_term(last_request::take_back);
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
    if (connection::read_error() != 0) {
        connection::abandon_printer();
        give_up(read_error_start, std::strerror(connection::read_error()));
    }
    connection::close_printer();
    // The spooler must not take a job that was cut short for printed.
    if (connection::send_failed()) {
        give_up(job_lost_message, "");
    }
    end(0);
}

} // namespace run
