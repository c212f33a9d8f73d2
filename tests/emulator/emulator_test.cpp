// The emulator driven by a small client of the test's own: the configuration
// exchange and its scripted answers, the record, the job store with its
// report line, and the job port's faults. Each test on the address
// the harness derives from its name.
#include "expected_page.h"
#include "harness.h"
#include "printout.h"
#include "sample_wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::string_literals;

// The messages expected in a_taken_port_is_reported_with_status_1 and in the
// job_port_is_config_port row spell this port out as 10000, so a change of wire::config_port has
// to be followed there by hand.
constexpr int config_port = wire::config_port;
// Given to the emulator through --job-port; without that option no job port is served, as in the
// timeout and taken-port tests. One fixed number serves every test because the tests differ in
// address.
constexpr int job_port = 9100;

// ---- a small client ------------------------------------------------------

struct client {
    // -1 means that no connection is held. A test that closes the descriptor before the scope ends
    // must put -1 back, or the destructor would close the same number again, which may by then
    // belong to another file or socket.
    int fd = -1;
    client() = default;
    // A copy would share the descriptor, and the first of the two to be destroyed would end the
    // connection for the other.
    client(const client &) = delete;
    client &operator=(const client &) = delete;
    // Many tests end a connection simply by leaving the block that holds the client. The block
    // therefore has to close before emu.wait(): with --count the emulator exits once its
    // connections are over, and an open client would keep the last one alive.
    ~client() {
        if (fd >= 0)
            close(fd);
    }
};

// Connects to address:port; false with errno set when the connect fails.
bool connect_to(client &c, const std::string &address, int port) {
    // The descriptor in c is overwritten without a look at the old one, so c must hold no
    // connection on entry. SOCK_CLOEXEC keeps the socket out of programs started while it is open;
    // an inherited copy would keep the connection up after the client closed its own.
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (connect(c.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
        return true;
    // close may change errno, and callers compare the value left by connect with ECONNREFUSED, so
    // it is put aside here and restored last.
    int saved = errno;
    close(c.fd);
    // With -1 back in place the same client can be tried again, as the wait_until loops on the job
    // port do, and the destructor has nothing left to close.
    c.fd = -1;
    errno = saved;
    return false;
}

// Gives the address the system chose for the client's end, without the port, which is how the
// emulator's header line names its peer. It needs the descriptor open, so tests that close the
// client before they compare the output take the address first.
std::string local_address(const client &c) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    getsockname(c.fd, reinterpret_cast<sockaddr *>(&addr), &length);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return text;
}

// Sends all of data, waiting at most timeout seconds; returns 0 or the errno
// of the send that failed (ETIMEDOUT when the peer takes nothing for so long).
int send_all(const client &c, const std::string &data, double timeout = 30) {
    // The deadline runs from the start of the call and progress does not move it. It is looked at
    // only after a send that took nothing, so data that the system accepts without delay is never
    // cut off by it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a broken connection into EPIPE instead of a SIGPIPE that
        // would end the whole test program. MSG_DONTWAIT makes a full send buffer show as EAGAIN,
        // so that the loop keeps control and can watch its deadline.
        ssize_t n = send(c.fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            // A send may take just part of what is offered; the next one starts at the first byte
            // not yet taken.
            sent += static_cast<std::size_t>(n);
            continue;
        }
        // A full buffer and an interrupted call are tried again. Other errors go back unchanged,
        // because the cut-off tests tell EPIPE and ECONNRESET from the rest.
        if (errno != EAGAIN && errno != EINTR)
            return errno;
        if (std::chrono::steady_clock::now() > deadline)
            return ETIMEDOUT;
        pollfd p{c.fd, POLLOUT, 0};
        // Returns as soon as there is room, and after 100 ms at the latest, so a peer that has
        // stopped reading is noticed at most about a tenth of a second after the deadline.
        poll(&p, 1, 100);
    }
    // 0 says that the system took all the bytes, not that the emulator has read them; held_job is
    // built on that difference. Empty data gives 0 without a single send, which is how the empty
    // job is sent.
    return 0;
}

// What one read of a single byte gave.
struct outcome {
    // The order of these names is also the order of the texts in PrintTo, which uses the kind as
    // an index. The kind nothing means that the wait ran out with the connection still open and
    // silent.
    enum { byte, end_of_stream, error, nothing } kind;
    int value = 0; // the byte, or the errno
    // Kind and value must both agree, so read_one sets the value to 0 for an end of stream and for
    // silence. An expectation such as {error, ECONNRESET} thus fails on any other error too.
    bool operator==(const outcome &) const = default;
};

// GoogleTest finds this function by the argument's type and uses it in failure messages, so it has
// to stay in the same namespace as outcome. Without it a mismatch would be shown as raw bytes.
void PrintTo(const outcome &o, std::ostream *os) {
    const char *names[] = {"byte", "end of stream", "error", "nothing"};
    *os << names[o.kind] << " " << o.value;
}

outcome read_one(const client &c, double timeout) {
    pollfd p{c.fd, POLLIN, 0};
    // poll gives 0 only when the time is up: a timeout of 0.5 waits 500 ms. An end of stream or a
    // reset also makes the socket ready, so both go on to recv, which tells them apart.
    if (poll(&p, 1, static_cast<int>(timeout * 1000)) == 0)
        return {outcome::nothing, 0};
    // Unsigned, so that the answer 255 comes out as 255 and not as -1; the first_255 row depends
    // on it.
    unsigned char b = 0;
    ssize_t n = recv(c.fd, &b, 1, 0);
    if (n == 1)
        return {outcome::byte, b};
    if (n == 0)
        return {outcome::end_of_stream, 0};
    return {outcome::error, errno};
}

// A missing file and an empty one give the same result. That suits jobs of which nothing may be
// stored; where existence itself matters, a test asks harness::file_exists.
std::string file_or_empty(const std::string &path) {
    return harness::file_exists(path) ? harness::read_file(path) : std::string();
}

// A missing file gives -1, which equals none of the sizes waited for, so a loop that polls for a
// size simply goes on until the file has been created and filled.
off_t file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// ---- the configuration exchange ------------------------------------------

using conf_test::basic_size;
using conf_test::cat;
using conf_test::echo_and_lpd_size;
using conf_test::exchange_size;
using conf_test::sample_exchange;
using conf_test::text;
using conf_test::zeros;

// One line of the report: the name in 16 columns after two blanks, the value.
std::string report_line(const std::string &name, const std::string &value) {
    // The value starts in column 19 for names of up to 15 characters: "  MTU" is 5 long and is
    // filled to 18, "  SerialDirection" is 17 and gets one blank. A longer name would still be
    // parted from its value by one blank.
    std::string line = "  " + name;
    line.resize(std::max<std::size_t>(line.size(), 17) + 1, ' ');
    return line + value + "\n";
}

// The line of a connection that ended within the LPD parameters.
std::string lpd_incomplete(std::size_t got) {
    // The count starts at the first byte after the basic settings, not at the start of the
    // connection. A client that stops right after the first answer therefore gives 0 here.
    return report_line("Incomplete", "LPD parameters: " + std::to_string(got) + " of " +
                                         std::to_string(echo_and_lpd_size) + " bytes");
}

// The line of a connection that ended within the basic settings.
std::string basic_incomplete(std::size_t got) {
    // The count starts with the connection itself, so it equals the size in the header line: 100
    // for the exchange cut short, 0 for a peer that connects and sends nothing.
    return report_line("Incomplete", "basic settings: " + std::to_string(got) + " of " +
                                         std::to_string(basic_size) + " bytes");
}

// The lines stand in the order of the bytes on the wire, with the two answers at the points where
// they are sent: FirstAck after the basic settings, SecondAck after the last field. The columns
// are written out instead of built by report_line, so the report's layout is checked against a
// second source.
const std::string sample_report = "  IPAddress       10.1.2.3\n"
                                  "  SubnetMask      255.255.255.0\n"
                                  "  Forwarding      no\n"
                                  "  Trailers        0x00\n"
                                  "  BasePort        515\n"
                                  "  Keepalive       yes\n"
                                  "  MTU             576\n"
                                  "  Broadcast       0\n"
                                  "  SysDescription  \"Printer server, room 12\\n\"\n"
                                  "  SysObjectID     \"1.3.6.1\"\n"
                                  "  Ethernet        yes\n"
                                  "  DefaultRouter   10.1.2.254\n"
                                  "  SerialDirection OUT\n"
                                  "  BaudRate        9600\n"
                                  "  DataBits        8\n"
                                  "  StopBits        1\n"
                                  "  Parity          None\n"
                                  "  ReadyBusy       Enabled\n"
                                  "  XonXoff         Disabled\n"
                                  "  Novell          yes\n"
                                  "  Apple           no\n"
                                  "  LAT             no\n"
                                  "  ProtocolFlags   0x00000009\n"
                                  "  FirstAck        sent 1\n"
                                  "  Echo            1\n"
                                  "  Banner          ON\n"
                                  "  Port1           PCL PS\n"
                                  "  Port2           ASCII\n"
                                  "  Port3           UNUSED\n"
                                  "  Port4           PCL PS ASCII OTHER\n"
                                  "  PowerUp         OFF\n"
                                  "  SecondAck       sent 1\n"
                                  "  End             closed by the peer\n";

// The sample with only these protocol flags, and its report's lines for them.
std::string sample_with_flags(std::uint8_t flags) {
    // The offset comes from the wire description, so the patch follows the field if it moves. The
    // value is four bytes with the most significant first, which puts all the flags used here into
    // the last one. The sample has 0x09 there: 0x01 for Novell beside the fixed 0x08.
    const auto at = static_cast<std::size_t>(wire::basic(wire::basic_field::protocol_flags).offset);
    return conf_test::patched(sample_exchange(), at, {0x00, 0x00, 0x00, flags});
}

std::string report_with_flags(const std::string &novell, const std::string &apple,
                              const std::string &lat, const std::string &flags) {
    // These four lines must stand in sample_report next to one another, in this order and with
    // these values. If they did not, find would give npos and replace would throw
    // std::out_of_range, so a change to the sample's flags has to be made here as well.
    const std::string sample_lines = report_line("Novell", "yes") + report_line("Apple", "no") +
                                     report_line("LAT", "no") +
                                     report_line("ProtocolFlags", "0x00000009");
    std::string report = sample_report;
    report.replace(report.find(sample_lines), sample_lines.size(),
                   report_line("Novell", novell) + report_line("Apple", apple) +
                       report_line("LAT", lat) + report_line("ProtocolFlags", flags));
    return report;
}

