#include "run.h"

#include "banner.h"
#include "last_request.h"
#include "recognize.h"

#include <array>
#include <cstring>
#include <string_view>

namespace run {

namespace {

using connection::block_size;

constexpr std::string_view usage_message =
    "usage: vorfilter host port [suppress user request-id job...]";
constexpr std::string_view bad_port_start = "bad port \"";
constexpr std::string_view bad_port_end = "\": expected a number from 1 to 65535";
constexpr std::string_view read_error_start = "cannot read the job: ";

// The upper-cased copy of the first block that recognition reads.
char upper_buf[recognize::text_size];

bool banner_wanted(const char *suppress) {
    return suppress != nullptr && std::strcmp(suppress, "yes") != 0;
}

// Every module of the run starts afresh, with the program's hook and sink.
void start_over(const variant &config, const io &with) {
    events::use(with.report);
    waits::start_over(with.wait, config.stall.tick_ms);
    connection::start_over(with.input_fd);
    connection::set_stall_timing(config.stall);
    connection::set_pause_before_shutdown(config.pause_before_shutdown_ms);
    connection::set_bounded_wait(config.bounded_close_wait);
    last_request::start_over();
    last_request::set_pause_in_replacement(config.pause_in_record_ms);
}

// The end of every run: the descriptors it held are closed, and the program's hook and sink are
// given up.
outcome finish(outcome result) {
    banner::finish();
    last_request::start_over();
    waits::start_over(nullptr, 0);
    events::use(nullptr);
    return result;
}

// The job did not reach the print server whole: nothing was recorded, so the spooler's next
// attempt gets its banner; the last event says why.
outcome give_up(ending how, events::kind what, std::string_view start, int error) {
    events::say(what, start, "", "%s", error != 0 ? std::strerror(error) : "");
    return finish({how, error});
}

// A stop: a job that did not arrive, without a word, unless the print server had taken the whole
// job by then: it may print all the same, and the last event says so.
outcome stopped() {
    if (connection::taken_before_the_stop()) {
        events::say(events::kind::late_cancel, late_cancel_message, "", "%s", "");
    }
    return finish({ending::stopped, 0});
}

// Host and port, as every run needs them; false, with its event said, when they are not there.
bool arguments_taken(char **argv, outcome &bad) {
    if (argv[0] == nullptr || argv[1] == nullptr || argv[2] == nullptr) {
        events::say(events::kind::usage, usage_message, "", "%s", "");
        bad = finish({ending::usage, 0});
        return false;
    }
    if (!connection::set_server(argv[1], argv[2])) {
        events::say(events::kind::bad_port, bad_port_start, bad_port_end, "%s", argv[2]);
        bad = finish({ending::bad_port, 0});
        return false;
    }
    return true;
}

} // namespace

outcome record_request(char **argv, const variant &config, const io &with) {
    start_over(config, with);
    outcome bad{ending::usage, 0};
    if (!arguments_taken(argv, bad)) {
        return bad;
    }
    // User, request and first job at positions 4 to 6, as for the banner page.
    bool named = banner_wanted(argv[3]);
    for (int i = 4; named && i <= 6; ++i) {
        named = argv[i] != nullptr;
    }
    std::array<char, last_request::printer_name_max + 1> printer;
    if (named &&
        last_request::printer_name(argv[5], printer.data(), static_cast<int>(printer.size()))) {
        last_request::record_request(config.printers_dir, printer.data(), argv[5]);
    }
    return finish({ending::delivered, 0});
}

outcome filter(char **argv, const variant &config, const io &with) {
    start_over(config, with);
    outcome bad{ending::usage, 0};
    if (!arguments_taken(argv, bad)) {
        return bad;
    }
    if (!connection::get_host_data()) {
        return stopped();
    }
    int socket_error = 0;
    switch (connection::open_printer(socket_error)) {
    case connection::opened::no_socket:
        return finish({ending::no_socket, socket_error});
    case connection::opened::stopped:
        return stopped();
    case connection::opened::connected:
        break;
    }

    // The input is read straight into the input buffer, as much at a time as the input gives,
    // and goes out in blocks of block_size, one send each; the rest of a block waits at the
    // buffer's start for the next read, so that only the input's end makes a shorter block. The
    // first block is classified once it is whole, or the input ended before.
    const char *suppress = argv[3];
    char *buffer = connection::input_buf();
    int held = 0;
    bool ended = false;
    bool first_block = true;
    bool page = false;
    for (;;) {
        if (!ended) {
            const int n = connection::read_input(buffer + held, connection::input_size - held);
            if (n < 0) {
                break;
            }
            ended = n == 0;
            held += n;
        }
        if (first_block) {
            if (held < block_size && !ended) {
                continue;
            }
            if (held == 0) {
                break;
            }
            recognize::make_uppercase(buffer, held < block_size ? held : block_size, upper_buf);
            const recognize::language language = recognize::recognize(upper_buf);
            if (banner_wanted(suppress)) {
                page = banner::do_banner(argv, language, config.printers_dir, with.request_shown);
            }
            first_block = false;
        }
        const int sendable = ended ? held : held / block_size * block_size;
        for (int at = 0; at < sendable; at += block_size) {
            connection::send_unless_failed(buffer + at,
                                           sendable - at < block_size ? sendable - at : block_size);
        }
        // After the first failed send, nothing more is read or sent.
        if (ended || connection::send_failed() || waits::stopped()) {
            break;
        }
        held -= sendable;
        std::memmove(buffer, buffer + sendable, static_cast<std::size_t>(held));
        // A run that never waits still lets the hook look now and then.
        if (!waits::look()) {
            break;
        }
    }
    if (waits::stopped()) {
        connection::abandon_printer();
        return stopped();
    }
    if (connection::read_error() != 0) {
        connection::abandon_printer();
        return give_up(ending::read_failed, events::kind::read_failed, read_error_start,
                       connection::read_error());
    }
    connection::close_printer();
    if (waits::stopped()) {
        return stopped();
    }
    // The spooler must not take a job that was cut short for printed.
    if (connection::send_failed()) {
        connection::report_loss();
        return finish({ending::lost, 0});
    }
    // The job has arrived (the print server closed the connection after its TCP had taken every
    // byte and this side's end, or, with the bounded wait, took them all and did not close in
    // time): only now does the request count as having had its banner page.
    if (with.record) {
        last_request::record();
    }
    return finish({ending::delivered, 0, page});
}

} // namespace run
