#include "run.h"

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

bool banner_wanted(const char *suppress) {
    return suppress != nullptr && std::strcmp(suppress, "yes") != 0;
}

// Every module of the run starts afresh, with the program's hook and sink.
void start_over(job &j, const variant &config, const io &with) {
    j.events = with.report;
    waits::start_over(j.waits, with.wait, config.stall.tick_ms);
    connection::start_over(j.connection, with.input_fd, config);
    last_request::start_over(j.last_request);
    j.last_request.pause_in_replacement_ms = config.pause_in_record_ms;
}

// The end of every run: the descriptors it held are closed, and the program's hook and sink are
// given up.
outcome finish(job &j, outcome result) {
    banner::finish(j);
    last_request::start_over(j.last_request);
    waits::start_over(j.waits, {}, 0);
    j.events = {};
    return result;
}

// The job did not reach the print server whole: nothing was recorded, so the spooler's next
// attempt gets its banner; the last event says why.
outcome give_up(job &j, ending how, events::kind what, std::string_view start, int error) {
    events::say(j.events, what, start, "", "%s", error != 0 ? std::strerror(error) : "");
    return finish(j, {how, error});
}

// A stop: a job that did not arrive, without a word, unless the print server had taken the whole
// job by then: it may print all the same, and the last event says so.
outcome stopped(job &j) {
    if (j.connection.taken_when_stopped) {
        events::say(j.events, events::kind::late_cancel, late_cancel_message, "", "%s", "");
    }
    return finish(j, {ending::stopped, 0});
}

// Host and port, as every run needs them; false, with its event said, when they are not there.
bool arguments_taken(job &j, const description &what, outcome &bad) {
    if (what.host == nullptr || what.port == nullptr) {
        events::say(j.events, events::kind::usage, usage_message, "", "%s", "");
        bad = finish(j, {ending::usage, 0});
        return false;
    }
    if (!connection::set_server(j.connection, what.host, what.port)) {
        events::say(j.events, events::kind::bad_port, bad_port_start, bad_port_end, "%s",
                    what.port);
        bad = finish(j, {ending::bad_port, 0});
        return false;
    }
    return true;
}

// Connects to the print server; ended when the run ends here, with its outcome in done.
bool connected(job &j, outcome &done) {
    if (!connection::get_host_data(j)) {
        done = stopped(j);
        return false;
    }
    int socket_error = 0;
    switch (connection::open_printer(j, socket_error)) {
    case connection::opened::no_socket:
        done = finish(j, {ending::no_socket, socket_error});
        return false;
    case connection::opened::stopped:
        done = stopped(j);
        return false;
    case connection::opened::connected:
        break;
    }
    return true;
}

// Carries the input to the print server, with the banner page ahead of it when it is due: the
// input is read straight into the input buffer, as much at a time as the input gives, and goes
// out in blocks of block_size, one send each; the rest of a block waits at the buffer's start
// for the next read, so that only the input's end makes a shorter block. The first block is
// classified once it is whole, or the input ended before. Whether the page went ahead.
bool carry(job &j, const description &what, const variant &config) {
    char *buffer = j.connection.input;
    int held = 0;
    bool ended = false;
    bool first_block = true;
    bool page = false;
    for (;;) {
        if (!ended) {
            const int n = connection::read_input(j, buffer + held, connection::input_size - held);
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
            recognize::make_uppercase(buffer, held < block_size ? held : block_size, j.upper_buf);
            const recognize::language language = recognize::recognize(j.upper_buf);
            if (banner_wanted(what.suppress)) {
                page = banner::do_banner(j, what, language, config.printers_dir);
            }
            first_block = false;
        }
        const int sendable = ended ? held : held / block_size * block_size;
        for (int at = 0; at < sendable; at += block_size) {
            connection::send_unless_failed(j, buffer + at,
                                           sendable - at < block_size ? sendable - at : block_size);
        }
        // After the first failed send, nothing more is read or sent.
        if (ended || j.connection.failed || waits::stopped(j.waits)) {
            break;
        }
        held -= sendable;
        std::memmove(buffer, buffer + sendable, static_cast<std::size_t>(held));
        // A run that never waits still lets the hook look now and then.
        if (!waits::look(j.waits)) {
            break;
        }
    }
    return page;
}

// The end of the run once the input was carried: the connection closed and the job delivered,
// or reset and the run ended as stopped, read_failed or lost.
outcome conclude(job &j, const io &with, bool page) {
    if (waits::stopped(j.waits)) {
        connection::abandon_printer(j.connection);
        return stopped(j);
    }
    if (j.connection.input_error != 0) {
        connection::abandon_printer(j.connection);
        return give_up(j, ending::read_failed, events::kind::read_failed, read_error_start,
                       j.connection.input_error);
    }
    connection::close_printer(j);
    if (waits::stopped(j.waits)) {
        return stopped(j);
    }
    // The spooler must not take a job that was cut short for printed.
    if (j.connection.failed) {
        connection::report_loss(j);
        return finish(j, {ending::lost, 0});
    }
    // The job has arrived (the print server closed the connection after its TCP had taken every
    // byte and this side's end, or, with the bounded wait, took them all and did not close in
    // time): only now does the request count as having had its banner page.
    if (with.record) {
        last_request::record(j);
    }
    return finish(j, {ending::delivered, 0, page});
}

} // namespace

description from_command_line(char **argv) {
    // The positions of vorfilter(8); the vector ends with a null entry, so nothing after the
    // first one is looked at.
    constexpr int host_at = 1;
    constexpr int port_at = 2;
    constexpr int suppress_at = 3;
    constexpr int user_at = 4;
    constexpr int request_at = 5;
    constexpr int first_job_at = 6;
    int given = 0;
    while (argv[given] != nullptr && given < first_job_at) {
        ++given;
    }
    description what;
    what.host = given > host_at ? argv[host_at] : nullptr;
    what.port = given > port_at ? argv[port_at] : nullptr;
    what.suppress = given > suppress_at ? argv[suppress_at] : nullptr;
    what.user = given > user_at ? argv[user_at] : nullptr;
    what.request = given > request_at ? argv[request_at] : nullptr;
    what.jobs = given == first_job_at ? argv + first_job_at : nullptr;
    return what;
}

outcome record_request(job &j, const description &what, const variant &config, const io &with) {
    start_over(j, config, with);
    outcome bad{ending::usage, 0};
    if (!arguments_taken(j, what, bad)) {
        return bad;
    }
    std::array<char, last_request::printer_name_max + 1> printer;
    if (banner_wanted(what.suppress) && banner::names_a_page(what) &&
        last_request::printer_name(what.request, printer.data(),
                                   static_cast<int>(printer.size()))) {
        last_request::record_request(j, config.printers_dir, printer.data(), what.request);
    }
    return finish(j, {ending::delivered, 0});
}

outcome filter(job &j, const description &what, const variant &config, const io &with) {
    start_over(j, config, with);
    outcome done{ending::usage, 0};
    if (!arguments_taken(j, what, done) || !connected(j, done)) {
        return done;
    }
    const bool page = carry(j, what, config);
    return conclude(j, with, page);
}

} // namespace run