// Values that no settings file gives, each shown for what it is.
std::string odd_exchange() {
    // The comments give each field's offset, and the report counts reserved bytes from the start
    // of the serial image at 137: 0x80 at offset 144 becomes "7:0x80" and 0x11 at 157 becomes
    // "20:0x11". The basic settings end at 289 and seven more bytes complete the exchange at 296,
    // so the final x, y and z are the three extra bytes.
    return conf_test::as_string(cat({
        {192, 168, 0, 77},                     // 0   ip_address
        {255, 255, 0, 0},                      // 4   subnet_mask
        {2},                                   // 8   forward_broadcast: no such value
        {5},                                   // 9   trailers
        {0xff, 0xff, 0xff, 0xff},              // 10  base_port -1
        {0},                                   // 14  keepalive: no
        {0xff, 0xff},                          // 15  mtu 65535
        {1},                                   // 17  broadcast
        text(std::string(79, 'd') + "\"", 80), // 18  sys_description without terminator
        {'o', 'i', 'd', 0, 0, 7},              // 98  sys_object_id, a byte after the terminator
        zeros(27),                             //     and the rest of it
        {0},                                   // 131 ethernet: no
        {0, 0, 0, 0},                          // 132 no default_router
        {2},                                   // 136 serial_direction: no such value
        {0, 0, 0, 9},                          // 137 baud_code: no such code
        {0, 2, 4, 0x80},          // 141 data bits 5, stop bits 1.5, parity odd, reserved 0x80
        {0, 0, 0, 2},             // 145 ready_busy disabled, xon_xoff: no such value
        zeros(8),                 // 149 reserved, one byte not zero:
        {0x11},                   // 157 at 20 in the serial image
        zeros(127),               // 158 the rest of it
        {0, 0, 0, 0x08},          // 285 protocol_flags: all three off
        {1},                      // echo
        {0},                      // banner_on: OFF
        {0x00, 0x13, 0xf0, 0x08}, // pdl_mask of ports 1 to 4
        {1},                      // powerup_status: ON
        {'x', 'y', 'z'},          // more than the exchange
    }));
}

// A known value is shown by its name and an unknown one as its code, and the two can share a line:
// port 2 has 0x13, which is PCL and PS (0x03) with 0x10 left over. The 80 bytes of SysDescription
// are 79 letters and a quote, which fill the field, so no terminator fits and the quote appears
// escaped.
const std::string odd_report = "  IPAddress       192.168.0.77\n"
                               "  SubnetMask      255.255.0.0\n"
                               "  Forwarding      unknown code 0x02\n"
                               "  Trailers        0x05\n"
                               "  BasePort        -1\n"
                               "  Keepalive       no\n"
                               "  MTU             65535\n"
                               "  Broadcast       1\n"
                               "  SysDescription  \"" +
                               std::string(79, 'd') +
                               "\\\"\" (no terminator)\n"
                               "  SysObjectID     \"oid\" (1 byte after the terminator not zero)\n"
                               "  Ethernet        no\n"
                               "  DefaultRouter   0.0.0.0\n"
                               "  SerialDirection unknown code 0x02\n"
                               "  BaudRate        unknown code 0x00000009\n"
                               "  DataBits        5\n"
                               "  StopBits        1.5\n"
                               "  Parity          Odd\n"
                               "  SerialReserved  7:0x80\n"
                               "  ReadyBusy       Disabled\n"
                               "  XonXoff         unknown code 0x0002\n"
                               "  SerialPadding   20:0x11\n"
                               "  Novell          no\n"
                               "  Apple           no\n"
                               "  LAT             no\n"
                               "  ProtocolFlags   0x00000008\n"
                               "  FirstAck        sent 1\n"
                               "  Echo            1\n"
                               "  Banner          OFF\n"
                               "  Port1           UNUSED\n"
                               "  Port2           PCL PS, unknown bits 0x10\n"
                               "  Port3           unknown bits 0xf0\n"
                               "  Port4           OTHER\n"
                               "  PowerUp         ON\n"
                               "  SecondAck       sent 1\n"
                               "  Extra           3 bytes after the exchange\n"
                               "  End             closed by the peer\n";

// 100 bytes end two bytes into SysObjectID, which starts at offset 98. SysDescription is thus the
// last field received whole, the two bytes of the next are counted but not shown, and no FirstAck
// line appears because the basic settings never became complete. The --config-close-after test
// reuses all of it but the End line.
const std::string cut_report = "  IPAddress       10.1.2.3\n"
                               "  SubnetMask      255.255.255.0\n"
                               "  Forwarding      no\n"
                               "  Trailers        0x00\n"
                               "  BasePort        515\n"
                               "  Keepalive       yes\n"
                               "  MTU             576\n"
                               "  Broadcast       0\n"
                               "  SysDescription  \"Printer server, room 12\\n\"\n" +
                               basic_incomplete(100) + "  End             closed by the peer\n";

// Plays the tool's side: the basic settings, the first answer, the echo and
// the LPD parameters, the second answer, anything further; then closes.
// Fails the test on a wrong answer.
void play_exchange(const client &c, const std::string &bytes) {
    // substr stops at the end of the string, so a short exchange is sent as far as it goes. A
    // failed ASSERT leaves this function alone; the calling test goes on to its own checks of the
    // report.
    ASSERT_EQ(send_all(c, bytes.substr(0, basic_size)), 0);
    // With the basic settings incomplete the emulator has no reason to answer, and a read here
    // would merely wait out its 10 seconds.
    if (bytes.size() < basic_size)
        return;
    // The client holds the next part back until the answer is there, so an emulator that answered
    // too late, or not at all, would fail here and not in the report.
    ASSERT_EQ(read_one(c, 10), (outcome{outcome::byte, 1}));
    ASSERT_EQ(send_all(c, bytes.substr(basic_size, echo_and_lpd_size)), 0);
    // The second answer follows the last LPD field, so an exchange cut before that point gets none
    // to wait for.
    if (bytes.size() < exchange_size)
        return;
    ASSERT_EQ(read_one(c, 10), (outcome{outcome::byte, 1}));
    // For an exchange of exactly the full size this is an empty string and nothing is sent. The
    // odd exchange has three bytes left here, which arrive after the second answer and become the
    // report's Extra line.
    ASSERT_EQ(send_all(c, bytes.substr(exchange_size)), 0);
}

struct decode_case {
    // Also becomes the last part of the test's name through the generator at the instantiation,
    // where GoogleTest takes letters, digits and underscores only.
    const char *name;
    // Added after --count 1, which every row gets.
    std::vector<std::string> args;
    std::string bytes;
    std::string report; // after the header line
};

void PrintTo(const decode_case &row, std::ostream *os) {
    *os << row.name;
}

class decode : public testing::TestWithParam<decode_case> {};

// One connection per emulator: the client plays the exchange and closes by leaving its block,
// --count 1 then lets the emulator end by itself, and the complete output is compared, so a
// missing, additional or misplaced line fails the row.
TEST_P(decode, prints_the_settings_received_field_by_field) {
    const auto &row = GetParam();
    const std::string address = harness::test_address();
    std::vector<std::string> args = {"--count", "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    harness::emulator emu(address, args);
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    std::string peer;
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, config_port)) << std::strerror(errno);
        // Taken while the client is open, since the header line that needs it is compared after
        // the client is gone.
        peer = local_address(c);
        play_exchange(c, row.bytes);
    }
    auto res = emu.wait();
    EXPECT_EQ(res.exit_code, 0);
    // The size in the header counts all the bytes received, including those beyond the exchange:
    // 299 for the odd values, 100 for the exchange cut short.
    EXPECT_EQ(res.out, "configuration connection 1 from " + peer + ": " +
                           std::to_string(row.bytes.size()) + " bytes\n" + row.report);
    EXPECT_EQ(res.err, "");
}

// The slow read has to give the same report as the normal one, so both rows share one expected
// text. The flag rows turn Novell off and one other protocol on: 0x0a is 0x08 with 0x02 for Apple,
// 0x18 is 0x08 with 0x10 for LAT.
INSTANTIATE_TEST_SUITE_P(
    exchanges, decode,
    testing::Values(decode_case{"sample", {}, sample_exchange(), sample_report},
                    decode_case{
                        "sample_read_slowly", {"--config-slow"}, sample_exchange(), sample_report},
                    decode_case{"odd_values", {}, odd_exchange(), odd_report},
                    // Each protocol bit on its own, beside the fixed bit 0x08.
                    decode_case{"apple_bit",
                                {},
                                sample_with_flags(0x0A),
                                report_with_flags("no", "yes", "no", "0x0000000a")},
                    decode_case{"lat_bit",
                                {},
                                sample_with_flags(0x18),
                                report_with_flags("no", "no", "yes", "0x00000018")},
                    decode_case{"cut_short", {}, sample_exchange().substr(0, 100), cut_report}),
    [](const auto &row) { return std::string(row.param.name); });

// ---- scripted acknowledgements -------------------------------------------

struct ack_case {
    const char *name;
    std::string option; // --ack1 or --ack2
    // Passed on as it stands: a byte value from 0 to 255, close, reset or silent.
    std::string action;
    outcome seen;         // by the client where it waits for that answer
    std::string reported; // what the report says the emulator answered
    std::string ending;   // the report's End line
};

void PrintTo(const ack_case &row, std::ostream *os) {
    *os << row.name;
}

// The report's last lines: after the first answer the LPD parameters are
// missing; the second answer follows the last field.
std::string last_lines(const ack_case &row) {
    // With --ack1 the client sends nothing after the basic settings, whatever the answer was, so
    // even an answer that leaves the connection open is followed by 0 bytes of LPD parameters. No
    // SecondAck line can appear in that case.
    if (row.option == "--ack1")
        return report_line("FirstAck", row.reported) + lpd_incomplete(0) +
               report_line("End", row.ending);
    return report_line("PowerUp", "OFF") + report_line("SecondAck", row.reported) +
           report_line("End", row.ending);
}

