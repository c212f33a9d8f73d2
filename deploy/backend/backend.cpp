#include "backend.h"

#include "fdio.h"
#include "lines.h"
#include "report.h"
#include "side_channel.h"

#include <cups/backend.h>

#include <cerrno>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace backend {
namespace {

// Room for the CUPS lines made of one event: a STATE line and the event's.
constexpr std::size_t out_size = 2 * report::line_max;

// What stopped a copy's run.
enum class stop_reason {
    none,
    cancelled, // SIGTERM: CUPS cancels the job
    timed_out, // contimeout passed while the print server did not answer
    to_class,  // a class member that does not answer
};

// The copy that runs: what the backend watches, the reasons its events set,
// when it began and what stopped it. Fresh for each copy, the context of its hook and sink.
struct running_copy {
    watch *w = nullptr;
    lines::state st{};
    long long start_ms = 0;
    stop_reason stop = stop_reason::none;
    // The core said that the copy was cancelled after the print server had taken all of it; the
    // line goes last, after the reasons are withdrawn.
    bool late_cancel = false;
};

// The end of the line that ends a delivered copy ("copy N of M delivered: the print server has
// taken all of it"), as the wait for the close was.
constexpr std::string_view delivered_closed = " and closed the connection";
constexpr std::string_view delivered_bounded =
    " (waiteof=false: its close was waited for 10 seconds at most)";

void write_lines(const char *out, std::size_t length) {
    fdio::write_all(2, out, length);
}

// The sink of the filter's core: each event as CUPS's lines.
void write_event(void *context, events::kind what, std::string_view text) {
    running_copy &copy = *static_cast<running_copy *>(context);
    if (what == events::kind::late_cancel) {
        copy.late_cancel = true;
        return;
    }
    char out[out_size];
    write_lines(out, lines::for_event(what, text, copy.st, out, sizeof out));
    // The request's record comes after the last copy's end, with no copy's watch.
    if (lines::warns(what) && copy.w != nullptr)
        copy.w->warned = true;
}

// Answers one request of the side channel from the filters before the
// backend (a raw queue has none, but a queue with a PPD may). A side
// channel that has ended, failed or sent what is no request is watched no
// longer: cupsd often closes its other end at once.
void answer_side_channel(watch &w, bool connecting) {
    char probe;
    const ssize_t peeked = recv(w.side_channel, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    cups_sc_command_t command;
    cups_sc_status_t status;
    char data[2048];
    int length = sizeof data;
    if (peeked <= 0 || !side_channel::read(w.side_channel, command, status, data, length)) {
        w.side_channel = -1;
        return;
    }
    switch (command) {
    case CUPS_SC_CMD_GET_CONNECTED:
        data[0] = connecting ? 0 : 1;
        side_channel::write(w.side_channel, command, CUPS_SC_STATUS_OK, data, 1, 1000);
        break;
    case CUPS_SC_CMD_GET_STATE:
        data[0] = connecting ? CUPS_SC_STATE_OFFLINE : CUPS_SC_STATE_ONLINE;
        side_channel::write(w.side_channel, command, CUPS_SC_STATUS_OK, data, 1, 1000);
        break;
    default:
        side_channel::write(w.side_channel, command, CUPS_SC_STATUS_NOT_IMPLEMENTED, nullptr, 0,
                            1000);
    }
}

// The hook of the filter's core: each of its waits also watches SIGTERM and
// the side channel (poll passes over a negative descriptor: a side channel
// no longer watched), and, while the print server does not answer, the
// class hand-back and contimeout, which is counted from the copy's start.
waits::answer before_wait(void *context, int &timeout_ms, pollfd *own, int &own_count) {
    running_copy &copy = *static_cast<running_copy *>(context);
    const watch &w = *copy.w;
    if (copy.st.connecting && w.class_name != nullptr) {
        copy.stop = stop_reason::to_class;
        return waits::answer::stop;
    }
    if (copy.st.connecting && w.contimeout > 0) {
        const long long left = copy.start_ms + w.contimeout * 1000LL - fdio::now_ms();
        if (left <= 0) {
            copy.stop = stop_reason::timed_out;
            return waits::answer::stop;
        }
        if (timeout_ms < 0 || timeout_ms > left)
            timeout_ms = static_cast<int>(left);
    }
    own[0] = {w.signal_fd, POLLIN, 0};
    own[1] = {w.side_channel, POLLIN, 0};
    own_count = 2;
    return waits::answer::go_on;
}

waits::answer after_wait(void *context, const pollfd *own, int) {
    running_copy &copy = *static_cast<running_copy *>(context);
    watch &w = *copy.w;
    if (own[0].revents != 0 && cancel_seen(w)) {
        copy.stop = stop_reason::cancelled;
        return waits::answer::stop;
    }
    if (own[1].revents != 0)
        answer_side_channel(w, copy.st.connecting);
    return waits::answer::go_on;
}

// What the copy came to; writes the ERROR or WARNING line of a contimeout or a class hand-back
// (the core's own failures have said why with their last event) and the line of a delivered
// copy, a WARNING once the backend has warned, and none for a cancel, also one seen after the
// core returned, but the WARNING that the copy may still print when the print server had taken
// it whole.
outcome conclude(const running_copy &copy, const run::outcome &got, bool cancelled_after,
                 const watch &w, const device::uri &dev, copy_number which) {
    if (copy.stop == stop_reason::cancelled || cancelled_after ||
        (got.how == run::ending::stopped && copy.stop == stop_reason::none)) {
        // A copy that the print server had taken whole before the cancel, or delivered before
        // the cancel was seen, may print whatever the backend does now.
        if (copy.late_cancel || got.how == run::ending::delivered) {
            char out[out_size];
            lines::state none{};
            write_lines(out, lines::for_event(events::kind::late_cancel, run::late_cancel_message,
                                              none, out, sizeof out));
        }
        return {CUPS_BACKEND_FAILED, false, true, got.page};
    }
    if (copy.stop == stop_reason::timed_out) {
        report::line("ERROR: ", "", "the print server %s:%d did not answer within %d seconds",
                     dev.host, dev.port, dev.contimeout);
        return {CUPS_BACKEND_FAILED, false, false, got.page};
    }
    if (copy.stop == stop_reason::to_class) {
        // Always after the WARNING that the print server does not answer.
        report::line("WARNING: ", "",
                     "the print server %s:%d does not answer: the job goes to the next printer "
                     "of class %s",
                     dev.host, dev.port, w.class_name);
        return {CUPS_BACKEND_FAILED, true, false, got.page};
    }
    if (got.how == run::ending::delivered) {
        report::line(
            w.warned ? "WARNING: " : "INFO: ", dev.waiteof ? delivered_closed : delivered_bounded,
            "copy %d of %d delivered: the print server has taken all of it", which.number,
            which.copies);
        return {CUPS_BACKEND_OK, false, false, got.page};
    }
    return {CUPS_BACKEND_FAILED, false, false, got.page};
}

} // namespace

bool cancel_seen(const watch &w) {
    bool arrived = false;
    signalfd_siginfo info;
    while (read(w.signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        arrived = true;
    return arrived;
}

outcome run_copy(run::job &job, const run::description &what, int job_fd,
                 const run::variant &config, watch &w, const device::uri &dev, copy_number which) {
    running_copy copy{&w, {}, fdio::now_ms(), stop_reason::none};
    // A line that stays up is never more than its first time old: CUPS shows it until the next.
    run::variant refreshed = config;
    refreshed.stall.repeat_seconds = config.stall.first_seconds;
    refreshed.bounded_close_wait = !dev.waiteof;
    const run::io with = {job_fd, {before_wait, after_wait, &copy}, {write_event, &copy}, false};
    const run::outcome got = run::filter(job, what, refreshed, with);
    char out[out_size];
    write_lines(out, lines::clear_reasons(copy.st, out, sizeof out));
    return conclude(copy, got, cancel_seen(w), w, dev, which);
}

void record(run::job &job, const run::description &what, const run::variant &config) {
    running_copy copy{};
    run::record_request(job, what, config, {-1, {}, {write_event, &copy}, true});
}

} // namespace backend
