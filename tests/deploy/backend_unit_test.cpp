// The backend's parts one by one: the device URI and its options, the
// job's options and copies, the request id made of the queue name, the
// mapping of the filter's events to CUPS's message lines, and one copy's
// run of the filter's core in the backend's process: how it ends, a cancel,
// what the banner command gets of the backend, and what each copy leaves
// to the next.
#include "backend.h"
#include "device.h"
#include "expected_page.h"
#include "fdio.h"
#include "harness.h"
#include "libcups_compare.h"
#include "lines.h"
#include "side_channel.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The addresses in these tables are only text for the parsers and the line
// mapping: nothing here opens a socket, so they stay fixed instead of being
// each test's own.

struct good_uri_row {
    const char *uri;
    const char *host;
    int port;
    bool banner;
    int contimeout;
    std::vector<std::string> unknown;
    bool waiteof = true;
};

TEST(backend_uri, takes_a_host_a_port_and_the_options_apart) {
    const good_uri_row rows[] = {
        {"vorprint://127.0.4.1:9100", "127.0.4.1", 9100, true, 0, {}},
        // No port: the print server's first printer port, as for socket://.
        {"vorprint://ps1", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1/", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1:9101/", "ps1", 9101, true, 0, {}},
        // libcups reads the port as a decimal; leading zeros are allowed.
        {"vorprint://ps1:09100", "ps1", 9100, true, 0, {}},
        {"VORPRINT://PS1:9100", "PS1", 9100, true, 0, {}},
        {"vorprint://ps1:9100/?banner=no", "ps1", 9100, false, 0, {}},
        {"vorprint://ps1:9100?banner=no", "ps1", 9100, false, 0, {}},
        {"vorprint://ps1:9100/?BANNER=Off", "ps1", 9100, false, 0, {}},
        {"vorprint://ps1/?banner=FALSE", "ps1", 9100, false, 0, {}},
        {"vorprint://ps1/?banner=no&banner=yes", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1/?banner=On", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1/?banner=true", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1/?contimeout=30", "ps1", 9100, true, 30, {}},
        {"vorprint://ps1/?ConTimeout=5+banner=no", "ps1", 9100, false, 5, {}},
        // CUPS's name for a bounded wait for the print server's close.
        {"vorprint://ps1/?waiteof=false", "ps1", 9100, true, 0, {}, false},
        {"vorprint://ps1/?WaitEOF=No&banner=no", "ps1", 9100, false, 0, {}, false},
        {"vorprint://ps1/?waiteof=false&waiteof=true", "ps1", 9100, true, 0, {}, true},
        // Options of CUPS's other network backends are ignored, each reported.
        {"vorprint://ps1/?snmp=false&colour=red&banner=no",
         "ps1",
         9100,
         false,
         0,
         {"snmp=false", "colour=red"}},
        {"vorprint://ps1/?snmp", "ps1", 9100, true, 0, {"snmp"}},
        // An escape that decodes to a host name's letter is that letter.
        {"vorprint://p%731/", "ps1", 9100, true, 0, {}},
        {"vorprint://ps1/?&&banner=no&", "ps1", 9100, false, 0, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.uri);
        device::uri got;
        char error[512] = "";
        ASSERT_EQ(device::parse_uri(row.uri, got, error, sizeof error), CUPS_BACKEND_OK) << error;
        EXPECT_STREQ(got.host, row.host);
        EXPECT_EQ(got.port, row.port);
        EXPECT_EQ(got.banner, row.banner);
        EXPECT_EQ(got.contimeout, row.contimeout);
        EXPECT_EQ(got.waiteof, row.waiteof);
        std::vector<std::string> unknown(got.unknown, got.unknown + got.unknown_count);
        EXPECT_EQ(unknown, row.unknown);
    }
}

struct bad_uri_row {
    // The trace shows this label instead of the URI, because the URI may be empty.
    const char *name;
    const char *uri;
    const char *error;
};

TEST(backend_uri, a_bad_one_is_named_with_its_fault) {
    const bad_uri_row rows[] = {
        {"no_uri", "", "no device URI: expected vorprint://HOST[:PORT][/?OPTIONS]"},
        {"other_scheme", "socket://127.0.4.1:9100",
         "bad device URI \"socket://127.0.4.1:9100\": expected vorprint://HOST[:PORT][/?OPTIONS]"},
        {"no_slashes", "vorprint:127.0.4.1",
         "bad device URI \"vorprint:127.0.4.1\": expected vorprint://HOST[:PORT][/?OPTIONS]"},
        {"empty_port", "vorprint://127.0.4.1:/",
         "bad device URI \"vorprint://127.0.4.1:/\": bad port \"\""},
        {"port_zero", "vorprint://127.0.4.1:0",
         "bad device URI \"vorprint://127.0.4.1:0\": bad port \"0\""},
        {"port_too_big", "vorprint://127.0.4.1:65536",
         "bad device URI \"vorprint://127.0.4.1:65536\": bad port \"65536\""},
        {"port_not_decimal", "vorprint://127.0.4.1:91a",
         "bad device URI \"vorprint://127.0.4.1:91a\": bad port \"91a\""},
        {"empty_host", "vorprint://:9100",
         "bad device URI \"vorprint://:9100\": bad host name \"\""},
        {"host_like_an_option", "vorprint://-x:9100",
         "bad device URI \"vorprint://-x:9100\": bad host name \"-x\""},
        {"host_with_shell_text", "vorprint://h$(touch x);b:9100",
         "bad device URI \"vorprint://h$(touch x);b:9100\": bad host name \"h$(touch x);b\""},
        {"host_with_user", "vorprint://ann@127.0.4.1:9100",
         "bad device URI \"vorprint://ann@127.0.4.1:9100\": bad host name \"ann@127.0.4.1\""},
        {"ipv6_literal", "vorprint://[::1]:9100",
         "bad device URI \"vorprint://[::1]:9100\": the print server speaks IPv4 only"},
        {"ipv6_literal_without_port", "vorprint://[fe80::1]/",
         "bad device URI \"vorprint://[fe80::1]/\": the print server speaks IPv4 only"},
        {"path", "vorprint://127.0.4.1:9100/lp",
         "bad device URI \"vorprint://127.0.4.1:9100/lp\": unexpected path \"/lp\""},
        {"bad_banner_value", "vorprint://127.0.4.1:9100/?banner=maybe",
         "bad device URI \"vorprint://127.0.4.1:9100/?banner=maybe\": bad value of the option "
         "\"banner=maybe\""},
        {"banner_without_value", "vorprint://127.0.4.1/?banner",
         "bad device URI \"vorprint://127.0.4.1/?banner\": bad value of the option \"banner\""},
        {"bad_waiteof_value", "vorprint://127.0.4.1/?waiteof=1",
         "bad device URI \"vorprint://127.0.4.1/?waiteof=1\": bad value of the option "
         "\"waiteof=1\""},
        {"contimeout_zero", "vorprint://127.0.4.1/?contimeout=0",
         "bad device URI \"vorprint://127.0.4.1/?contimeout=0\": bad value of the option "
         "\"contimeout=0\""},
        // Every byte of the host counts: libcups would cut it at the NUL.
        {"host_with_nul", "vorprint://127.0.0.5%00.evil.example:19100",
         "bad device URI \"vorprint://127.0.0.5%00.evil.example:19100\": bad host name "
         "\"127.0.0.5%00.evil.example\""},
        {"host_with_escaped_slash", "vorprint://a%2Fb:9100",
         "bad device URI \"vorprint://a%2Fb:9100\": bad host name \"a%2Fb\""},
        {"host_with_bad_escape", "vorprint://ho%zzst:9100",
         "bad device URI \"vorprint://ho%zzst:9100\": bad host name \"ho%zzst\""},
        {"two_ports", "vorprint://ps1:12:13",
         "bad device URI \"vorprint://ps1:12:13\": bad port \"12:13\""},
        // '+' separates options, as in CUPS's backends; the message quotes
        // the option as written.
        {"contimeout_with_sign", "vorprint://127.0.4.1/?contimeout=+5&banner=no",
         "bad device URI \"vorprint://127.0.4.1/?contimeout=+5&banner=no\": bad value of the "
         "option \"contimeout=+5\""},
        {"contimeout_not_decimal", "vorprint://127.0.4.1/?contimeout=5s",
         "bad device URI \"vorprint://127.0.4.1/?contimeout=5s\": bad value of the option "
         "\"contimeout=5s\""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        device::uri got;
        char error[512] = "";
        EXPECT_EQ(device::parse_uri(row.uri, got, error, sizeof error), CUPS_BACKEND_STOP);
        EXPECT_STREQ(error, row.error);
    }
}

// Each case of cases read by the backend and by libcups alike: compare finds no difference.
template <typename Cases, typename Compare>
void expect_as_libcups(const Cases &cases, const Compare &compare) {
    for (const auto &text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(compare(text), "");
    }
}

// Device URIs as lpadmin takes them (it checks nothing), each separated by
// the backend and by libcups's httpSeparateURI, part by part.
TEST(backend_uri, is_separated_as_libcups_separates_it) {
    const char *const uris[] = {
        "vorprint://127.0.4.1:9100",
        "vorprint://ps1",
        "vorprint://ps1/",
        "vorprint://ps1:9101/",
        "vorprint://ps1:09100",
        "vorprint://ps1:0000000000000009100",
        "VORPRINT://PS1:9100",
        "VorPrint://ps1/?banner=no",
        "vorprint://ps1:9100?banner=no&banner=yes",
        "vorprint://ps1/?contimeout=5+banner=no&&snmp",
        "vorprint://ps1/?banner=\"no\"",
        "vorprint://ps1/?banner='no'&x=\"a b\"",
        // Escapes, good and bad, in the host, the user and the path.
        "vorprint://p%731/",
        "vorprint://p%7A1/",
        "vorprint://127.0.0.5%00.evil.example:19100",
        "vorprint://a%2Fb:9100",
        "vorprint://ho%zzst:9100",
        "vorprint://ho%4:9100",
        "vorprint://host%",
        "vorprint://a%20b",
        "vorprint://h/%41b",
        "vorprint://h/%zz",
        "vorprint://h/a%",
        "vorprint://h:9100/lp",
        "vorprint://h//",
        "vorprint://h/a b",
        "vorprint://h/\x7f",
        "vorprint://h/\xc3\xa9",
        "vorprint://h\xc3\xa9",
        // Users, which the backend refuses.
        "vorprint://ann@127.0.4.1:9100",
        "vorprint://ann:pw@h",
        "vorprint://a%zz@h",
        "vorprint://a b@h",
        "vorprint://%00@h",
        "vorprint://@h",
        "vorprint://a@b@c",
        "vorprint://h:1@x",
        "vorprint://h/x@y",
        // Hosts libcups takes and the backend does not, and bad ones.
        "vorprint://h$(touch x);b:9100",
        "vorprint://h!b",
        "vorprint://h~b",
        "vorprint://h\\b",
        "vorprint://h*b+c,d",
        "vorprint://-x:9100",
        "vorprint://:9100",
        "vorprint://",
        "vorprint:///",
        "vorprint://h#b",
        "vorprint://h\"b",
        "vorprint://h<b>",
        "vorprint://h^b",
        "vorprint://h|b",
        "vorprint://h{b}",
        "vorprint://h`b",
        "vorprint://h b",
        "vorprint://h\tb",
        // IPv6 literals, refused as before, and what libcups makes of them.
        "vorprint://[::1]:9100",
        "vorprint://[fe80::1]/",
        "vorprint://[::ffff:127.0.0.1]",
        "vorprint://[fe80::1+eth0]:9100",
        "vorprint://[fe80::1%25eth0]",
        "vorprint://[v1.fe80::1+eth0]",
        "vorprint://[v1fe80::1]",
        "vorprint://[::1",
        "vorprint://[::g]",
        "vorprint://[::1]x",
        "vorprint://[::1]:0",
        "vorprint://[::1]/%zz",
        "vorprint://a@[::1]",
        "vorprint://[x@y",
        // Ports.
        "vorprint://127.0.4.1:/",
        "vorprint://127.0.4.1:",
        "vorprint://127.0.4.1:0",
        "vorprint://127.0.4.1:1",
        "vorprint://127.0.4.1:65535",
        "vorprint://127.0.4.1:65536",
        "vorprint://127.0.4.1:4294967296",
        "vorprint://127.0.4.1:91a",
        "vorprint://127.0.4.1:+91",
        "vorprint://127.0.4.1:-91",
        "vorprint://127.0.4.1: 91",
        "vorprint://127.0.4.1:0x10",
        "vorprint://ps1:12:13",
        "vorprint://ps1:12/x",
        // Not the backend's URIs.
        "",
        "?banner=no",
        "socket://127.0.4.1:9100",
        "vorprint:127.0.4.1",
        "vorprint:/127.0.4.1",
        "vorprint//127.0.4.1",
        "//127.0.4.1",
        "/dev/lp0",
        "vorprin://h",
        "vorprintx://h",
        ".vorprint://h",
        "vor print://h",
        "vorprint://h?x://y",
    };
    expect_as_libcups(uris, libcups_compare::separation);
    // A host of more than libcups's 255 bytes is cut there, unchecked beyond.
    const std::string long_host(300, 'a');
    const std::string long_uris[] = {"vorprint://" + long_host, "vorprint://" + long_host + "%zz",
                                     "vorprint://" + long_host + "%zz@h",
                                     "vorprint://" + long_host.substr(0, 254) + "%41%zz"};
    expect_as_libcups(long_uris, libcups_compare::separation);
}

// libcups keeps a port modulo 2^32, so that 4294967297 is port 1 there; the
// backend takes the decimal's own value and refuses it.
TEST(backend_uri, a_port_is_its_decimal_not_what_is_left_modulo_2_to_the_32) {
    char scheme[32], user[256], host[256], path[1024];
    int port = 0;
    EXPECT_EQ(httpSeparateURI(HTTP_URI_CODING_ALL, "vorprint://h:4294967297", scheme, sizeof scheme,
                              user, sizeof user, host, sizeof host, &port, path, sizeof path),
              HTTP_URI_STATUS_MISSING_RESOURCE);
    EXPECT_EQ(port, 1);
    device::uri got;
    char error[512] = "";
    EXPECT_EQ(device::parse_uri("vorprint://h:4294967297", got, error, sizeof error),
              CUPS_BACKEND_STOP);
    EXPECT_STREQ(error, "bad device URI \"vorprint://h:4294967297\": bad port \"4294967297\"");
    EXPECT_EQ(libcups_compare::separation("vorprint://h:4294967297"), "");
}

// A job's options as CUPS writes them in the backend's fifth argument (and
// as lp -o passes them on), read by the backend and by cupsParseOptions.
TEST(backend_job, options_are_read_as_libcups_reads_them) {
    const char *const lists[] = {
        "",
        " ",
        "nobanner",
        "NoBanner",
        "no",
        "n",
        "banner",
        "banner=no",
        "banner=no banner=yes",
        "banner=yes Banner=off",
        "banner= no",
        "banner =no",
        "banner = no",
        "banner=",
        "banner=\"no\"",
        "banner='no'",
        "banner=\"n\\\"o\"",
        "banner=n\\o",
        "banner=no\\ more",
        "banner=\\",
        "banner=\"no more\" nobanner=true",
        "banner=\"unclosed nobanner",
        "banner=a\"b c\"",
        "banner=\"a\"b",
        "banner=,no",
        "banner=no,",
        "banner=a,'b c',d",
        "media-col={media-size={x-dimension=21000 y-dimension=29700}} banner=no",
        "media-col={a=\\} banner=no} nobanner",
        "media-col={a={b} banner=no",
        "col={a\\{b} nobanner=yes",
        "{banner=no}",
        "{banner=no",
        "banner=no}",
        "{}",
        "{",
        "=banner",
        "banner=yes =x nobanner",
        "x==y nobanner",
        "\tbanner=no\n\r\v\fnobanner=false ",
        "job-name=nobanner",
        "finishings=3 number-up=1 nobanner job-uuid=urn:uuid:1 job-originating-host-name=localhost",
        "print-quality=5 cupsPrintQuality=High",
        "cupsPrintQuality=High print-quality=5",
        "a=1 A=2 a=3",
        "nobanner=yes banner=yes",
        "nobanner=TRUE",
        "nobanner=on banner",
        "banner=\xc3\xa9",
    };
    expect_as_libcups(lists, libcups_compare::options);
    const std::string long_lists[] = {std::string(5000, 'x'),
                                      "banner=" + std::string(5000, 'n') + " b=1"};
    expect_as_libcups(
        long_lists, [](const std::string &list) { return libcups_compare::options(list.c_str()); });
}

// The side channel's messages, written by libcups and read by the backend
// and the other way round, over a socket pair whose one end is descriptor 4,
// libcups's side of it.
class backend_side_channel : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = dup(CUPS_SC_FD);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        // Above descriptor 4 first, as either may have taken it.
        const int theirs = fcntl(pair[0], F_DUPFD_CLOEXEC, CUPS_SC_FD + 1);
        ours_ = fcntl(pair[1], F_DUPFD_CLOEXEC, CUPS_SC_FD + 1);
        close(pair[0]);
        close(pair[1]);
        ASSERT_EQ(dup2(theirs, CUPS_SC_FD), CUPS_SC_FD);
        close(theirs);
    }
    void TearDown() override {
        close(ours_);
        if (saved_ >= 0) {
            dup2(saved_, CUPS_SC_FD);
            close(saved_);
        } else {
            close(CUPS_SC_FD);
        }
    }
    // Puts bytes on the side channel towards the side that reads from fd.
    void send_to(int fd, const std::string &bytes) {
        const int to = fd == ours_ ? CUPS_SC_FD : ours_;
        ASSERT_EQ(write(to, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int saved_ = -1;
    int ours_ = -1;
};

TEST_F(backend_side_channel, reads_and_writes_each_message_as_libcups_does) {
    struct row {
        const char *name;
        std::string bytes; // one write of a message, or of what passes for one
        int room;          // the reader's data buffer
    };
    const std::string data(65535, 'd');
    const row rows[] = {
        {"request_without_data", std::string("\x05\x00\x00\x00", 4), 2048},
        {"reply_with_a_byte", std::string("\x05\x00\x00\x01\x01", 5), 2048},
        {"every_command", std::string("\x01\x00\x00\x00", 4), 2048},
        {"snmp_request", std::string("\x08\x00\x00\x05.1.3\x00", 9), 2048},
        {"data_filling_the_room", std::string("\x04\x00\x08\x00", 4) + std::string(2048, 'x'),
         2048},
        {"data_beyond_the_room", std::string("\x04\x00\x08\x01", 4) + std::string(2049, 'x'), 2048},
        {"the_largest_message", std::string("\x04\x00\xff\xff", 4) + data, 65535},
        {"data_shorter_than_announced", std::string("\x04\x00\x00\x09xyz", 7), 2048},
        {"data_longer_than_announced", std::string("\x04\x00\x00\x01xyz", 7), 2048},
        {"two_messages_in_one_read", std::string("\x05\x00\x00\x00\x06\x00\x00\x00", 8), 2048},
        {"status_not_a_request's", std::string("\x05\x06\x00\x00", 4), 2048},
        {"command_zero", std::string("\x00\x00\x00\x00", 4), 2048},
        {"command_past_the_last", std::string(1, char(CUPS_SC_CMD_MAX)) + std::string(3, '\0'),
         2048},
        {"command_with_the_top_bit", std::string("\x85\x00\x00\x00", 4), 2048},
        {"three_bytes", std::string("\x05\x00\x00", 3), 2048},
        {"one_byte", std::string("\x05", 1), 2048},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // libcups's reading, from descriptor 4.
        send_to(CUPS_SC_FD, r.bytes);
        cups_sc_command_t their_command = CUPS_SC_CMD_NONE;
        cups_sc_status_t their_status = CUPS_SC_STATUS_NONE;
        std::string their_data(65535, '\0');
        int their_length = r.room;
        const int their_result = cupsSideChannelRead(&their_command, &their_status,
                                                     their_data.data(), &their_length, 1.0);
        // The backend's, from the other end.
        send_to(ours_, r.bytes);
        cups_sc_command_t our_command = CUPS_SC_CMD_NONE;
        cups_sc_status_t our_status = CUPS_SC_STATUS_NONE;
        std::string our_data(65535, '\0');
        int our_length = r.room;
        const bool read =
            side_channel::read(ours_, our_command, our_status, our_data.data(), our_length);
        ASSERT_EQ(read, their_result == 0);
        if (!read)
            continue;
        EXPECT_EQ(our_command, their_command);
        EXPECT_EQ(our_status, their_status);
        EXPECT_EQ(our_length, their_length);
        EXPECT_EQ(our_data.substr(0, our_length), their_data.substr(0, their_length));
    }

    // Each reply the backend writes is one message for libcups's reader, and
    // the same bytes as libcups's writer makes of it.
    struct reply {
        cups_sc_command_t command;
        cups_sc_status_t status;
        std::string data;
    };
    const reply replies[] = {
        {CUPS_SC_CMD_GET_CONNECTED, CUPS_SC_STATUS_OK, std::string(1, '\0')},
        {CUPS_SC_CMD_GET_STATE, CUPS_SC_STATUS_OK, std::string(1, char(CUPS_SC_STATE_ONLINE))},
        {CUPS_SC_CMD_GET_DEVICE_ID, CUPS_SC_STATUS_NOT_IMPLEMENTED, ""},
        {CUPS_SC_CMD_SNMP_GET, CUPS_SC_STATUS_OK, data},
    };
    for (const auto &r : replies) {
        SCOPED_TRACE(static_cast<int>(r.command));
        ASSERT_TRUE(side_channel::write(ours_, r.command, r.status, r.data.data(),
                                        static_cast<int>(r.data.size()), 1000));
        std::string got(65540, '\0');
        const ssize_t n = read(CUPS_SC_FD, got.data(), got.size());
        ASSERT_EQ(cupsSideChannelWrite(r.command, r.status, r.data.data(),
                                       static_cast<int>(r.data.size()), 1.0),
                  0);
        std::string want(65540, '\0');
        const ssize_t m = read(ours_, want.data(), want.size());
        ASSERT_GT(n, 0);
        EXPECT_EQ(got.substr(0, n), want.substr(0, m));
        send_to(CUPS_SC_FD, got.substr(0, n));
        cups_sc_command_t command;
        cups_sc_status_t status;
        std::string back(65535, '\0');
        int length = static_cast<int>(back.size());
        ASSERT_EQ(cupsSideChannelRead(&command, &status, back.data(), &length, 1.0), 0);
        EXPECT_EQ(command, r.command);
        EXPECT_EQ(status, r.status);
        EXPECT_EQ(back.substr(0, length), r.data);
    }
    EXPECT_FALSE(side_channel::write(ours_, CUPS_SC_CMD_NONE, CUPS_SC_STATUS_OK, nullptr, 0, 1000));
    EXPECT_FALSE(side_channel::write(ours_, CUPS_SC_CMD_GET_STATE, CUPS_SC_STATUS_OK, data.data(),
                                     65536, 1000));
}

// A reply that the other end does not take in time is given up.
TEST_F(backend_side_channel, a_reply_waits_a_bounded_time_for_room) {
    const std::string block(4096, 'f');
    fcntl(ours_, F_SETFL, O_NONBLOCK);
    while (write(ours_, block.data(), block.size()) > 0) {
    }
    fcntl(ours_, F_SETFL, 0);
    const long long start = fdio::now_ms();
    EXPECT_FALSE(
        side_channel::write(ours_, CUPS_SC_CMD_GET_STATE, CUPS_SC_STATUS_OK, "\x01", 1, 200));
    const long long took = fdio::now_ms() - start;
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 5000);
}

TEST(backend_job, options_and_copies) {
    struct option_row {
        const char *options;
        bool nobanner;
    };
    // A banner is suppressed by nobanner, alone or with a true value, or by banner with a false
    // one. The word counts as an option's name and not as a value, which is why job-name=nobanner
    // leaves the banner on.
    const option_row options[] = {
        {"", false},
        {"finishings=3 number-up=1", false},
        {"nobanner", true},
        {"finishings=3 nobanner number-up=1", true},
        {"nobanner=true", true},
        {"nobanner=yes", true},
        {"nobanner=false", false},
        {"banner=false", true},
        {"banner=no", true},
        {"Banner=OFF", true},
        {"banner=yes", false},
        {"job-name=nobanner", false},
    };
    for (const auto &row : options) {
        SCOPED_TRACE(row.options);
        EXPECT_EQ(device::options_say_nobanner(row.options), row.nobanner);
    }

    struct copies_row {
        const char *text;
        int copies;
    };
    // Zero is the answer for any text that is not a plain decimal from 1 to 9999. The limit is on
    // the value and not on the number of digits: 0009999 is accepted while 10000 is not. Signs,
    // blanks and trailing letters are refused instead of being skipped.
    const copies_row copies[] = {
        {"1", 1},     {"03", 3}, {"9999", 9999}, {"0009999", 9999}, {"0", 0},  {"-1", 0},
        {"10000", 0}, {"", 0},   {"2x", 0},      {" 2", 0},         {"+2", 0},
    };
    for (const auto &row : copies) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(device::parse_copies(row.text), row.copies);
    }
}

TEST(backend_job, request_ids_keep_queues_apart_and_the_job_id_readable) {
    struct row {
        const char *queue;
        const char *request;
    };
    // A dash in the queue name becomes %2D, so the one before the job id is the only dash left.
    // The percent sign is escaped as well, to %25; without that, the queues lab-a and lab%2Da
    // would both give lab%2Da-42.
    const row rows[] = {
        {"lab", "lab-42"},       {"lab-a", "lab%2Da-42"},
        {"lab-b", "lab%2Db-42"}, {"lab%2Da", "lab%252Da-42"},
        {"lab_a", "lab_a-42"},   {"-", "%2D-42"},
        {"%", "%25-42"},
    };
    std::set<std::string> files;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.queue);
        char request[256];
        ASSERT_TRUE(device::request_id(r.queue, "42", request, sizeof request));
        EXPECT_STREQ(request, r.request);
        // vorfilter names the last-request file after the part before the
        // first '-'; the job id is the part after the last one.
        std::string id = request;
        // For lab%2Da-42 this keeps lab%2Da, and the next check takes 42 from the other end. With
        // an unescaped dash, lab-a and lab-b would both give lab here.
        files.insert(id.substr(0, id.find('-')));
        EXPECT_EQ(id.substr(id.rfind('-') + 1), "42");
    }
    // A set drops duplicates, so it is as large as the table only when every queue gave a
    // different name.
    EXPECT_EQ(files.size(), std::size(rows)) << "two queues share a last-request file";
    char small[8];
    // lab%2Da-42 needs 11 bytes with its end, and the buffer has 8. The call has to refuse, since
    // a shortened id would lose the job's number or name another queue's file.
    EXPECT_FALSE(device::request_id("lab-a", "42", small, sizeof small));
}