class acknowledgement : public testing::TestWithParam<ack_case> {};

// The client goes just as far as the answer under test, reads it, and closes by leaving the block.
// What it saw and what the report claims are checked separately, so an emulator that reports one
// action and performs another fails.
TEST_P(acknowledgement, is_seen_by_the_client_as_scripted) {
    const auto &row = GetParam();
    const std::string address = harness::test_address();
    harness::emulator emu(address, {row.option, row.action, "--count", "1"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    std::string bytes = sample_exchange();
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, config_port)) << std::strerror(errno);
        ASSERT_EQ(send_all(c, bytes.substr(0, basic_size)), 0);
        if (row.option == "--ack2") {
            // Only the second answer is scripted in these rows, so the first must still be the
            // usual 1. The remaining bytes are sent after it in one piece.
            ASSERT_EQ(read_one(c, 10), (outcome{outcome::byte, 1}));
            ASSERT_EQ(send_all(c, bytes.substr(basic_size)), 0);
        }
        // Silence is judged by a short wait; every other answer comes at once.
        double wait = row.seen.kind == outcome::nothing ? 0.5 : 10;
        // This read comes before the client closes; the other way round, an end made by the
        // emulator could not be told from one made by the peer.
        EXPECT_EQ(read_one(c, wait), row.seen);
    }
    auto res = emu.wait();
    EXPECT_EQ(res.exit_code, 0);
    const std::string lines = last_lines(row);
    // Guards the subtraction in the next statement: the sizes are unsigned, so an output shorter
    // than the expected lines would wrap to a huge position and substr would throw in place of a
    // readable failure.
    ASSERT_GE(res.out.size(), lines.size()) << res.out;
    EXPECT_EQ(res.out.substr(res.out.size() - lines.size()), lines) << res.out;
}

// The End line when the emulator left the connection open after its answer. It follows from the
// client's closing at the end of its block, also in the silent rows.
constexpr const char *by_the_peer = "closed by the peer";

// clang-format off
INSTANTIATE_TEST_SUITE_P(actions, acknowledgement, testing::Values(
    ack_case{"first_0", "--ack1", "0", {outcome::byte, 0}, "sent 0", by_the_peer},
    ack_case{"first_7", "--ack1", "7", {outcome::byte, 7}, "sent 7", by_the_peer},
    ack_case{"first_255", "--ack1", "255", {outcome::byte, 255}, "sent 255", by_the_peer},
    ack_case{"first_close", "--ack1", "close", {outcome::end_of_stream, 0}, "closed",
             "closed by the emulator"},
    ack_case{"first_reset", "--ack1", "reset", {outcome::error, ECONNRESET}, "reset",
             "reset by the emulator"},
    ack_case{"first_silent", "--ack1", "silent", {outcome::nothing, 0}, "silent", by_the_peer},
    ack_case{"second_0", "--ack2", "0", {outcome::byte, 0}, "sent 0", by_the_peer},
    ack_case{"second_close", "--ack2", "close", {outcome::end_of_stream, 0}, "closed",
             "closed by the emulator"},
    ack_case{"second_reset", "--ack2", "reset", {outcome::error, ECONNRESET}, "reset",
             "reset by the emulator"},
    ack_case{"second_silent", "--ack2", "silent", {outcome::nothing, 0}, "silent", by_the_peer}),
    [](const auto &row) { return std::string(row.param.name); });
// clang-format on

// ---- the record ----------------------------------------------------------

TEST(record, holds_every_byte_of_every_configuration_connection_in_order) {
    const std::string address = harness::test_address();
    harness::temp_dir dir;
    std::string record = dir / "received";
    harness::emulator emu(address, {"--record", record, "--count", "2"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    // The record file comes into being with a connection and not at the start, so its absence is
    // checked before the first client connects.
    EXPECT_FALSE(harness::file_exists(record)) << "created before any connection";

    std::string first = odd_exchange();
    // The s suffix keeps the zero byte inside the string; made from a plain literal, the string
    // would end after three bytes. The 13 bytes lie far within the basic settings, so no answer is
    // awaited in the second connection.
    std::string second = "\x01\x02\x03\x00\xff partial"s;
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, config_port)) << std::strerror(errno);
        play_exchange(c, first);
    }
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, config_port)) << std::strerror(errno);
        ASSERT_EQ(send_all(c, second), 0);
    }
    auto res = emu.wait();
    EXPECT_EQ(res.exit_code, 0) << res.out;
    // Compared in escaped form so that a failure prints the control and zero bytes readably. Both
    // sides go through the same function, and the first connection's bytes must stand before the
    // second's.
    EXPECT_EQ(harness::escaped(file_or_empty(record)), harness::escaped(first + second));
}

TEST(record, is_appended_to_when_it_exists) {
    const std::string address = harness::test_address();
    harness::temp_dir dir;
    std::string record = dir / "received";
    // Content from before the emulator's start. It has to survive in front of the new bytes, so
    // opening the record may not truncate it.
    harness::write_file(record, "earlier\n");
    harness::emulator emu(address, {"--record", record, "--count", "1"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, config_port)) << std::strerror(errno);
        play_exchange(c, sample_exchange());
    }
    EXPECT_EQ(emu.wait().exit_code, 0);
    EXPECT_EQ(file_or_empty(record), "earlier\n" + sample_exchange());
}

// The client sends all the basic settings while the emulator takes 100 bytes and ends its side.
// The client must see an orderly end and not a reset, which works because the emulator reads the
// remainder and throws it away: closing with bytes unread would make the system send a reset.
TEST(config_close_after, ends_the_stream_after_that_many_bytes_and_discards_the_rest) {
    const std::string address = harness::test_address();
    harness::temp_dir dir;
    std::string record = dir / "received";
    harness::emulator emu(address,
                          {"--config-close-after", "100", "--record", record, "--count", "1"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    std::string peer;
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, config_port)) << std::strerror(errno);
        peer = local_address(c);
        ASSERT_EQ(send_all(c, sample_exchange().substr(0, basic_size)), 0);
        EXPECT_EQ(read_one(c, 10), (outcome{outcome::end_of_stream, 0}));
    }
    auto res = emu.wait();
    EXPECT_EQ(res.exit_code, 0);
    // The expected text is the report of an exchange cut at 100 bytes, with the last line taken
    // off and two put in its place. Of the 289 bytes sent 100 were used, so 189 are reported as
    // discarded; the header counts just the 100.
    EXPECT_EQ(res.out, "configuration connection 1 from " + peer + ": 100 bytes\n" +
                           cut_report.substr(0, cut_report.rfind("  End")) + "  Discarded       " +
                           std::to_string(basic_size - 100) +
                           " bytes after the emulator closed\n"
                           "  End             closed by the emulator\n");
    // The record follows the same limit: discarded bytes are not written to it.
    EXPECT_EQ(file_or_empty(record), sample_exchange().substr(0, 100));
}

// ---- jobs ----------------------------------------------------------------

// A banner page as the filter sends it, big letters made of the given lines.
std::string banner_page(bool postscript, const std::string &big_letters) {
    // User, job, file names and date are fixed, so the page is the same on each call. A test can
    // therefore cut it at a byte count, search it for its labels or send it in front of a job and
    // still know the exact size.
    return expected::page("alice", "lp1-42", {"report.ps", "notes"}, postscript, big_letters,
                          "Sat Dec 20 22:46:00 2025");
}

const std::string big_alice = "  ##   #\r\n #  #  #\r\n ####  #\r\n";

// Job bytes whose every value occurs, so that nothing is lost or changed.
std::string all_byte_values(std::size_t size) {
    // Since 7 is odd, i * 7 passes through all 256 values in each run of 256 bytes, and i / 256
    // shifts every run by one: byte 0 is 0, byte 1 is 7, byte 256 is 1. Neighbouring runs
    // therefore differ, and swapping them would show. The pattern repeats after 65536 bytes; a
    // loss of that length shows in the size.
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return data;
}

// Plain text of the given size, lines ended by CR LF.
std::string text_of(std::size_t size) {
    std::string text;
    while (text.size() < size)
        text += "line " + std::to_string(text.size()) + " of a long letter\r\n";
    // The loop ends at or beyond the size asked for; this cuts the last line to the exact byte,
    // possibly in the middle. A size of 0 gives an empty string.
    text.resize(size);
    return text;
}

struct job_case {
    const char *name;
    // Sent in one go and expected back unchanged from the job's file, banner page included.
    std::string bytes;
    std::string line; // after "job N: SIZE bytes, "
    // Files in the job directory before the emulator starts, as a restarted
    // emulator finds them, and the number the job then gets.
    std::vector<std::string> stored = {};
    // One more than the highest number among the stored files named job-N, or 1 with none stored.
    int number = 1;
};

void PrintTo(const job_case &row, std::ostream *os) {
    *os << row.name;
}

class job : public testing::TestWithParam<job_case> {};

// Only the job port is served and one connection counted, so the output is exactly one line. The
// client does nothing but send and close: the end of the connection is the end of the job.
TEST_P(job, is_stored_byte_for_byte_and_reported_in_one_line) {
    const auto &row = GetParam();
    const std::string address = harness::test_address();
    harness::temp_dir dir;
    // Each file holds its own name, so the check at the end notices if the new job overwrote one
    // of them or if two were exchanged.
    for (const auto &name : row.stored)
        harness::write_file(dir / name, "kept: " + name);
    harness::emulator emu(address, {"--no-config", "--job-port", std::to_string(job_port),
                                    "--job-dir", dir.path(), "--count", "1"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, job_port)) << std::strerror(errno);
        ASSERT_EQ(send_all(c, row.bytes), 0);
    }
    auto res = emu.wait();
    EXPECT_EQ(res.exit_code, 0);
    const std::string number = std::to_string(row.number);
    // The complete output is compared, so a second line, or any remark behind the banner part,
    // fails the row.
    EXPECT_EQ(res.out, "job " + number + ": " + std::to_string(row.bytes.size()) + " bytes, " +
                           row.line + "\n");
    EXPECT_EQ(res.err, "");
    std::string stored = file_or_empty(dir / ("job-" + number));
    EXPECT_EQ(stored.size(), row.bytes.size());
    // A plain truth check instead of EXPECT_EQ, because one row sends more than 3 MiB and a
    // mismatch would print both strings. The size check before it gives the first hint in such a
    // case.
    EXPECT_TRUE(stored == row.bytes) << "job-" << number << " differs from the bytes sent";
    for (const auto &name : row.stored)
        EXPECT_EQ(file_or_empty(dir / name), "kept: " + name);
}

