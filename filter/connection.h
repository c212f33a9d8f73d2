// The filter's link to the print server: the address, the connection, the
// transmit buffer and the sends, with the report of a stalled print server.
#pragma once

namespace connection {

// The size of a block of job data, and of the transmit buffer.
inline constexpr int block_size = 1024;

// When a print server that takes no data is reported: first after first_seconds
// without progress, then every repeat_seconds; a blocked send wakes every tick_ms to look.
struct stall_timing {
    int first_seconds;
    int repeat_seconds;
    int tick_ms;
};

// Gives standard input its larger buffer; called before anything reads it.
void prepare_input();
// Takes the host name and the port argument for get_host_data; false when the port is not a
// decimal number from 1 to 65535.
bool set_server(const char *host, const char *port);
// Sets when a stalled print server is reported.
void set_stall_timing(const stall_timing &timing);
// Builds the print server's address, looking the host up again every 5 seconds until it is found.
void get_host_data();
// Connects to the print server, trying again every 5 seconds (saying so once); false, said on
// standard error, when no socket can be had.
bool open_printer();
// Takes fd as the connection to send on (for tests).
void adopt(int fd);
// Reads the next block of standard input into the transmit buffer; its length, 0 at the end of
// input or when a read failed (read_error tells which). Input that is not there yet is waited
// for, on a standard input that does not block too.
int getbuf();
// The reason of the read of standard input that failed; 0 when none did.
int read_error();
// The transmit buffer of block_size bytes.
char *xmit_buf();
// Sends the first count bytes of the transmit buffer.
void putbuf(int count);
// Sends length bytes whole, resuming short and interrupted sends and reporting a stall. Unlike
// fdio::send_all it gives no result: a failed send marks the job failed (send_failed), and once
// one has failed nothing more is sent.
void send_unless_failed(const char *data, int length);
// True once a send has failed or the print server broke the connection, so the job has not
// reached the print server whole.
bool send_failed();
// Shuts this side down, waits until the print server has acknowledged every byte sent and closed
// its side (or a reset, or a failed shutdown or close: a failure), then closes the connection.
void close_printer();
// Resets the connection at once, so that the print server drops the job it has so far.
void abandon_printer();
// The test build only: pause ms before the shutdown in close_printer.
void set_pause_before_shutdown(int ms);
// Whether a stall report is due after elapsed_ms without progress when reports_made have been made.
bool stall_report_due(long long elapsed_ms, int reports_made, const stall_timing &timing);

} // namespace connection