struct line_row {
    const char *name;
    lines::state before;
    events::kind what;
    const char *text; // the event's text
    const char *cups; // what the backend writes
    lines::state after;
};

bool operator==(const lines::state &a, const lines::state &b) {
    return a.connecting == b.connecting && a.stalled == b.stalled && a.waiting == b.waiting;
}

TEST(backend_lines, become_cups_message_lines_and_printer_state_reasons) {
    using events::kind;
    const lines::state none{};
    const lines::state connecting = {true, false, false};
    const lines::state stalled = {false, true, false};
    const lines::state waiting = {false, false, true};
    const line_row rows[] = {
        {"connect_fails", none, kind::cannot_connect,
         "cannot connect to 127.0.0.5:9100: Connection refused, trying again every 5 seconds",
         "STATE: +connecting-to-device\nWARNING: cannot connect to 127.0.0.5:9100: Connection "
         "refused, trying again every 5 seconds\n",
         connecting},
        {"host_not_found", none, kind::host_not_found,
         "host ps1 not found, trying again every 5 seconds",
         "STATE: +connecting-to-device\nWARNING: host ps1 not found, trying again every 5 "
         "seconds\n",
         connecting},
        {"not_found_after_refused", connecting, kind::host_not_found,
         "host ps1 not found, trying again every 5 seconds",
         "WARNING: host ps1 not found, trying again every 5 seconds\n", connecting},
        {"connected", connecting, kind::connected, "connected to 127.0.0.5:9100",
         "STATE: -connecting-to-device\nWARNING: connected to 127.0.0.5:9100\n", none},
        {"stalled", none, kind::stalled,
         "the print server has taken no data for 60 seconds (1024 bytes taken so far)",
         "STATE: +offline-report\nWARNING: the print server has taken no data for 60 seconds "
         "(1024 bytes taken so far)\n",
         stalled},
        {"stalled_again", stalled, kind::stalled,
         "the print server has taken no data for 660 seconds (1024 bytes taken so far)",
         "WARNING: the print server has taken no data for 660 seconds (1024 bytes taken so "
         "far)\n",
         stalled},
        {"flowing_again", stalled, kind::flowing, "the print server is taking data again",
         "STATE: -offline-report\nWARNING: the print server is taking data again\n", none},
        {"awaiting_close", none, kind::awaiting_close,
         "the print server has taken the whole job and not closed the connection for 60 seconds",
         "STATE: +cups-waiting-for-job-completed\nWARNING: Waiting for printer to finish: the "
         "print server has taken the whole job and not closed the connection for 60 seconds (for "
         "a print server that never closes it, the device URI can say ?waiteof=false)\n",
         waiting},
        {"awaiting_close_again", waiting, kind::awaiting_close,
         "the print server has taken the whole job and not closed the connection for 120 seconds",
         "WARNING: Waiting for printer to finish: the print server has taken the whole job and not "
         "closed the connection for 120 seconds (for a print server that never closes it, the "
         "device URI can say ?waiteof=false)\n",
         waiting},
        // At once, in CUPS's words alone, with no reason yet.
        {"all_taken", none, kind::all_taken, "the print server has taken the whole job and its end",
         "INFO: Waiting for printer to finish.\n", none},
        {"all_taken_while_stalled", stalled, kind::all_taken,
         "the print server has taken the whole job and its end",
         "INFO: Waiting for printer to finish.\n", stalled},
        {"cancelled_late", none, kind::late_cancel,
         "cancelled after the print server had taken the whole job: it may still print",
         "WARNING: cancelled after the print server had taken the whole job: it may still print\n",
         none},
        {"not_delivered", none, kind::job_lost, "the job did not reach the print server completely",
         "ERROR: the job did not reach the print server completely\n", none},
        {"not_read", none, kind::read_failed, "cannot read the job: Input/output error",
         "ERROR: cannot read the job: Input/output error\n", none},
        {"no_banner", none, kind::no_banner, "no banner: /usr/zel/printers/lab: Permission denied",
         "WARNING: no banner: /usr/zel/printers/lab: Permission denied\n", none},
        {"no_banner_for_an_unnamed_printer", none, kind::no_banner,
         "no banner: request ..-13: its printer name cannot name a file",
         "WARNING: no banner: request ..-13: its printer name cannot name a file\n", none},
        {"not_recorded", none, kind::cannot_record,
         "cannot record the request in /usr/zel/printers/lab: No space left on device",
         "WARNING: cannot record the request in /usr/zel/printers/lab: No space left on device\n",
         none},
        {"bad_port", none, kind::bad_port, "bad port \"x\": expected a number from 1 to 65535",
         "ERROR: bad port \"x\": expected a number from 1 to 65535\n", none},
        {"usage", none, kind::usage, "usage: vorfilter host port [suppress user request-id job...]",
         "ERROR: usage: vorfilter host port [suppress user request-id job...]\n", none},
        {"no_socket", none, kind::no_socket, "can't get socket: Too many open files",
         "ERROR: can't get socket: Too many open files\n", none},
        {"pdf_without_banner", none, kind::pdf_without_banner,
         "no banner page: the job is PDF, which not every printer prints with a page ahead of it",
         "WARNING: no banner page: the job is PDF, which not every printer prints with a page "
         "ahead of it\n",
         none},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        lines::state st = row.before;
        char out[4096];
        std::size_t n = lines::for_event(row.what, row.text, st, out, sizeof out);
        EXPECT_EQ(std::string(out, n), row.cups);
        EXPECT_TRUE(st == row.after);
        // What the backend counts as a warning is what it writes as one.
        const std::string cups = row.cups;
        EXPECT_EQ(lines::warns(row.what), cups.find("WARNING: ") != std::string::npos);
    }
    // Every kind of event has its line here.
    for (int k = 0; k < static_cast<int>(kind::count); ++k) {
        const bool has_row = std::any_of(std::begin(rows), std::end(rows), [k](const line_row &r) {
            return static_cast<int>(r.what) == k;
        });
        EXPECT_TRUE(has_row)
            << "events::kind " << k
            << " has no row in backend_lines of tests/deploy/backend_unit_test.cpp";
    }
}