// The PJL line at the front and the escapes behind it both speak for PCL. The report test on
// banner labels appends this job for that reason: if it were judged there, the report would say
// PCL.
const std::string pcl_job = "\x1b%-12345X@PJL ENTER LANGUAGE=PCL\r\n\x1b&l1O\x1b(s0p12h";
const std::string ps_job = "%!PS-Adobe-3.0\n/Times-Roman findfont 12 scalefont setfont\n";
const std::string text_job = "Dear all,\r\nthe meeting moves to room 12.\r\n\f";

// The 3000 characters of one row push the end of the banner page beyond the first 1024 bytes, yet
// the job behind it must still be recognised. In the escape row the literal is split because \x1bE
// would be read as one hexadecimal number. The stored names job-1, job-3 and job-7 lead to 8: had
// job-08 counted the result would be 9, and with job-12.ps it would be 13.
INSTANTIATE_TEST_SUITE_P(
    jobs, job,
    testing::Values(
        job_case{"text_without_banner", text_job, "ASCII text, no banner"},
        job_case{"pcl_after_banner", banner_page(false, big_alice) + pcl_job, "PCL, banner"},
        job_case{"postscript_after_postscript_banner", banner_page(true, big_alice) + ps_job,
                 "PostScript, banner"},
        // The preamble's own keywords would make anything PostScript: only
        // what follows the banner page counts.
        job_case{"text_after_postscript_banner", banner_page(true, big_alice) + text_job,
                 "ASCII text, banner"},
        job_case{"banner_longer_than_a_block",
                 banner_page(false, std::string(3000, '#') + "\r\n") + pcl_job, "PCL, banner"},
        job_case{"embedded_language", "@@!R!SEM; UNIT C; EXIT;",
                 "embedded command language, no banner"},
        job_case{"pdf", printout::one_page_pdf("report"), "PDF, no banner"},
        // A PDF after a page is what the filter never sends: the report names both.
        job_case{"pdf_after_banner", banner_page(false, big_alice) + printout::one_page_pdf("r"),
                 "PDF, banner"},
        job_case{"unrecognised_escapes",
                 "\x1b"
                 "E\x1b=text\r\n",
                 "unrecognised, no banner"},
        // Only the first 1024 bytes are judged: the PCL escape after them is not.
        job_case{"language_from_the_first_block_only", std::string(1100, 'a') + "\x1b&l1O",
                 "ASCII text, no banner"},
        job_case{"every_byte_value_over_several_blocks",
                 pcl_job + all_byte_values(3 * 1024 * 1024 + 5), "PCL, no banner"},
        job_case{"banner_cut_short", banner_page(false, big_alice).substr(0, 200),
                 "unrecognised, banner"},
        job_case{"empty", "", "unrecognised, no banner"},
        // A restart on the same directory numbers on after the highest job
        // stored, gaps and all; names that are not job-N do not count.
        job_case{"after_the_highest_stored_job",
                 text_job,
                 "ASCII text, no banner",
                 {"job-1", "job-7", "job-3", "job-07x", "job-08", "job-", "notes", "job-12.ps"},
                 8},
        job_case{"after_a_stored_job_of_many_digits",
                 ps_job,
                 "PostScript, no banner",
                 {"job-99999"},
                 100000}),
    [](const auto &row) { return std::string(row.param.name); });

// The report finds the banner page by the labels of its text lines: a page
// without any one of them is a page cut short, after which nothing of the
// job is judged. The labels are those of the page the filter sends (the
// banner tests compare it with expected::page), so a label that the
// report does not know fails here.
TEST(jobs, the_report_knows_every_label_of_the_banner_page) {
    const std::string page = banner_page(false, big_alice);
    std::vector<std::string> labels;
    for (std::size_t at = 0; at < page.size();) {
        // On a last line without CR LF this is npos. The substr that follows then takes the rest
        // of the page, and the end of the loop body moves at to the page's end, which stops the
        // loop.
        std::size_t end = page.find("\r\n", at);
        std::string line = page.substr(at, end - at);
        std::size_t colon = line.find(" : ");
        // rfind with position 0 tests whether the line starts with the stars. The label kept runs
        // from the stars through the blank after the colon, so that erasing it leaves the value
        // alone on its line.
        if (line.rfind("***** ", 0) == 0 && colon != std::string::npos)
            labels.push_back(line.substr(0, colon + 3));
        at = end == std::string::npos ? page.size() : end + 2;
    }
    // Without this a page whose lines no longer matched the pattern would leave few labels or
    // none, and the loop below would pass while testing next to nothing.
    ASSERT_GE(labels.size(), 4u) << page;
    const std::string address = harness::test_address();
    harness::temp_dir dir;
    // One connection for each label, so the emulator ends by itself after the last and the final
    // comparison sees its whole output.
    harness::emulator emu(address,
                          {"--no-config", "--job-port", std::to_string(job_port), "--job-dir",
                           dir.path(), "--count", std::to_string(labels.size())});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    std::string expected;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        std::string without = page;
        without.erase(without.find(labels[i]), labels[i].size());
        // A job that would be reported as PCL after a complete page. The expected "unrecognised"
        // thus shows that the page was taken as cut short and that what follows it was not judged.
        without += pcl_job;
        {
            client c;
            ASSERT_TRUE(connect_to(c, address, job_port)) << std::strerror(errno);
            ASSERT_EQ(send_all(c, without), 0);
        }
        const std::string line = "job " + std::to_string(i + 1) + ": " +
                                 std::to_string(without.size()) + " bytes, unrecognised, banner\n";
        // Waiting for the report before the next connection keeps numbers and output in the order
        // of the labels, and the failure message can name the label whose absence went unnoticed.
        ASSERT_TRUE(harness::wait_until(
            [&] { return emu.out_so_far().find(line) != std::string::npos; }, 10))
            << "the page without \"" << labels[i] << "\": " << emu.out_so_far();
        expected += line;
    }
    auto res = emu.wait();
    // The lines were already seen one by one; this shows in addition that nothing else was printed
    // between or after them.
    EXPECT_EQ(res.out, expected);
}

