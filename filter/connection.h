// The filter's link to the print server: the address, the connection, the job's input and the
// sends, with the report of a stalled print server. Every wait goes through waits::wait.
#pragma once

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

// How open_printer ended.
enum class opened {
    connected,
    no_socket, // said (events::kind::no_socket)
    stopped,   // the hook stopped the run
};

// Forgets what an earlier run left, closing a connection it left open, and takes the job from
// input_fd: called at the start of each run.
void start_over(int input_fd);
// Takes the host name and the port argument for get_host_data; false when the port is not a
// decimal number from 1 to 65535.
bool set_server(const char *host, const char *port);
// Sets when a stalled print server is reported.
void set_stall_timing(const stall_timing &timing);
// Builds the print server's address, looking the host up again every 5 seconds until it is
// found (saying so once); false when the run was stopped meanwhile.
bool get_host_data();
// Connects to the print server, trying again every 5 seconds (saying so once); with no_socket,
// error is the reason.
opened open_printer(int &error);
// Takes fd as the connection to send on (for tests).
void adopt(int fd);
// Reads the job into into, at most room bytes: the count, 0 at the end of the input, -1 when a
// read failed (read_error says why) or the run was stopped. Input not there yet (a pipe, a FIFO,
// an input that does not block) is waited for.
int read_input(char *into, int room);
// The reason of the read of the input that failed; 0 when none did.
int read_error();
// The input buffer of input_size bytes.
char *input_buf();
// Sends length bytes whole, resuming short and interrupted sends, waiting while the print server
// takes nothing and reporting a stall. Gives no result: a failed send marks the job failed
// (send_failed), and once one has failed, or the run was stopped, nothing more is sent.
void send_unless_failed(const char *data, int length);
// True once a send has failed or the print server broke the connection, so the job has not
// reached the print server whole.
bool send_failed();
// Shuts this side down and waits, for as long as it takes, for the print server to close its side
// after its TCP has acknowledged every byte sent and this side's end (an end of the print
// server's before that, a reset, or a failed shutdown or close: a failure), then closes the
// connection; after a failure or a stop it resets the connection instead.
void close_printer();
// Whether the stop that ended close_printer's wait came once the print server's TCP had
// acknowledged every byte and this side's end: the print server holds the whole job, and a reset
// may come too late to keep it from printing.
bool taken_before_the_stop();
// With bounded, close_printer waits for the close at most 10 seconds once everything is
// acknowledged, and then takes the job for delivered (for print servers that never close).
void set_bounded_wait(bool bounded);
// Resets the connection at once, so that the print server drops the job it has so far. (Until
// close_printer has seen the job delivered, any other end of the connection, the process's own
// included, is a reset too.)
void abandon_printer();
// Says why the job did not reach the print server (events::kind::job_lost), for the run's last
// event once send_failed: what the print server did, and how much of the job its TCP had taken.
void report_loss();
// The test build only: pause ms before the shutdown in close_printer.
void set_pause_before_shutdown(int ms);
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

// The verdict on what one look saw: a pure function, so that each rule is pinned on its own.
verdict judge_end(const end_seen &seen);

// Whether a stall report is due after elapsed_ms without progress when reports_made have been made.
bool stall_report_due(long long elapsed_ms, int reports_made, const stall_timing &timing);

} // namespace connection