TEST(backend_lines, the_reasons_still_set_are_withdrawn_at_the_end) {
    lines::state st = {true, true, true};
    char out[256];
    std::size_t n = lines::clear_reasons(st, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "STATE: -connecting-to-device\nSTATE: "
                                   "-cups-waiting-for-job-completed\nSTATE: -offline-report\n");
    EXPECT_EQ(lines::clear_reasons(st, out, sizeof out), 0u);
    // A line too long for the buffer is cut, and still ends in a newline.
    char small[16];
    n = lines::for_event(events::kind::job_lost,
                         "the job did not reach the print server completely", st, small,
                         sizeof small);
    EXPECT_EQ(std::string(small, n), "ERROR: the job\n");
}

// The descriptors this process holds, by number.
std::vector<int> own_descriptors() {
    std::vector<int> fds;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.push_back(std::stoi(entry.path().filename()));
    std::sort(fds.begin(), fds.end());
    // The directory's own descriptor is one of them while it is read: the
    // highest, as the lowest free one.
    fds.pop_back();
    return fds;
}

// The children of this process but the print servers, each as its name and
// state: a banner command left running, or ended and not reaped.
std::vector<std::string> other_children() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string stat = harness::read_file(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        const std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        if (parent == getpid() && name != "voremu")
            found.push_back(name + " " + state);
    }
    return found;
}