TEST(jobs, are_numbered_in_accept_order_and_may_overlap_a_configuration_connection) {
    const std::string address = harness::test_address();
    harness::temp_dir dir;
    harness::emulator emu(
        address, {"--job-port", std::to_string(job_port), "--job-dir", dir.path(), "--count", "3"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    std::string peer;
    {
        client config, first, second;
        ASSERT_TRUE(connect_to(config, address, config_port)) << std::strerror(errno);
        peer = local_address(config);
        ASSERT_TRUE(connect_to(first, address, job_port)) << std::strerror(errno);
        // The file appears when the connection is accepted, before a byte of the job is sent.
        // Waiting for it makes sure that the first client is job 1 before the second connects;
        // otherwise the numbering would depend on timing.
        ASSERT_TRUE(harness::wait_until([&] { return harness::file_exists(dir / "job-1"); }, 10));
        ASSERT_TRUE(connect_to(second, address, job_port)) << std::strerror(errno);
        ASSERT_TRUE(harness::wait_until([&] { return harness::file_exists(dir / "job-2"); }, 10));
        // The second job's bytes go out before the first's, so numbering by first data received
        // instead of by accept order would exchange the contents checked at the end.
        ASSERT_EQ(send_all(second, text_job), 0);
        ASSERT_EQ(send_all(first, ps_job), 0);
        play_exchange(config, sample_exchange());
        // Each is reported when it ends, whatever the order of their starts.
        auto end = [&](client &c, const std::string &report) {
            // Closed by hand because the test has to end the three connections at moments of its
            // own choosing; -1 then keeps the destructor from closing the number again.
            close(c.fd);
            c.fd = -1;
            // The next connection is ended only after this report has appeared, which fixes the
            // order of the output. A failed ASSERT here leaves the lambda, not the test.
            ASSERT_TRUE(harness::wait_until(
                [&] { return emu.out_so_far().find(report) != std::string::npos; }, 10));
        };
        end(second, "job 2");
        end(config, "configuration connection 1");
        end(first, "job 1");
    }
    auto res = emu.wait();
    EXPECT_EQ(res.exit_code, 0);
    // The order is that of the ends, 2, configuration, 1, while the numbers are those of the
    // starts. The configuration report stands in one piece between the two job lines.
    EXPECT_EQ(res.out, "job 2: " + std::to_string(text_job.size()) +
                           " bytes, ASCII text, no banner\n"
                           "configuration connection 1 from " +
                           peer + ": " + std::to_string(exchange_size) + " bytes\n" +
                           sample_report + "job 1: " + std::to_string(ps_job.size()) +
                           " bytes, PostScript, no banner\n");
    EXPECT_EQ(file_or_empty(dir / "job-1"), ps_job);
    EXPECT_EQ(file_or_empty(dir / "job-2"), text_job);
}

// ---- faults of the job port ----------------------------------------------

TEST(refuse_for, refuses_job_connections_first_and_accepts_them_later) {
    const std::string address = harness::test_address();
    harness::temp_dir dir;
    harness::emulator emu(address, {"--job-port", std::to_string(job_port), "--job-dir", dir.path(),
                                    "--refuse-for", "2"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    {
        // The attempt has to fall within the 2 seconds of --refuse-for, so it is made as soon as
        // the emulator is ready.
        client early;
        EXPECT_FALSE(connect_to(early, address, job_port));
        // errno still holds the reason because connect_to restores it after closing the socket; a
        // call placed between the two checks could change it.
        EXPECT_EQ(errno, ECONNREFUSED);
        // The configuration service listens from the start.
        client config;
        EXPECT_TRUE(connect_to(config, address, config_port)) << std::strerror(errno);
    }
    client late;
    // The same client is tried again and again, which works since a failed connect_to leaves it
    // empty. 15 seconds leave ample time beyond the 2 of refusal.
    ASSERT_TRUE(harness::wait_until([&] { return connect_to(late, address, job_port); }, 15));
    ASSERT_EQ(send_all(late, text_job), 0);
    close(late.fd);
    late.fd = -1;
    // There is no --count here, so the emulator would run on. The report is awaited before the
    // stop, so that the job is seen to end by the client's close and not by the signal.
    ASSERT_TRUE(harness::wait_until(
        [&] { return emu.out_so_far().find("job 1") != std::string::npos; }, 10));
    auto res = emu.stop();
    // Searched for instead of compared whole, because the configuration connection made earlier
    // leaves a report of its own in the output.
    EXPECT_NE(res.out.find("job 1: " + std::to_string(text_job.size()) +
                           " bytes, ASCII text, no banner\n"),
              std::string::npos)
        << res.out;
    EXPECT_EQ(file_or_empty(dir / "job-1"), text_job);
}

struct cut_case {
    const char *name;
    std::string option;     // --close-after or --reset-after
    bool send_more;         // the client goes on sending after the emulator's K bytes
    // Left empty in the rows that go on sending, where it would read as a byte of value 0; the
    // test does not look at it there.
    outcome seen;           // by the client's read, when it sent K bytes and `unread` more
    std::size_t unread = 0; // bytes beyond K that fit the emulator's buffers, never read
};

void PrintTo(const cut_case &row, std::ostream *os) {
    *os << row.name;
}

class cut_job : public testing::TestWithParam<cut_case> {};

// The emulator ends the connection after 5000 bytes by itself. What the client notices depends on
// the row, but the report and the stored file are the same in all of them: exactly the first 5000
// bytes.
TEST_P(cut_job, ends_after_k_bytes_and_keeps_exactly_those) {
    const auto &row = GetParam();
    const std::string address = harness::test_address();
    constexpr std::size_t k = 5000;
    harness::temp_dir dir;
    harness::emulator emu(address, {"--no-config", "--job-port", std::to_string(job_port),
                                    "--job-dir", dir.path(), row.option, std::to_string(k)});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    // 8 MiB is meant to be more than the buffers on both sides hold, so the sender is still at
    // work when the connection ends. Otherwise the size is exact: 5000 bytes, or 8000 in the row
    // with 3000 unread.
    std::string data = text_of(row.send_more ? 8 * 1024 * 1024 : k + row.unread);
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, job_port)) << std::strerror(errno);
        if (row.send_more) {
            int error = send_all(c, data);
            // Either error is right: a reset that is still pending shows as ECONNRESET, and a send
            // after the connection is known to be gone gives EPIPE. Which one comes first is a
            // matter of timing.
            EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << std::strerror(error);
        } else {
            ASSERT_EQ(send_all(c, data), 0);
            // The client has not closed or shut down anything yet, so an end seen here can only
            // come from the emulator.
            EXPECT_EQ(read_one(c, 10), row.seen);
        }
    }
    // Without --count the emulator keeps running after the job, so the report is awaited first and
    // the emulator stopped afterwards.
    ASSERT_TRUE(harness::wait_until([&] { return !emu.out_so_far().empty(); }, 10));
    auto res = emu.stop();
    EXPECT_EQ(res.out, "job 1: 5000 bytes, ASCII text, no banner\n");
    std::string stored = file_or_empty(dir / "job-1");
    EXPECT_EQ(stored.size(), k);
    EXPECT_TRUE(stored == data.substr(0, k)) << "job-1 differs from the first bytes sent";
}

INSTANTIATE_TEST_SUITE_P(
    faults, cut_job,
    testing::Values(cut_case{"close_after", "--close-after", false, {outcome::end_of_stream, 0}},
                    // A close with bytes of the job unread is a reset, as the system makes
                    // it for any program that closes without reading on.
                    cut_case{"close_after_with_bytes_unread",
                             "--close-after",
                             false,
                             {outcome::error, ECONNRESET},
                             3000},
                    cut_case{"reset_after", "--reset-after", false, {outcome::error, ECONNRESET}},
                    cut_case{"close_after_while_sending", "--close-after", true, {}},
                    cut_case{"reset_after_while_sending", "--reset-after", true, {}}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(stall_after, stops_reading_so_that_the_sender_blocks) {
    const std::string address = harness::test_address();
    constexpr std::size_t k = 10000;
    harness::temp_dir dir;
    harness::emulator emu(address, {"--no-config", "--job-port", std::to_string(job_port),
                                    "--job-dir", dir.path(), "--stall-after", std::to_string(k)});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    // Declared for the whole test and not in a block of its own: the connection must stay open
    // until the emulator is stopped, because a close by the client would end the stalled job.
    client c;
    ASSERT_TRUE(connect_to(c, address, job_port)) << std::strerror(errno);
    // A sender that can place 8 MiB has not been stopped.
    EXPECT_EQ(send_all(c, text_of(8 * 1024 * 1024), 3), ETIMEDOUT);
    // The file holds all 10000 bytes while the connection is still open, so what is read reaches
    // the file without waiting for the job's end, and nothing beyond the limit is read. A missing
    // file counts as -1 and the wait goes on.
    EXPECT_TRUE(harness::wait_until([&] { return file_size(dir / "job-1") == off_t(k); }, 10))
        << file_size(dir / "job-1");
    // The stop ends a job that is still stalled. It must be reported like any other, with the
    // bytes taken so far, and the exit status stays 0.
    auto res = emu.stop();
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.out, "job 1: 10000 bytes, ASCII text, no banner\n");
}

TEST(stall_after, with_stall_for_reads_on_and_loses_nothing) {
    const std::string address = harness::test_address();
    harness::temp_dir dir;
    harness::emulator emu(address, {"--no-config", "--job-port", std::to_string(job_port),
                                    "--job-dir", dir.path(), "--stall-after", "10000",
                                    "--stall-for", "0.5", "--count", "1"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    // More than 2 MiB follow the point of the stall at 10000 bytes, so most of the job is read
    // after the pause. The banner and the language at the front must still be reported as for a
    // job without a stall.
    std::string data = banner_page(true, big_alice) + ps_job + all_byte_values(2 * 1024 * 1024);
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, job_port)) << std::strerror(errno);
        // The default limit of 30 seconds is far above the half second of the stall, so the pause
        // delays the sender and does not fail it.
        ASSERT_EQ(send_all(c, data), 0);
    }
    auto res = emu.wait();
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.out, "job 1: " + std::to_string(data.size()) + " bytes, PostScript, banner\n");
    EXPECT_TRUE(file_or_empty(dir / "job-1") == data) << "job-1 differs from the bytes sent";
}

// ---- print servers that hold the job unread ------------------------------

// The receive queues of the sockets in state st (as /proc/net/tcp writes it:
// "0A" listening, "01" established, "08" the peer's end received) on
// address:port of the test's own network namespace, added up: for a
// listener, the connections waiting to be accepted; for a connection, the
// bytes its system took and nobody read.
long queued(const std::string &address, int port, const std::string &st) {
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    char local[16];
    std::snprintf(local, sizeof local, "%08X:%04X", a.s_addr, port);
    std::istringstream table(harness::read_file("/proc/net/tcp"));
    std::string line;
    // Drops the line of column headings, which is not a socket.
    std::getline(table, line);
    long sum = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, here, there, state, queues;
        // The fifth column holds two hexadecimal numbers joined by a colon, the send queue and the
        // receive queue.
        fields >> slot >> here >> there >> state >> queues;
        // Compares the local address and port, so the client's own end of the same connection,
        // which has another port, is not added in.
        if (here == local && state == st)
            sum += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return sum;
}

