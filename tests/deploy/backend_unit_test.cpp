// The backend's parts that need no process: the device URI and its
// options, the job's options and copies, the request id made of the queue
// name, and the mapping of vorfilter's lines to CUPS's message lines.
#include "device.h"
#include "lines.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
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
        // Options of CUPS's other network backends are ignored, each reported.
        {"vorprint://ps1/?waiteof=false&colour=red&banner=no",
         "ps1",
         9100,
         false,
         0,
         {"waiteof=false", "colour=red"}},
        {"vorprint://ps1/?snmp", "ps1", 9100, true, 0, {"snmp"}},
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
        std::vector<std::string> unknown(got.unknown, got.unknown + got.unknown_count);
        EXPECT_EQ(unknown, row.unknown);
    }
}

struct bad_uri_row {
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
        {"contimeout_zero", "vorprint://127.0.4.1/?contimeout=0",
         "bad device URI \"vorprint://127.0.4.1/?contimeout=0\": bad value of the option "
         "\"contimeout=0\""},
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

TEST(backend_job, options_and_copies) {
    struct option_row {
        const char *options;
        bool nobanner;
    };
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
        files.insert(id.substr(0, id.find('-')));
        EXPECT_EQ(id.substr(id.rfind('-') + 1), "42");
    }
    EXPECT_EQ(files.size(), std::size(rows)) << "two queues share a last-request file";
    char small[8];
    EXPECT_FALSE(device::request_id("lab-a", "42", small, sizeof small));
}

struct line_row {
    const char *name;
    lines::state before;
    const char *line;
    const char *cups; // what the backend writes
    lines::state after;
};

bool operator==(const lines::state &a, const lines::state &b) {
    return a.connecting == b.connecting && a.stalled == b.stalled &&
           a.undelivered == b.undelivered && a.failure == b.failure && a.connected == b.connected;
}

TEST(backend_lines, become_cups_message_lines_and_printer_state_reasons) {
    const lines::state none{};
    const lines::state connecting = {true, false, false, false, false};
    const lines::state connected = {false, false, false, false, true};
    const lines::state stalled = {false, true, false, false, false};
    const lines::state lost = {false, false, true, true, false};
    const lines::state failed = {false, false, false, true, false};
    const line_row rows[] = {
        {"connect_fails", none,
         "vorfilter: cannot connect to 127.0.0.5:9100: Connection refused, trying again every 5 "
         "seconds",
         "STATE: +connecting-to-device\nWARNING: cannot connect to 127.0.0.5:9100: Connection "
         "refused, trying again every 5 seconds\n",
         connecting},
        {"host_not_found", none, "vorfilter: host ps1 not found, trying again every 5 seconds",
         "STATE: +connecting-to-device\nWARNING: host ps1 not found, trying again every 5 "
         "seconds\n",
         connecting},
        {"not_found_after_refused", connecting,
         "vorfilter: host ps1 not found, trying again every 5 seconds",
         "WARNING: host ps1 not found, trying again every 5 seconds\n", connecting},
        {"connected", connecting, "vorfilter: connected to 127.0.0.5:9100",
         "STATE: -connecting-to-device\nINFO: connected to 127.0.0.5:9100\n", connected},
        {"stalled", none,
         "vorfilter: the print server has taken no data for 60 seconds (1024 bytes sent so far)",
         "STATE: +offline-report\nWARNING: the print server has taken no data for 60 seconds "
         "(1024 bytes sent so far)\n",
         stalled},
        {"stalled_again", stalled,
         "vorfilter: the print server has taken no data for 660 seconds (1024 bytes sent so far)",
         "WARNING: the print server has taken no data for 660 seconds (1024 bytes sent so far)\n",
         stalled},
        {"flowing_again", stalled, "vorfilter: the print server is taking data again",
         "STATE: -offline-report\nINFO: the print server is taking data again\n", none},
        {"not_delivered", none, "vorfilter: the job did not reach the print server completely",
         "ERROR: the job did not reach the print server completely\n", lost},
        {"no_banner", none, "vorfilter: no banner: /usr/zel/printers/lab: Permission denied",
         "WARNING: no banner: /usr/zel/printers/lab: Permission denied\n", none},
        {"not_recorded", none,
         "vorfilter: cannot record the request in /usr/zel/printers/lab: No space left on device",
         "WARNING: cannot record the request in /usr/zel/printers/lab: No space left on device\n",
         none},
        {"not_restored", none,
         "vorfilter: cannot restore the last request in /usr/zel/printers/lab: Read-only file "
         "system",
         "WARNING: cannot restore the last request in /usr/zel/printers/lab: Read-only file "
         "system\n",
         none},
        {"bad_port", none, "vorfilter: bad port \"x\": expected a number from 1 to 65535",
         "ERROR: bad port \"x\": expected a number from 1 to 65535\n", failed},
        {"usage", none, "vorfilter: usage: vorfilter host port [suppress user request-id job...]",
         "ERROR: usage: vorfilter host port [suppress user request-id job...]\n", failed},
        {"no_socket", none, "can't get socket: Too many open files",
         "ERROR: can't get socket: Too many open files\n", failed},
        // Anything else goes to the debug log, never read as a CUPS line.
        {"other", none, "ERROR: something", "DEBUG: ERROR: something\n", none},
        {"other_of_vorfilter", none, "vorfilter: connected", "DEBUG: vorfilter: connected\n", none},
        {"cut_connect_line", none, "vorfilter: cannot connect to 127.0.0.5:9100",
         "DEBUG: vorfilter: cannot connect to 127.0.0.5:9100\n", none},
        {"empty", none, "", "DEBUG: \n", none},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        lines::state st = row.before;
        char out[4096];
        std::size_t n = lines::map_line(row.line, st, out, sizeof out);
        EXPECT_EQ(std::string(out, n), row.cups);
        EXPECT_TRUE(st == row.after);
    }
}

TEST(backend_lines, the_reasons_still_set_are_withdrawn_at_the_end) {
    lines::state st = {true, true, false, false, false};
    char out[256];
    std::size_t n = lines::clear_reasons(st, out, sizeof out);
    EXPECT_EQ(std::string(out, n), "STATE: -connecting-to-device\nSTATE: -offline-report\n");
    EXPECT_EQ(lines::clear_reasons(st, out, sizeof out), 0u);
    // A line too long for the buffer is cut, and still ends in a newline.
    char small[16];
    n = lines::map_line("vorfilter: the job did not reach the print server completely", st, small,
                        sizeof small);
    EXPECT_EQ(std::string(small, n), "ERROR: the job\n");
}

} // namespace