// A copy's run with SIGTERM blocked and watched and SIGPIPE ignored, as the
// backend runs it: the filter's core in this process, with the test
// build's stall timing (2 s, then every 4), a last-request directory of the
// test's own and a banner command of the test's own on PATH.
class backend_copy : public ::testing::Test {
  protected:
    void SetUp() override {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        signal(SIGPIPE, SIG_IGN);
        signal_fd_ = signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC);
        ASSERT_GE(signal_fd_, 0);
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("PATH", (bin_.path() + ":" + saved_path_).c_str(), 1);
        banner_command("#!/bin/sh\nprintf 'big\\n'\n");
        harness::write_file(work_ / "job", job_);
        job_fd_ = open((work_ / "job").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(job_fd_, 0);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        close(job_fd_);
        // No cancel of a row stays pending for the next.
        backend::cancel_seen({signal_fd_, -1, 0, nullptr});
        close(signal_fd_);
        signal(SIGPIPE, SIG_DFL);
    }

    // The stand-in banner command.
    void banner_command(const std::string &script) {
        harness::write_file(bin_ / "banner", script);
        chmod((bin_ / "banner").c_str(), 0755);
    }

    struct copy_run {
        backend::outcome got;
        std::string err;
    };
    // One copy to the print server at address (refused when none listens
    // there) for request, with a banner page unless suppressed.
    copy_run copy(const std::string &address, const std::string &uri_rest, backend::watch w,
                  const std::string &request = "vorqu-3", bool banner = false, int job_fd = -1,
                  bool record_after = false) {
        w.signal_fd = signal_fd_;
        char error[256];
        device::uri dev{};
        EXPECT_EQ(device::parse_uri(("vorprint://" + address + ":9100" + uri_rest).c_str(), dev,
                                    error, sizeof error),
                  CUPS_BACKEND_OK);
        w.contimeout = dev.contimeout;
        std::string port = "9100", suppress = banner ? "no" : "yes", user = "ann", title = "t";
        std::string host = address, req = request;
        char *const jobs[] = {title.data(), nullptr};
        const ::run::description what = {
            host.data(), port.data(), suppress.data(), user.data(), req.data(), nullptr, jobs};
        const ::run::variant config = {printers_.path().c_str(), connection::test_stall, 0, 0,
                                       false};
        if (job_fd < 0) {
            lseek(job_fd_, 0, SEEK_SET);
            job_fd = job_fd_;
        }
        testing::internal::CaptureStderr();
        backend::outcome got = backend::run_copy(*run_, what, job_fd, config, w, dev, {1, 1});
        // As the backend records the request once its last copy has arrived.
        if (record_after && got.code == CUPS_BACKEND_OK && got.page)
            backend::record(*run_, what, config);
        return {got, testing::internal::GetCapturedStderr()};
    }