// Waits until the client's connection is over, at most timeout seconds:
// the error that ended it (ECONNRESET for a reset), 0 for an orderly end,
// -1 when it is not over.
int wait_over(const client &c, double timeout) {
    // Stays -1 when the wait runs out, which is different both from an orderly end and from any
    // error number.
    int result = -1;
    harness::wait_until(
        [&] {
            tcp_info info{};
            socklen_t length = sizeof info;
            // Asks for the state of the connection instead of reading from it, so no data and no
            // error is used up while waiting. Until the state is TCP_CLOSE the connection is not
            // over, even if the emulator's end of stream has already arrived.
            if (getsockopt(c.fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
                info.tcpi_state != TCP_CLOSE)
                return false;
            int error = 0;
            // getsockopt writes the length it used back into this variable, so it has to be set
            // again for the smaller int.
            length = sizeof error;
            // Reading SO_ERROR also clears it. That is why it is read once, after the connection
            // is known to be over, and kept in result.
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            result = error;
            return true;
        },
        timeout);
    return result;
}

struct held_case {
    const char *name;
    std::vector<std::string> args;     // with T = 2 seconds
    // ends shuts down the sending side and keeps reading, waits leaves both sides open, and resets
    // closes hard so that the emulator sees a reset from the peer.
    enum { ends, waits, resets } peer; // what the client does after its bytes
    bool early_end;                    // the client reads the end of the stream at once
    int over; // how the connection ends for the client: the error (ECONNRESET, or EPIPE for a
              // reset after the print server's end), 0 for an orderly end; -1 not watched
    bool after_hold;  // ... and that end comes only after T
    // Empty for the late reader, whose job is reported like any normal one.
    std::string tail; // the report line after "job 1: SIZE bytes, LANGUAGE, no banner"
    bool stored;      // the job is stored whole; otherwise nothing
    // 1 for --never-accept, where the connection stays in the queue for the whole hold, and 0
    // where the emulator accepts it and merely leaves it unread.
    long listening;   // connections waiting in the listening queue during the hold
};

void PrintTo(const held_case &row, std::ostream *os) {
    *os << row.name;
}

class held_job : public testing::TestWithParam<held_case> {};

// The hostile print servers: the client's bytes are taken by the system and
// left unread (in the listening queue for --never-accept) for T seconds,
// then the connection is dropped with a reset, unless the peer ended it
// first; the late reader reads everything after T and closes in order.
TEST_P(held_job, leaves_the_bytes_unread_then_drops_the_connection) {
    const auto &row = GetParam();
    const std::string address = harness::test_address();
    // Must agree with the seconds in each row's args and with the "2.00 s" in its tail; the size
    // below likewise with unread_5000.
    constexpr double hold = 2;
    constexpr std::size_t size = 5000;
    harness::temp_dir dir;
    std::vector<std::string> args = {
        "--no-config", "--job-port", std::to_string(job_port), "--job-dir", dir.path(),
        "--count",     "1"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    harness::emulator emu(address, args);
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    const std::string data = text_of(size);
    // Taken before the connection is made, so the time measured from here covers the emulator's
    // whole hold and the lower limit checked later holds even when connecting is slow.
    const auto started = std::chrono::steady_clock::now();
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, job_port)) << std::strerror(errno);
        ASSERT_EQ(send_all(c, data), 0);
        // The system took every byte, and nobody reads them.
        auto unread = [&] {
            // "05" is the state of an emulator that has sent its end and had it acknowledged while
            // the client has not ended yet, as with --half-close-at-once. Without it the unread
            // bytes of those rows would not be found.
            return queued(address, job_port, "01") + queued(address, job_port, "05") +
                   queued(address, job_port, "08");
        };
        // At most half the hold is spent here, because the figures exist only while it lasts: once
        // the connection is dropped its row leaves the table.
        EXPECT_TRUE(harness::wait_until(
            [&] {
                return queued(address, job_port, "0A") == row.listening &&
                       unread() == static_cast<long>(size);
            },
            hold / 2))
            << "waiting to be accepted: " << queued(address, job_port, "0A")
            << ", unread: " << unread();
        if (row.peer == held_case::resets) {
            // Lingering for zero seconds makes close send a reset instead of an orderly end. The
            // close itself comes from the destructor at the end of the block.
            linger hard{1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        } else {
            // Only the sending side is ended. A full close would take away the descriptor on which
            // the rest of this block watches how the emulator ends the connection.
            if (row.peer == held_case::ends)
                shutdown(c.fd, SHUT_WR);
            // A short look while the hold still lasts: up to 1 second went into the queue check
            // and 0.2 go here, out of 2. Just the kind is compared, and silence is expected unless
            // the emulator sends its end at once.
            EXPECT_EQ(read_one(c, 0.2).kind,
                      row.early_end ? outcome::end_of_stream : outcome::nothing);
            // Covers the time after the hold: ECONNRESET for a plain drop, EPIPE when the
            // emulator's end had come before the reset, 0 when both sides ended in order.
            EXPECT_EQ(wait_over(c, 10), row.over);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            if (row.after_hold) {
                EXPECT_GE(took.count(), hold) << "ended before the hold was over";
            }
        }
    }
    auto res = emu.wait(15);
    EXPECT_EQ(res.exit_code, 0);
    // A job left unread counts 0 bytes and has nothing to judge, hence "unrecognised"; its 5000
    // bytes appear in the tail instead. The late reader stores everything and is judged as text.
    EXPECT_EQ(res.out, "job 1: " + std::to_string(row.stored ? size : 0) +
                           (row.stored ? " bytes, ASCII text, no banner"
                                       : " bytes, unrecognised, no banner") +
                           row.tail + "\n");
    EXPECT_EQ(res.err, "");
    // An empty file and no file at all are both accepted for a job that was never read.
    EXPECT_TRUE(file_or_empty(dir / "job-1") == (row.stored ? data : ""));
}

// The number is the size sent by held_job, written out; the two have to change together.
const std::string unread_5000 = ", 5000 bytes unread";

INSTANTIATE_TEST_SUITE_P(
    faults, held_job,
    testing::Values(held_case{"never_accept",
                              {"--never-accept", "2"},
                              held_case::ends,
                              false,
                              ECONNRESET,
                              true,
                              "; never-accept 2.00 s, dropped after the peer's end" + unread_5000,
                              false,
                              1},
                    held_case{"never_accept_peer_waiting",
                              {"--never-accept", "2"},
                              held_case::waits,
                              false,
                              ECONNRESET,
                              true,
                              "; never-accept 2.00 s, dropped" + unread_5000,
                              false,
                              1},
                    held_case{"never_read",
                              {"--never-read", "2"},
                              held_case::ends,
                              false,
                              ECONNRESET,
                              true,
                              "; never-read 2.00 s, dropped after the peer's end" + unread_5000,
                              false,
                              0},
                    held_case{"never_read_peer_waiting",
                              {"--never-read", "2"},
                              held_case::waits,
                              false,
                              ECONNRESET,
                              true,
                              "; never-read 2.00 s, dropped" + unread_5000,
                              false,
                              0},
                    held_case{"never_read_reset_by_the_peer",
                              {"--never-read", "2"},
                              held_case::resets,
                              false,
                              -1,
                              false,
                              "; never-read 2.00 s, reset by the peer" + unread_5000,
                              false,
                              0},
                    // Its end comes at once; a peer that waits on is dropped, one that
                    // ends its side too has ended the connection in order: nothing is
                    // left to drop, and its bytes were never read.
                    held_case{"half_close_at_once",
                              {"--half-close-at-once", "2"},
                              held_case::waits,
                              true,
                              EPIPE,
                              true,
                              "; half-close-at-once 2.00 s, dropped" + unread_5000,
                              false,
                              0},
                    held_case{"half_close_at_once_peer_ending",
                              {"--half-close-at-once", "2"},
                              held_case::ends,
                              true,
                              0,
                              false,
                              "; half-close-at-once 2.00 s, closed by the peer" + unread_5000,
                              false,
                              0},
                    // The late reader: nothing for T seconds, then everything and an
                    // orderly close; its buffer takes the whole job and its end.
                    held_case{
                        "late_reader",
                        {"--stall-after", "0", "--stall-for", "2", "--receive-buffer", "1048576"},
                        held_case::ends,
                        false,
                        0,
                        true,
                        "",
                        true,
                        0}),
    [](const auto &row) { return std::string(row.param.name); });

// ---- lifetime ------------------------------------------------------------

TEST(lifetime, count_ends_the_emulator_after_that_many_connections) {
    const std::string address = harness::test_address();
    harness::temp_dir dir;
    harness::emulator emu(
        address, {"--job-port", std::to_string(job_port), "--job-dir", dir.path(), "--count", "2"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    {
        client c;
        // The connection is closed at once without a byte. It still counts towards --count and is
        // reported as a job of 0 bytes.
        ASSERT_TRUE(connect_to(c, address, job_port)) << std::strerror(errno);
    }
    // The first connection must be over and reported before the second starts, so that the next
    // step meets an emulator with one of its two connections used up.
    ASSERT_TRUE(harness::wait_until([&] { return !emu.out_so_far().empty(); }, 10));
    {
        // Still listening after one connection of two.
        client c;
        ASSERT_TRUE(connect_to(c, address, config_port)) << std::strerror(errno);
        // The second is the last it takes: once it is accepted, a third attempt is refused at
        // once, on either port, while the second is still being served.
        EXPECT_TRUE(harness::wait_until(
            [&] {
                // A new client for every try, closed on the way out. Until the emulator has
                // accepted the second connection a try may still get through; the loop ends when
                // the job port refuses, and errno is read right after the call that set it.
                client late;
                return !connect_to(late, address, job_port) && errno == ECONNREFUSED;
            },
            10));
        client late;
        // No waiting here: once the job port refuses, the configuration port must do so too.
        EXPECT_FALSE(connect_to(late, address, config_port));
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    auto res = emu.wait();
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_NE(res.out.find("job 1: 0 bytes"), std::string::npos) << res.out;
    // The second connection was closed without sending, so its report has no field lines and says
    // that 0 bytes of the basic settings arrived.
    EXPECT_NE(res.out.find(basic_incomplete(0)), std::string::npos) << res.out;
}

struct timeout_case {
    const char *name;
    // The seconds as typed on the command line; "0" stands for no limit.
    const char *timeout;
    bool ends_by_itself; // otherwise it runs until SIGTERM
};

void PrintTo(const timeout_case &row, std::ostream *os) {
    *os << row.name;
}

class timeout : public testing::TestWithParam<timeout_case> {};

TEST_P(timeout, ends_the_emulator_with_status_0_or_never) {
    const auto &row = GetParam();
    const std::string address = harness::test_address();
    harness::emulator emu(address, {"--timeout", row.timeout});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    if (row.ends_by_itself) {
        // The 10 seconds belong to the test and only bound the wait. timed_out being false shows
        // that the emulator ended by itself, and without any connection it prints nothing.
        auto res = emu.wait(10);
        EXPECT_FALSE(res.timed_out);
        EXPECT_EQ(res.exit_code, 0);
        EXPECT_EQ(res.out, "");
        return;
    }
    // Still serving a while later: a connection is taken and reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, config_port)) << std::strerror(errno);
    }
    // Taking a connection proves more than a process that is still there: after three times the
    // other row's limit the emulator must still accept and report.
    ASSERT_TRUE(harness::wait_until(
        [&] { return emu.out_so_far().find("configuration connection 1") != std::string::npos; },
        10))
        << emu.out_so_far();
    auto res = emu.stop();
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.err, "");
}

INSTANTIATE_TEST_SUITE_P(lifetime, timeout,
                         testing::Values(timeout_case{"after_its_seconds", "0.5", true},
                                         timeout_case{"zero_runs_until_stopped", "0", false}),
                         [](const auto &row) { return std::string(row.param.name); });

TEST(lifetime, sigterm_reports_the_connections_still_open) {
    const std::string address = harness::test_address();
    harness::temp_dir dir;
    std::string record = dir / "received";
    harness::emulator emu(address, {"--job-port", std::to_string(job_port), "--job-dir", dir.path(),
                                    "--record", record});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    // Both stay open until the test returns, so the emulator has two unfinished connections when
    // it is stopped.
    client config, job;
    ASSERT_TRUE(connect_to(config, address, config_port)) << std::strerror(errno);
    // 10 bytes are exactly the first four fields: 4 for the address, 4 for the mask and 1 each for
    // Forwarding and Trailers. The report must show those four and then say that 10 bytes of the
    // basic settings came.
    ASSERT_EQ(send_all(config, sample_exchange().substr(0, 10)), 0);
    // The record grows as bytes arrive, so its size tells that the emulator has read them.
    // Stopping earlier could lose them in the system's buffers and make the counts vary.
    ASSERT_TRUE(harness::wait_until([&] { return file_size(record) == 10; }, 10));
    ASSERT_TRUE(connect_to(job, address, job_port)) << std::strerror(errno);
    ASSERT_EQ(send_all(job, "%!PS-Adobe\n"), 0);
    // The line sent is 11 bytes long with its newline, and the job's file shows their arrival in
    // the same way.
    ASSERT_TRUE(harness::wait_until([&] { return file_size(dir / "job-1") == 11; }, 10));
    auto res = emu.stop();
    EXPECT_EQ(res.exit_code, 0);
    // The client is still open, so its address can be asked for here. The configuration connection
    // came first and is reported first, with its End line naming the stop and not the peer.
    EXPECT_EQ(res.out, "configuration connection 1 from " + local_address(config) +
                           ": 10 bytes\n"
                           "  IPAddress       10.1.2.3\n"
                           "  SubnetMask      255.255.255.0\n"
                           "  Forwarding      no\n"
                           "  Trailers        0x00\n" +
                           basic_incomplete(10) +
                           "  End             emulator stopped\n"
                           "job 1: 11 bytes, PostScript, no banner\n");
}

TEST(lifetime, a_taken_port_is_reported_with_status_1) {
    const std::string address = harness::test_address();
    harness::emulator emu(address, {});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    harness::command cmd;
    // The same address as the emulator already running, so the port is taken. The --timeout is
    // there in case the second one did start: it would end after 5 seconds instead of running on.
    cmd.argv = {harness::voremu_path, address, "--timeout", "5"};
    auto res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 1) << harness::describe(cmd, res);
    // The complete text, with the system's own words for the error at its end; 10000 is the
    // configuration port, the only one the first emulator holds.
    EXPECT_EQ(res.err, "voremu: cannot listen on " + address + ":10000: Address already in use\n");
}

