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
    // The input buffer: read(2) fills it straight from the input.
    char input[input_size];
    stall_timing timing = installed_stall;
    // Bytes handed to the connection, banner included.
    unsigned long long bytes_sent = 0;
    // This side of the connection is shut down: its end is one more unit to be acknowledged.
    bool shut_down = false;
    // A send failed, or the print server broke the connection: the job did not arrive whole.
    bool failed = false;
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
// Whether a stall report is due after elapsed_ms without progress when reports_made have been made.
bool stall_report_due(long long elapsed_ms, int reports_made, const stall_timing &timing);

} // namespace connection