    // The lines of a refused connection, and their withdrawal.
    static std::string refused(const std::string &address) {
        return "STATE: +connecting-to-device\nWARNING: cannot connect to " + address +
               ":9100: Connection refused, trying again every 5 seconds\n"
               "STATE: -connecting-to-device\n";
    }

    const std::string job_ = "%!PS-Adobe-3.0\nshowpage\n";
    harness::temp_dir bin_, work_, printers_;
    std::string saved_path_;
    int signal_fd_ = -1;
    int job_fd_ = -1;
    // The copies' record, as the backend's main holds it.
    std::unique_ptr<::run::job> run_ = std::make_unique<::run::job>();
};

// Sends this process SIGTERM, as CUPS's cancel, after ms.
std::thread cancel_after(int ms) {
    return std::thread([ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        kill(getpid(), SIGTERM);
    });
}

TEST_F(backend_copy, ends_as_its_run_and_its_events_say) {
    enum class server { none, whole, reset, stalls };
    enum class cancel { no, before, during };
    struct row {
        const char *name;
        server at;
        const char *uri_rest;
        const char *class_name;
        cancel when;
        const char *err; // ADDRESS stands for the print server's address
        int code;
        bool to_class;
        bool cancelled;
        bool warned = false; // the backend has written a WARNING before the copy
    };
    const row rows[] = {
        // The wait for the close is said at once, and the copy's end.
        {"delivered", server::whole, "", nullptr, cancel::no,
         "INFO: Waiting for printer to finish.\n"
         "INFO: copy 1 of 1 delivered: the print server has taken all of it and closed the "
         "connection\n",
         CUPS_BACKEND_OK, false, false},
        // cupsd's job status takes no INFO after a WARNING: the end of the copy is one too.
        {"delivered_after_a_warning", server::whole, "", nullptr, cancel::no,
         "INFO: Waiting for printer to finish.\n"
         "WARNING: copy 1 of 1 delivered: the print server has taken all of it and closed the "
         "connection\n",
         CUPS_BACKEND_OK, false, false, true},
        {"delivered_with_a_bounded_wait", server::whole, "/?waiteof=false", nullptr, cancel::no,
         "INFO: Waiting for printer to finish.\n"
         "INFO: copy 1 of 1 delivered: the print server has taken all of it (waiteof=false: its "
         "close was waited for 10 seconds at most)\n",
         CUPS_BACKEND_OK, false, false},
        // COUNTS: the bytes taken and sent, which depend on when the reset came.
        {"lost", server::reset, "", nullptr, cancel::no,
         "ERROR: the job did not reach the print server completely: it reset the connection after "
         "taking COUNTS bytes sent so far\n",
         CUPS_BACKEND_FAILED, false, false},
        {"contimeout_while_connecting", server::none, "/?contimeout=1", nullptr, cancel::no,
         "REFUSED"
         "ERROR: the print server ADDRESS:9100 did not answer within 1 seconds\n",
         CUPS_BACKEND_FAILED, false, false},
        {"a_class_member_that_does_not_answer", server::none, "", "labs", cancel::no,
         "REFUSED"
         "WARNING: the print server ADDRESS:9100 does not answer: the job goes to the next printer "
         "of class labs\n",
         CUPS_BACKEND_FAILED, true, false},
        {"cancelled_before_anything", server::whole, "", nullptr, cancel::before, "",
         CUPS_BACKEND_FAILED, false, true},
        {"cancelled_while_refused", server::none, "", nullptr, cancel::during, "REFUSED",
         CUPS_BACKEND_FAILED, false, true},
        {"cancelled_while_the_print_server_stalls", server::stalls, "", nullptr, cancel::during, "",
         CUPS_BACKEND_FAILED, false, true},
    };
    const std::string address = harness::test_address();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<harness::print_server> emu;
        std::vector<std::string> args = {"--no-config"};
        if (r.at == server::reset)
            args.insert(args.end(), {"--reset-after", "0"});
        if (r.at == server::stalls) {
            args.insert(args.end(),
                        {"--stall-after", "0", "--stall-for", "30", "--receive-buffer", "16384"});
            harness::write_file(work_ / "big", std::string(1 << 20, 'x'));
        }
        if (r.at != server::none) {
            emu = std::make_unique<harness::print_server>(address, args);
            ASSERT_TRUE(emu->ready());
        }
        const int big = r.at == server::stalls ? open((work_ / "big").c_str(), O_RDONLY) : -1;
        if (r.when == cancel::before)
            kill(getpid(), SIGTERM);
        std::thread canceller;
        if (r.when == cancel::during)
            canceller = cancel_after(500);
        copy_run res =
            copy(address, r.uri_rest, {-1, -1, 0, r.class_name, r.warned}, "vorqu-3", false, big);
        if (canceller.joinable())
            canceller.join();
        if (big >= 0)
            close(big);
        std::string expected = r.err;
        if (expected.starts_with("REFUSED"))
            expected = refused(address) + expected.substr(7);
        for (size_t at; (at = expected.find("ADDRESS")) != std::string::npos;)
            expected.replace(at, 7, address);
        if (const size_t at = expected.find("COUNTS"); at != std::string::npos) {
            unsigned long long taken = 0, sent = 0;
            EXPECT_EQ(std::sscanf(res.err.c_str() + std::min(at, res.err.size()),
                                  "%llu of the %llu", &taken, &sent),
                      2)
                << res.err;
            EXPECT_LE(taken, sent);
            EXPECT_LE(sent, job_.size());
            expected.replace(at, 6, std::to_string(taken) + " of the " + std::to_string(sent));
        }
        EXPECT_EQ(res.err, expected);
        EXPECT_EQ(res.got.code, r.code);
        EXPECT_EQ(res.got.to_class, r.to_class);
        EXPECT_EQ(res.got.cancelled, r.cancelled);
        EXPECT_EQ(other_children(), std::vector<std::string>{}) << "a child left";
        if (r.at == server::whole && !r.cancelled) {
            emu->reported(1);
            EXPECT_EQ(emu->received(), job_);
        }
        if (r.at == server::whole && r.cancelled) {
            emu->stop();
            EXPECT_EQ(emu->received(), "") << "a cancelled copy sent its job";
        }
    }
}