// ---- the command line ----------------------------------------------------

TEST(command_line, help_shows_the_usage_on_standard_output) {
    harness::command cmd;
    cmd.argv = {harness::voremu_path, "--help"};
    auto res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    // rfind with position 0 succeeds only if the output begins with this line.
    EXPECT_EQ(res.out.rfind("Usage: voremu ADDRESS [options]\n", 0), 0u) << res.out;
    // Each entry is looked for with two blanks before and one behind, together with its argument's
    // name. The blank behind keeps "--count N" from being satisfied by a longer word that starts
    // the same way.
    for (const char *option :
         {"--ack1 ACTION", "--ack2 ACTION", "--config-slow", "--config-close-after K",
          "--record FILE", "--no-config", "--job-port PORT", "--job-dir DIR",
          "--refuse-for SECONDS", "--close-after K", "--reset-after K", "--stall-after K",
          "--stall-for SECONDS", "--never-accept SECONDS", "--never-read SECONDS",
          "--half-close-at-once SECONDS", "--ready FILE", "--count N", "--timeout SECONDS"})
        EXPECT_NE(res.out.find("  " + std::string(option) + " "), std::string::npos) << option;
    EXPECT_EQ(res.err, "");
}

struct bad_line {
    const char *name;
    std::vector<std::string> args;
    // Without the program's name in front and the hint at --help behind, both of which the test
    // adds.
    std::string complaint;
};

void PrintTo(const bad_line &row, std::ostream *os) {
    *os << row.name;
}

class bad_command_line : public testing::TestWithParam<bad_line> {};

// Runs for the rows below and again for those of the fault options at the end. The complete error
// output is compared, so a command line with something wrong must give one complaint and nothing
// on standard output.
TEST_P(bad_command_line, is_refused_with_status_2) {
    const auto &row = GetParam();
    const std::string address = harness::test_address();
    harness::command cmd;
    cmd.argv = {harness::voremu_path};
    cmd.argv.insert(cmd.argv.end(), row.args.begin(), row.args.end());
    // An emulator that took the line as good would start to serve and not return; the limit turns
    // that into a failed row.
    cmd.timeout = 10;
    auto res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 2) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err,
              "voremu: " + row.complaint + "\nTry 'voremu --help' for more information.\n");
}

// The addresses of these command lines are fixed on purpose: the emulator
// refuses each before it listens on any.
INSTANTIATE_TEST_SUITE_P(
    rows, bad_command_line,
    testing::Values(
        bad_line{"no_address", {}, "missing ADDRESS, the IPv4 address to listen on"},
        bad_line{
            "host_name", {"localhost"}, "bad ADDRESS 'localhost': expected a dotted IPv4 address"},
        bad_line{"two_addresses",
                 {"127.0.3.1", "127.0.3.2"},
                 "unexpected argument '127.0.3.2' (ADDRESS was '127.0.3.1')"},
        bad_line{"unknown_option", {"127.0.3.1", "--bogus"}, "unknown option '--bogus'"},
        bad_line{"missing_value", {"127.0.3.1", "--count"}, "option --count needs a value"},
        bad_line{"value_for_a_flag",
                 {"127.0.3.1", "--config-slow=yes"},
                 "option --config-slow takes no value"},
        bad_line{
            "ack_beyond_a_byte",
            {"127.0.3.1", "--ack1", "256"},
            "bad value '256' for --ack1: expected a byte value 0..255, close, reset or silent"},
        bad_line{
            "ack_word",
            {"127.0.3.1", "--ack2=later"},
            "bad value 'later' for --ack2: expected a byte value 0..255, close, reset or silent"},
        bad_line{"count_zero",
                 {"127.0.3.1", "--count", "0"},
                 "bad value '0' for --count: expected at least 1 connection"},
        bad_line{"negative_bytes",
                 {"127.0.3.1", "--close-after", "-1"},
                 "bad value '-1' for --close-after: expected a decimal number of bytes"},
        bad_line{"seconds_with_exponent",
                 {"127.0.3.1", "--timeout", "1e3"},
                 "bad value '1e3' for --timeout: expected seconds, such as 2 or 0.5"},
        bad_line{"seconds_as_a_word",
                 {"127.0.3.1", "--refuse-for", "soon"},
                 "bad value 'soon' for --refuse-for: expected seconds, such as 2 or 0.5"},
        bad_line{"seconds_as_a_dot",
                 {"127.0.3.1", "--stall-for", "."},
                 "bad value '.' for --stall-for: expected seconds, such as 2 or 0.5"},
        bad_line{"port_beyond_range",
                 {"127.0.3.1", "--job-port", "65536"},
                 "bad value '65536' for --job-port: expected a TCP port 1..65535"},
        bad_line{"job_port_is_config_port",
                 {"127.0.3.1", "--job-port", "10000"},
                 "--job-port 10000 is the configuration service's port (add --no-config)"},
        bad_line{"nothing_to_serve",
                 {"127.0.3.1", "--no-config"},
                 "nothing to serve: --no-config without --job-port"},
        bad_line{"job_dir_missing",
                 {"127.0.3.1", "--job-port", "9100", "--job-dir", "/nonexistent/jobs"},
                 "--job-dir '/nonexistent/jobs' is not a directory"},
        bad_line{"two_holds",
                 {"127.0.3.1", "--never-read", "2", "--half-close-at-once", "2"},
                 "--never-accept, --never-read and --half-close-at-once exclude one another"},
        bad_line{"hold_and_reading_fault",
                 {"127.0.3.1", "--never-accept", "2", "--stall-after", "10"},
                 "--never-accept, --never-read and --half-close-at-once read nothing: they "
                 "exclude --close-after, --reset-after and --stall-after"},
        bad_line{"hold_seconds_as_a_word",
                 {"127.0.3.1", "--never-read", "later"},
                 "bad value 'later' for --never-read: expected seconds, such as 2 or 0.5"}),
    [](const auto &row) { return std::string(row.param.name); });

// ---- fault mode ------------------------------------------------------------
// Kept apart from the tables above: each kind of fault drawn on its own, the
// seed's sequence, and the command line's complaints about the options.

// The number before " bytes" or " s" at the first of them after from in line, or -1.
double number_before(const std::string &line, const std::string &unit, std::size_t from = 0) {
    // The unit is given with its leading blank and, where needed, the text behind it, so that "
    // s," and " s after" find different places. Starting at from lets a caller pass over the job's
    // size, which also stands before " bytes".
    std::size_t at = line.find(unit, from);
    if (at == std::string::npos)
        return -1;
    // Goes back from the unit to the blank before the number: in "hold 1.25 s, hit" the unit " s,"
    // is at 9, the blank at 4, and the four characters between them give 1.25. The word found
    // there has to start with a number, since std::stod throws otherwise.
    std::size_t start = line.rfind(' ', at - 1);
    return start == std::string::npos ? -1 : std::stod(line.substr(start + 1, at - start - 1));
}

struct fault_case {
    // Used three times: as the value of --fault-kinds, as the name expected in the report, and as
    // the test's name with its dashes changed.
    const char *kind;
    // What the job's file must hold: nothing at all, the first K bytes with K read from the
    // report, or the whole job.
    enum { nothing, first_k, whole } stored;
    bool reset;       // the client's send or read fails with a reset
    double low, high; // the range of S (or of the speed), 0 0 when not drawn
    // Includes the characters behind the unit, so that the first match after the fault's name is
    // the drawn value.
    const char *unit; // " s" or " bytes/s" after the drawn value, or nullptr
};

void PrintTo(const fault_case &row, std::ostream *os) {
    *os << row.kind;
}

class fault_kind : public testing::TestWithParam<fault_case> {};

