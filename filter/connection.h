// The filter's link to the print server: the address, the connection, the job's input and the
// sends, with the report of a stalled print server. Every wait goes through waits::wait.
#pragma once

#include <netinet/in.h>

namespace run {
struct job;
struct variant;
} // namespace run

namespace connection {

// The size of a block of job data: each block goes out in one send.
inline constexpr int block_size = 1024;
// The input buffer the job is read into, in as large pieces as the input gives.
inline constexpr int input_size = 64 * 1024;

// When a print server that takes no data is reported: first after first_seconds
// without progress, then every repeat_seconds; a blocked send wakes every tick_ms to look.
struct stall_timing {
    int first_seconds;
    int repeat_seconds;
    int tick_ms;
};

// When the installed programs report a stall, and the test build, which has seconds to spare.
inline constexpr stall_timing installed_stall = {60, 600, 1000};
inline constexpr stall_timing test_stall = {2, 4, 250};

// The states of TCP_INFO's tcpi_state that the end of the job looks at, as Linux numbers them
// (include/net/tcp_states.h; linux/tcp.h, which TCP_INFO needs, does not name them).
namespace tcp {
inline constexpr int established = 1;
inline constexpr int fin_wait1 = 4;  // this side has ended, its end is not acknowledged
inline constexpr int fin_wait2 = 5;  // this side's end is acknowledged, the print server's not come
inline constexpr int closed = 7;     // both ends came and are acknowledged, or a reset came
inline constexpr int close_wait = 8; // the print server has ended its side, this side has not
inline constexpr int last_ack = 9;   // the print server ended its side first, and this side's end
                                     // is not acknowledged yet
inline constexpr int closing = 11;   // both have, and this side's end is not acknowledged
} // namespace tcp

// What the connection showed at one look at the end of the job.
struct end_seen {
    int state;                         // the TCP state; 0 when the system cannot tell
    unsigned long long unacknowledged; // the job's bytes and its end (this side's FIN, sent or
                                       // not yet) that the print server's TCP has not
                                       // acknowledged
    bool peer_closed;                  // the print server's end has been read
    int error;                         // the socket's error (a reset: ECONNRESET); 0 for none
};

// What the end of the job has come to so far.
enum class verdict {
    waiting,            // nothing decided yet
    delivered,          // the print server closed after taking every byte and the job's end
    reset,              // it reset the connection before taking the job and its end
    ended_early,        // it ended its side before the job's end
    end_unacknowledged, // it ended its side with the job's end sent and not acknowledged
    broken,             // the connection failed otherwise (error says why)
    reset_after_whole,  // it reset the connection after taking every byte and the job's end
};

// What the print server sends while the filter waits for its close is read this much at a time.
inline constexpr int reply_size = 64 * 1024;

// The connection of one run, and the job's input.
struct state {
    // The print server's host name and port (1 to 65535), set by set_server.
    const char *host_arg = nullptr;
    int port_num = 0;
    // The print server's address, built once by get_host_data.
    sockaddr_in saddr{};
    // The connection, from open_printer to close_printer.
    int print_fd = -1;
    // The job's input: whether a read of it may block (anything but a regular file or a block
    // device), so that it is waited for first, and whether it is a regular file, whose end a
    // read that takes less than it asks for reaches.
    int input_fd = 0;
    bool input_waits = true;
    bool input_is_file = false;
    bool input_ended = false;
    // The reason of a read of the input that failed other than for a signal or for input not
    // there yet; 0 while reads succeed.
    int input_error = 0;
    stall_timing timing = installed_stall;
    // Bytes handed to the connection, banner included.
    unsigned long long bytes_sent = 0;
    // A send failed, or the print server broke the connection: the job did not arrive whole.
    bool failed = false;
    // Why, as the first look that found it judged, with the socket's error and the bytes taken
    // and sent at that moment.
    verdict loss = verdict::waiting;
    int loss_error = 0;
    unsigned long long loss_taken = 0;
    unsigned long long loss_sent = 0;
    // The print server's close is waited for at most 10 seconds once everything is
    // acknowledged, and the job then counts as delivered; otherwise for as long as it takes.
    bool bounded_wait = false;
    // A stop came while the wait for the close had everything acknowledged: the print server
    // holds the whole job, and the reset may come too late to keep it from printing.
    bool taken_when_stopped = false;
    // The host was reported not found: its connection, when it comes, is reported too.
    bool host_reported = false;
    // The test build only: a pause before this side is shut down, for a reset to fall into.
    int pause_before_shutdown_ms = 0;
    // The buffers come last, so that the fields of every run share their pages with the start of
    // the input buffer, all that a small job touches of them.
    // The input buffer: read(2) fills it straight from the input.
    char input[input_size];
    // What the print server sends during the wait for its close, read and dropped.
    char reply[reply_size];
};

// How open_printer ended.
enum class opened {
    connected,
    no_socket, // said (events::kind::no_socket)
    stopped,   // the hook stopped the run
};

// Forgets what an earlier run left, closing a connection it left open, and takes the job from
// input_fd with config's timing and waits: called at the start of each run.
void start_over(state &c, int input_fd, const run::variant &config);
// Takes the host name and the port argument for get_host_data; false when the port is not a
// decimal number from 1 to 65535.
bool set_server(state &c, const char *host, const char *port);
// Builds the print server's address, looking the host up again every 5 seconds until it is
// found (saying so once); false when the run was stopped meanwhile.
bool get_host_data(run::job &job);
// Connects to the print server, trying again every 5 seconds (saying so once); with no_socket,
// error is the reason.
opened open_printer(run::job &job, int &error);
// Reads the job into into, at most room bytes: the count, 0 at the end of the input, -1 when a
// read failed (input_error says why) or the run was stopped. Input not there yet (a pipe, a
// FIFO, an input that does not block) is waited for.
int read_input(run::job &job, char *into, int room);
// Sends length bytes whole, resuming short and interrupted sends, waiting while the print server
// takes nothing and reporting a stall. Gives no result: a failed send marks the job failed,
// and once one has failed, or the run was stopped, nothing more is sent.
void send_unless_failed(run::job &job, const char *data, int length);
// Shuts this side down and waits, for as long as it takes, for the print server to close its side
// after its TCP has acknowledged every byte sent and this side's end (an end of the print
// server's before that, a reset, or a failed shutdown or close: a failure), then closes the
// connection; after a failure or a stop it resets the connection instead. With bounded_wait the
// close is waited for at most 10 seconds once everything is acknowledged.
void close_printer(run::job &job);
// Resets the connection at once, so that the print server drops the job it has so far. (Until
// close_printer has seen the job delivered, any other end of the connection, the process's own
// included, is a reset too.)
void abandon_printer(state &c);
// Says why the job did not reach the print server (events::kind::job_lost), for the run's last
// event once it failed: what the print server did, and how much of the job its TCP had taken.
void report_loss(const run::job &job);
// The verdict on what one look saw: a pure function, so that each rule is pinned on its own.
verdict judge_end(const end_seen &seen);
// Whether a stall report is due after elapsed_ms without progress when reports_made have been made.
bool stall_report_due(long long elapsed_ms, int reports_made, const stall_timing &timing);

} // namespace connection