// A cancel while the banner command runs ends the command and the copy at
// once: the command is killed and reaped, and nothing of the page is sent.
TEST_F(backend_copy, a_cancel_ends_the_banner_command_and_sends_nothing_more) {
    banner_command("#!/bin/sh\nprintf 'top\\n'\nexec sleep 30\n");
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config"});
    ASSERT_TRUE(emu.ready());
    const auto start = std::chrono::steady_clock::now();
    std::thread canceller = cancel_after(500);
    copy_run res = copy(address, "", {-1, -1, 0, nullptr}, "vorqc-4", true);
    canceller.join();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(res.got.cancelled) << res.err;
    EXPECT_EQ(res.err, "");
    EXPECT_LT(took.count(), 10) << "the copy waited for the banner command";
    EXPECT_EQ(other_children(), std::vector<std::string>{}) << "the banner command left";
    emu.stop();
    EXPECT_EQ(emu.received(), "");
    EXPECT_FALSE(harness::file_exists(printers_ / "vorqc")) << "the cancelled banner is recorded";
}

// The banner command gets its argument and nothing of the backend's: no
// descriptor beyond its input (/dev/null), its output and standard error,
// and its signals unblocked and at their defaults, though the backend blocks
// SIGTERM, ignores SIGPIPE and holds descriptors it inherited.
TEST_F(backend_copy, the_banner_command_gets_nothing_of_the_backend) {
    banner_command("#!/bin/sh\nexec " + std::string(VORPRINT_BANNER_DESCRIBER) + " \"$@\"\n");
    const int inherited = open("/dev/null", O_RDONLY);
    ASSERT_GE(inherited, 3);
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config"});
    ASSERT_TRUE(emu.ready());
    copy_run res = copy(address, "", {-1, -1, 0, nullptr}, "vorqd-5", true);
    close(inherited);
    EXPECT_EQ(res.got.code, CUPS_BACKEND_OK) << res.err;
    ASSERT_TRUE(emu.reported(1));
    EXPECT_EQ(harness::escaped(expected::mask_date(emu.received()).bytes),
              harness::escaped(expected::page("ann", "vorqd-5", {"t"}, true,
                                              "ann: fds 0 1 2 blocked none ignored none input "
                                              "/dev/null\r\n") +
                               job_));
}