// With --faults 1 and one kind every connection gets that fault, with K
// below the job's size: what the client sees, what is stored and what the
// report says follow from it.
TEST_P(fault_kind, acts_on_the_connection_as_drawn_and_stores_what_it_took) {
    const auto &row = GetParam();
    const std::string address = harness::test_address();
    // 65536 bytes, more than the 60000 of --fault-max-bytes, so a drawn K is always reached before
    // the job ends. A smaller job could end first and the fault would not strike.
    constexpr std::size_t size = 64 * 1024;
    harness::temp_dir dir;
    // The seed is fixed, so every run draws the same values. --fault-stall and --fault-wait set
    // the ranges that the rows check against, and have to change together with them.
    harness::emulator emu(address, {"--no-config", "--job-port", std::to_string(job_port),
                                    "--job-dir", dir.path(), "--faults", "1", "--fault-kinds",
                                    row.kind, "--fault-seed", "5", "--fault-max-bytes", "60000",
                                    "--fault-stall", "0.4", "--fault-wait", "1"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    const std::string data = text_of(size);
    bool reset = false;
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, job_port)) << std::strerror(errno);
        // The reset may arrive while bytes are still being sent or after all were taken; both ways
        // are followed below and lead to the same flag.
        int error = send_all(c, data);
        if (error == 0) {
            // Tells the emulator that the job is complete while the client can still read how the
            // connection ends. The kinds that act at the end of the job depend on this.
            shutdown(c.fd, SHUT_WR);
            // 20 seconds are far above anything drawn here: the longest hold is 2.5 seconds, and
            // 65536 bytes at the slowest speed of 128 KiB/s take half a second.
            outcome end = read_one(c, 20);
            EXPECT_NE(end.kind, outcome::nothing) << "the connection did not end";
            reset = end == outcome{outcome::error, ECONNRESET};
        } else {
            reset = error == ECONNRESET || error == EPIPE;
            EXPECT_TRUE(reset) << std::strerror(error);
        }
    }
    ASSERT_TRUE(harness::wait_until([&] { return !emu.out_so_far().empty(); }, 20));
    const std::string line = emu.out_so_far();
    // A close after K bytes is checked for neither outcome: with part of the job unread the system
    // may turn the close into a reset, and whether the client sees that depends on timing.
    if (row.reset) {
        EXPECT_TRUE(reset) << line;
    } else if (row.stored == fault_case::whole) {
        EXPECT_FALSE(reset) << line;
    }
    const std::string fault = "; fault " + std::string(row.kind);
    ASSERT_NE(line.find(fault), std::string::npos) << line;
    // "hit" says that the fault did strike; with a rate of 1 and K below the size it has to on
    // every connection.
    EXPECT_NE(line.find(", hit; accepted "), std::string::npos) << line;
    const std::string stored = file_or_empty(dir / "job-1");
    switch (row.stored) {
    case fault_case::nothing:
        EXPECT_EQ(stored, "");
        break;
    case fault_case::first_k: {
        // Searched from the fault's name on, because the line starts with the size of the job,
        // which also stands before " bytes".
        double k = number_before(line, " bytes", line.find(fault));
        ASSERT_GE(k, 0) << line;
        ASSERT_LE(k, 60000) << line;
        // substr takes as many bytes as the report claims, so the file is checked against the
        // report's K and not against a number known beforehand.
        EXPECT_TRUE(stored == data.substr(0, static_cast<std::size_t>(k)))
            << stored.size() << " bytes stored: " << line;
        break;
    }
    case fault_case::whole:
        EXPECT_TRUE(stored == data) << stored.size() << " bytes stored: " << line;
        EXPECT_EQ(line.rfind("job 1: " + std::to_string(size) + " bytes, ASCII text", 0), 0u)
            << line;
        break;
    }
    if (row.unit) {
        double drawn = number_before(line, row.unit, line.find(fault));
        EXPECT_GE(drawn, row.low) << line;
        EXPECT_LE(drawn, row.high) << line;
    }
}

// The two stall rows lie on either side of the 0.4 seconds given as --fault-stall, with a gap
// around it: up to 0.36 for the short, from 0.44 for the long. Rows with nullptr draw no time or
// speed, and their 0 0 is not looked at.
INSTANTIATE_TEST_SUITE_P(
    faults, fault_kind,
    testing::Values(fault_case{"refuse", fault_case::nothing, true, 0.5, 8, " s,"},
                    fault_case{"reset-after", fault_case::first_k, true, 0, 0, nullptr},
                    fault_case{"close-after", fault_case::first_k, false, 0, 0, nullptr},
                    // --fault-stall 0.4: short stalls below it, long ones above it.
                    fault_case{"stall-short", fault_case::whole, false, 0.1, 0.36, " s after"},
                    fault_case{"stall-long", fault_case::whole, false, 0.44, 1.0, " s after"},
                    fault_case{"slow", fault_case::whole, false, 128 * 1024, 2 * 1024 * 1024,
                               " bytes/s"},
                    fault_case{"reset-at-end", fault_case::whole, true, 0, 0, nullptr},
                    // --fault-wait 1: the close is held up to a second.
                    fault_case{"hold-open", fault_case::whole, false, 0.1, 1, " s,"},
                    // Beyond the longer of --fault-stall and --fault-wait.
                    fault_case{"hold-unread", fault_case::nothing, true, 1.1, 2.5, " s,"}),
    [](const auto &row) {
        // GoogleTest allows letters, digits and underscores in these names, so "reset-at-end"
        // becomes "reset_at_end".
        std::string name = row.param.kind;
        for (char &c : name)
            if (c == '-')
                c = '_';
        return name;
    });

TEST(fault_mode, refusal_stops_the_listener_for_a_while_then_listens_again) {
    const std::string address = harness::test_address();
    harness::temp_dir dir;
    harness::emulator emu(address,
                          {"--no-config", "--job-port", std::to_string(job_port), "--job-dir",
                           dir.path(), "--faults", "1", "--fault-kinds", "refuse"});
    ASSERT_TRUE(emu.ready()) << emu.out_so_far();
    {
        client c;
        ASSERT_TRUE(connect_to(c, address, job_port)) << std::strerror(errno);
        // The connection that draws the fault is itself accepted and then reset without having
        // sent anything. The reset is awaited here because the listener is known to be gone once
        // it has arrived.
        EXPECT_EQ(read_one(c, 10), (outcome{outcome::error, ECONNRESET}));
    }
    client refused;
    // Made at once, while the drawn time of refusal is still running.
    EXPECT_FALSE(connect_to(refused, address, job_port));
    EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
    // The listener comes back within 8 seconds.
    client later;
    EXPECT_TRUE(harness::wait_until([&] { return connect_to(later, address, job_port); }, 15));
    // The connection made last draws a refusal as well, since the rate is 1, so only the start of
    // the output is compared and that is the first job's line.
    auto res = emu.stop();
    EXPECT_EQ(res.out.rfind("job 1: 0 bytes, unrecognised, no banner; fault refuse ", 0), 0u)
        << res.out;
}

// The faults of 16 connections in a row, one line each.
std::string fault_sequence(const std::string &address, const std::string &seed) {
    // Every call has a new directory and a new emulator, so numbering starts at job 1 and the
    // drawing starts afresh from the seed.
    harness::temp_dir dir;
    harness::emulator emu(address, {"--no-config", "--job-port", std::to_string(job_port),
                                    "--job-dir", dir.path(), "--faults", "0.5", "--fault-seed",
                                    seed, "--fault-kinds", "reset-after,close-after,slow"});
    // A function that returns a value cannot use the ASSERT macros, so a failure comes back as
    // text and shows up in the caller's comparison.
    if (!emu.ready())
        return "no emulator: " + emu.out_so_far();
    for (int i = 1; i <= 16; ++i) {
        client c;
        if (!connect_to(c, address, job_port))
            return std::string("connect: ") + std::strerror(errno);
        send_all(c, "x");
        shutdown(c.fd, SHUT_WR);
        // The result does not matter; the read waits until the emulator has ended the connection
        // or 10 seconds have passed.
        read_one(c, 10);
        // The colon keeps "job 1:" from being found in "job 10:".
        const std::string seen = "job " + std::to_string(i) + ":";
        // The next connection starts after this one is reported, so the lines come in the order of
        // the connections and two runs can be compared as text.
        harness::wait_until([&] { return emu.out_so_far().find(seen) != std::string::npos; }, 10);
    }
    std::string faults;
    std::istringstream lines(emu.stop().out);
    // Keeps the part from "; fault" up to "; accepted" of each line, that is the kind with its
    // drawn values. A connection without a fault gives "; fault none". The parts cut off are the
    // job's own and anything that follows the fault.
    for (std::string line; std::getline(lines, line);)
        faults +=
            line.substr(line.find("; fault"), line.find("; accepted") - line.find("; fault")) +
            "\n";
    return faults;
}

TEST(fault_mode, the_same_seed_draws_the_same_faults_at_the_rate_asked) {
    const std::string address = harness::test_address();
    // The three runs share one address one after the other; each emulator is stopped inside the
    // call, which frees the port for the next. With fixed seeds the comparisons come out the same
    // in every run.
    const std::string first = fault_sequence(address, "42");
    EXPECT_EQ(fault_sequence(address, "42"), first);
    EXPECT_NE(fault_sequence(address, "43"), first);
    // At 0.5, 16 connections without a fault or all with one are 1 in 65536.
    std::size_t none = 0, at = 0;
    // at moves one character past each match, so the same line is not found twice. The newline in
    // the pattern makes sure that "none" is the whole entry.
    while ((at = first.find("; fault none\n", at)) != std::string::npos)
        ++none, ++at;
    EXPECT_GT(none, 0u) << first;
    EXPECT_LT(none, 16u) << first;
}

// Adds rows to the test of bad command lines under a prefix of its own. For an unknown kind the
// complaint quotes the whole list as given, "slow,lost", and not just the word it did not know.
INSTANTIATE_TEST_SUITE_P(
    fault_mode, bad_command_line,
    testing::Values(
        bad_line{"rate_above_one",
                 {"127.0.3.1", "--faults", "1.5"},
                 "bad value '1.5' for --faults: expected a share from 0 to 1, such as 0.3"},
        bad_line{"unknown_kind",
                 {"127.0.3.1", "--fault-kinds", "slow,lost"},
                 "bad value 'slow,lost' for --fault-kinds: expected fault kinds "
                 "separated by commas, of refuse,reset-after,close-after,stall-short,"
                 "stall-long,slow,reset-at-end,hold-open,hold-unread"},
        bad_line{"never_accept_with_faults",
                 {"127.0.3.1", "--never-accept", "2", "--faults", "0.3"},
                 "--never-accept accepts no connection for --faults to act on"},
        bad_line{"stall_threshold_zero",
                 {"127.0.3.1", "--fault-stall", "0"},
                 "bad value '0' for --fault-stall: expected seconds above 0, such as 2 "
                 "or 0.5"}),
    [](const auto &row) { return std::string(row.param.name); });

} // namespace