// What each copy's run leaves for the next in the same process: no
// descriptor, no child, no reason and no failure of its own; only the
// last-request file, which the backend writes once a copy with the page has
// arrived (here after each such copy), and which gives the request one
// banner page. A copy's run records nothing itself.
TEST_F(backend_copy, each_copy_starts_afresh_and_leaves_no_descriptor) {
    const std::string address = harness::test_address();
    const std::string nobody = harness::test_address(1);
    const std::string request = "vorqf-6";
    const std::string record = printers_ / "vorqf";
    const std::vector<int> before = own_descriptors();
    struct step {
        const char *name;
        bool server_there; // else the copy is refused and contimeout ends it
        bool resets;       // the print server resets the connection at once
        int code;
        bool banner;        // the page goes ahead of this copy's job
        const char *stored; // the last-request file after it
    };
    const step steps[] = {
        // Nothing recorded yet; the reason the refusals set is withdrawn.
        {"refused", false, false, CUPS_BACKEND_FAILED, false, ""},
        // contimeout would have run out long ago had the reason stayed set.
        {"delivered_with_its_banner", true, false, CUPS_BACKEND_OK, true, "vorqf-6"},
        // A refused copy before any page takes back nothing of the one before.
        {"refused_after_the_banner", false, false, CUPS_BACKEND_FAILED, false, "vorqf-6"},
        {"delivered_without_a_second_banner", true, false, CUPS_BACKEND_OK, false, "vorqf-6"},
        // A copy lost after one that failed: sent whole, not failed at once.
        {"lost", true, true, CUPS_BACKEND_FAILED, false, "vorqf-6"},
        {"delivered_after_a_lost_one", true, false, CUPS_BACKEND_OK, false, "vorqf-6"},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        std::unique_ptr<harness::print_server> emu;
        if (s.server_there) {
            std::vector<std::string> args = {"--no-config", "--count", "1"};
            if (s.resets)
                args.insert(args.end(), {"--reset-after", "0"});
            emu = std::make_unique<harness::print_server>(address, args);
            ASSERT_TRUE(emu->ready());
        }
        copy_run res = copy(s.server_there ? address : nobody, "/?contimeout=1",
                            {-1, -1, 1, nullptr}, request, true, -1, true);
        EXPECT_EQ(res.got.code, s.code) << res.err;
        EXPECT_EQ(res.got.page, s.banner);
        EXPECT_EQ(own_descriptors(), before) << "a copy left a descriptor open";
        EXPECT_EQ(other_children(), std::vector<std::string>{}) << "a copy left a child";
        EXPECT_EQ(harness::file_exists(record) ? harness::read_file(record) : "", s.stored);
        if (emu && !s.resets) {
            ASSERT_TRUE(emu->reported(1));
            const std::string expected =
                s.banner ? expected::page("ann", request, {"t"}, true, "big\r\n") + job_ : job_;
            EXPECT_EQ(harness::escaped(expected::mask_date(emu->received()).bytes),
                      harness::escaped(expected));
        }
    }
}

// A job that comes through a pipe, a piece at a time, is waited for and
// sent whole: the backend's job on standard input.
TEST_F(backend_copy, reads_a_job_from_a_pipe_as_it_comes) {
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config", "--count", "1"});
    ASSERT_TRUE(emu.ready());
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const std::string job = harness::random_bytes(5000, 5);
    std::thread writer([&] {
        if (write(fds[1], job.data(), 1500) != 1500)
            ADD_FAILURE() << "short write";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (write(fds[1], job.data() + 1500, job.size() - 1500) !=
            static_cast<ssize_t>(job.size() - 1500))
            ADD_FAILURE() << "short write";
        close(fds[1]);
    });
    copy_run res = copy(address, "", {-1, -1, 0, nullptr}, "vorqp-7", false, fds[0]);
    writer.join();
    close(fds[0]);
    EXPECT_EQ(res.got.code, CUPS_BACKEND_OK) << res.err;
    ASSERT_TRUE(emu.reported(1));
    EXPECT_TRUE(emu.received() == job) << emu.received().size() << " bytes arrived";
}

} // namespace
