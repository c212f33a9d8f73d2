// The real vorset against the print-server emulator: standard output,
// standard error, exit status and the bytes on the wire, exactly.
#include "config_texts.h"
#include "harness.h"
#include "sample_wire.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace conf_test;

std::string sample_file() {
    return harness::read_file(std::string(harness::source_dir) + "/config/vorprint.conf");
}

// The sample with one line replaced: the line that starts with name.
std::string sample_with_line(const std::string &name, const std::string &line) {
    std::string text = sample_file();
    std::size_t at = text.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    std::size_t end = text.find('\n', at + 1);
    return text.substr(0, at + 1) + line + text.substr(end);
}

// The sample's first count lines.
std::string sample_head(int count) {
    std::string text = sample_file();
    std::size_t end = 0;
    for (int i = 0; i < count; ++i)
        end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

void expect_run(const harness::command &cmd, const harness::result &res, const std::string &out,
                int status, const std::string &err = "") {
    EXPECT_EQ(res.out, out) << harness::describe(cmd, res);
    EXPECT_EQ(res.err, err) << harness::describe(cmd, res);
    EXPECT_EQ(res.exit_code, status) << harness::describe(cmd, res);
}

// The print-server emulator on address, recording what it receives and
// serving one connection.
struct print_server : harness::print_server {
    explicit print_server(const std::string &address)
        : harness::print_server(address, {"--count", "1"}) {}
};

// The emulator served exactly one connection, whose bytes were these.
void expect_wire(print_server &server, const std::string &wire) {
    harness::result served = server.wait(20);
    EXPECT_EQ(served.exit_code, 0) << "emulator: " << served.out << served.err;
    ASSERT_TRUE(server.was_configured()) << "no connection";
    const std::string got = server.recorded();
    EXPECT_EQ(hex_lines(bytes(got.begin(), got.end())), hex_lines(bytes(wire.begin(), wire.end())));
}

const std::string full_exchange = conf_test::sample_exchange();

// Nothing reached the emulator: no record yet, and a good run afterwards is
// the one connection it serves (had the first run connected, its connection
// would have been the one, and the good run would have found no listener).
void expect_no_connection(print_server &server, const std::string &address) {
    EXPECT_FALSE(server.was_configured());
    harness::command probe;
    const std::string good = sample_file();
    harness::result res = harness::run_vorset(harness::vorset_path, {address}, &good, &probe);
    expect_run(probe, res, basic_success(address) + reconfigured(address), 0);
    expect_wire(server, full_exchange);
}

TEST(vorset_e2e, configures_the_print_server_from_the_sample_file) {
    const std::string address = harness::test_address();
    print_server server(address);
    ASSERT_TRUE(server.ready());
    harness::command cmd;
    const std::string settings = sample_file();
    harness::result res = harness::run_vorset(harness::vorset_path, {address}, &settings, &cmd);
    expect_run(cmd, res, basic_success(address) + reconfigured(address), 0);
    expect_wire(server, full_exchange);
}

TEST(vorset_e2e, carries_what_the_file_says_to_the_wire) {
    struct row {
        const char *name;
        std::string settings;
        std::string wire;
        std::string err = "";
    };
    const std::vector<row> rows = {
        {"broadcast 1 reaches the print server", sample_with_line("Broadcast", "Broadcast 1"),
         patched(full_exchange, 17, {0x01})},
        {"the MTU keeps its low 16 bits", sample_with_line("MTU", "MTU 70000"),
         patched(full_exchange, 15, {0x11, 0x70})},
        // A short file is no error, but the entries it leaves out are named.
        {"a file that ends after the subnet mask", "IPAddress 10.1.2.3\nSubnetMask 255.255.0.0",
         patched(as_string(initial_basic_settings()) + as_string(initial_echo_and_lpd()), 0,
                 {
                     0x0A, 0x01, 0x02, 0x03, // 0   ip_address 10.1.2.3
                     0xFF, 0xFF, 0x00, 0x00, // 4   subnet_mask 255.255.0.0
                 }),
         "vorset: vorprint.conf ends after line 2, before entry 3 (Forwarding): entries 3 to 27 "
         "are sent as their defaults\n"},
        // Cut after Novell: Apple and LAT stay on, the banner off, every port unused.
        {"a file cut after line 20", sample_head(20),
         patched(as_string(sample_basic_settings()), 285, {0x00, 0x00, 0x00, 0x1B}) +
             as_string(initial_echo_and_lpd()),
         "vorset: vorprint.conf ends after line 20, before entry 20 (Apple): entries 20 to 27 are "
         "sent as their defaults\n"},
        // The sample's power-up status is its default.
        {"a file that ends before its last entry", sample_head(27), full_exchange,
         "vorset: vorprint.conf ends after line 27, before entry 27 (PowerUp): it is sent as its "
         "default\n"},
    };
    // One row after the other on the test's address.
    const std::string address = harness::test_address();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        print_server server(address);
        ASSERT_TRUE(server.ready());
        harness::command cmd;
        harness::result res =
            harness::run_vorset(harness::vorset_path, {address}, &r.settings, &cmd);
        expect_run(cmd, res, basic_success(address) + reconfigured(address), 0, r.err);
        expect_wire(server, r.wire);
    }
}

TEST(vorset_e2e, names_the_print_server_as_typed) {
    // A fixed address on purpose: 127.0.316 is 127.0.1.60 in the short
    // dotted form (derived addresses are never in 127.0.x.x).
    print_server server("127.0.1.60");
    ASSERT_TRUE(server.ready());
    harness::command cmd;
    const std::string settings = sample_file();
    harness::result res = harness::run_vorset(harness::vorset_path, {"127.0.316"}, &settings, &cmd);
    expect_run(cmd, res, basic_success("127.0.316") + reconfigured("127.0.316"), 0);
    expect_wire(server, full_exchange);
}

TEST(vorset_e2e, ignores_options_after_the_host) {
    const std::string address = harness::test_address();
    print_server server(address);
    ASSERT_TRUE(server.ready());
    harness::command cmd;
    const std::string settings = sample_file();
    harness::result res =
        harness::run_vorset(harness::vorset_path, {address, "-v"}, &settings, &cmd);
    expect_run(cmd, res, basic_success(address) + reconfigured(address), 0);
    expect_wire(server, full_exchange);
}

// The answers of a misbehaving print server have their one table among the
// configuration faults (tests/faults/config_faults_test.cpp).

TEST(vorset_e2e, reports_a_refused_connection) {
    harness::command cmd;
    const std::string settings = sample_file();
    harness::result res =
        harness::run_vorset(harness::vorset_path, {harness::test_address()}, &settings, &cmd);
    expect_run(cmd, res, report_of(cant_connect), 1);
}

// A listener on the configuration port that never accepts and whose accept queue is
// full: a further connection attempt gets no answer at all.
class full_listener {
  public:
    explicit full_listener(const std::string &address) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<std::uint16_t>(wire::config_port));
        inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(listener_, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
            listen(listener_, 0) != 0)
            return;
        // Queue connections until one is left unanswered.
        for (int i = 0; i < 8 && !full_; ++i) {
            int client = socket(AF_INET, SOCK_STREAM, 0);
            fcntl(client, F_SETFL, O_NONBLOCK);
            clients_.push_back(client);
            if (connect(client, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0)
                continue;
            pollfd entry{client, POLLOUT, 0};
            full_ = poll(&entry, 1, 500) == 0;
        }
    }
    ~full_listener() {
        for (int fd : clients_)
            close(fd);
        if (listener_ >= 0)
            close(listener_);
    }
    full_listener(const full_listener &) = delete;
    full_listener &operator=(const full_listener &) = delete;
    bool full() const { return full_; }

  private:
    int listener_ = -1;
    std::vector<int> clients_;
    bool full_ = false;
};

TEST(vorset_e2e, gives_up_a_connection_attempt_that_gets_no_answer) {
    const std::string address = harness::test_address();
    full_listener listener(address);
    ASSERT_TRUE(listener.full());
    harness::command cmd;
    const std::string settings = sample_file();
    const auto started = std::chrono::steady_clock::now();
    harness::result res =
        harness::run_vorset(harness::vorset_test_path, {address}, &settings, &cmd);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    expect_run(cmd, res, report_of(cant_connect), 1);
    EXPECT_GE(took.count(), test_wait_seconds) << "gave up before its bound";
}

TEST(vorset_e2e, ends_on_a_wrong_entry_without_contacting_the_print_server) {
    // After the message, standard error names the line the entry's value was
    // read from (counted from 1, comment lines included) and shows it.
    struct row {
        const char *name;
        std::string settings;
        std::string message;
        std::string err;
    };
    const std::vector<row> rows = {
        {"address 255", sample_with_line("IPAddress", "IPAddress 10.1.2.255"), address_message,
         "vorset: vorprint.conf:2: the value of entry 1 (IPAddress) was read from \"IPAddress "
         "10.1.2.255\"\n"},
        {"no address", "# nothing but a comment\n", address_null_message,
         "vorset: vorprint.conf: the file holds no line without '#' for entry 1 (IPAddress)\n"},
        {"subnet mask", sample_with_line("SubnetMask", "SubnetMask 254.0.0.0"), netmask_message,
         "vorset: vorprint.conf:3: the value of entry 2 (SubnetMask) was read from \"SubnetMask "
         "254.0.0.0\"\n"},
        {"base port beyond 32 bits", sample_with_line("BasePort", "BasePort 4294967811"),
         base_port_message,
         "vorset: vorprint.conf:5: the value of entry 4 (BasePort) was read from \"BasePort "
         "4294967811\"\n"},
        {"long object id", sample_with_line("SysObjectID", "SysObjectID " + std::string(33, '1')),
         object_id_message,
         "vorset: vorprint.conf:10: the value of entry 9 (SysObjectID) was read from "
         "\"SysObjectID " +
             std::string(33, '1') + "\"\n"},
        {"router off the subnet", sample_with_line("DefaultRouter", "DefaultRouter 10.1.3.1"),
         router_subnet_message,
         "vorset: vorprint.conf:12: the value of entry 11 (DefaultRouter) was read from "
         "\"DefaultRouter 10.1.3.1\"\n"},
        {"baud rate", sample_with_line("BaudRate", "BaudRate 9601"), baud_message,
         "vorset: vorprint.conf:14: the value of entry 13 (BaudRate) was read from \"BaudRate "
         "9601\"\n"},
        // A word pair split over two lines: the value's line.
        {"baud rate on the line after its name",
         sample_with_line("BaudRate", "BaudRate\n   9601  # the rate"), baud_message,
         "vorset: vorprint.conf:15: the value of entry 13 (BaudRate) was read from \"   9601  # "
         "the rate\"\n"},
        {"long serial word", sample_with_line("Parity", "Parity None" + std::string(36, 'x')),
         parity_message,
         "vorset: vorprint.conf:17: the value of entry 16 (Parity) was read from \"Parity None" +
             std::string(36, 'x') + "\"\n"},
        // A comment of one word takes SerialDirection with it: the entry is
        // read from OUT and the next line's name.
        {"one-word comment before the serial direction",
         sample_with_line("DefaultRouter", "DefaultRouter 10.1.2.254\n#serial"), direction_message,
         "vorset: vorprint.conf:15: the value of entry 12 (SerialDirection) was read from "
         "\"BaudRate 9600\"\n"},
        // A comment before the description is taken as the description; two
        // entries later, Ethernet reads "room" from the description's line.
        {"comment before the description",
         sample_with_line("Broadcast", "Broadcast 0\n# the description"), ethernet_message,
         "vorset: vorprint.conf:10: the value of entry 10 (Ethernet) was read from "
         "\"SysDescription Printer server, room 12\"\n"},
        {"mask keyword", sample_with_line("Port3", "Port3 PostScript"), pdl_mask_message,
         "vorset: vorprint.conf:25: the value of entry 24 (Port3) was read from \"Port3 "
         "PostScript\"\n"},
        {"power-up status, last entry", sample_with_line("PowerUp", "PowerUp 1"), powerup_message,
         "vorset: vorprint.conf:28: the value of entry 27 (PowerUp) was read from \"PowerUp "
         "1\"\n"},
    };
    // One row after the other on the test's address.
    const std::string address = harness::test_address();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        print_server server(address);
        ASSERT_TRUE(server.ready());
        harness::command cmd;
        harness::result res =
            harness::run_vorset(harness::vorset_path, {address}, &r.settings, &cmd);
        expect_run(cmd, res, report_of(r.message), 1, r.err);
        expect_no_connection(server, address);
    }
}

TEST(vorset_e2e, needs_its_settings_file_even_for_the_usage_text) {
    const std::vector<std::vector<std::string>> command_lines = {
        {}, {harness::test_address()}, {"-h"}};
    for (const auto &args : command_lines) {
        SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
        harness::command cmd;
        harness::result res = harness::run_vorset(harness::vorset_path, args, nullptr, &cmd);
        expect_run(cmd, res, report_of(open_failed), 1);
    }
}

TEST(vorset_e2e, prints_the_usage_text_for_no_host_or_any_option_before_it) {
    const std::string &usage = usage_text;
    const std::string program = harness::vorset_path;
    struct row {
        const char *name;
        std::vector<std::string>
            args;        // "@" is the address of a print server that nothing may reach
        std::string err; // what the option parser itself prints
    };
    const std::vector<row> rows = {
        {"no argument", {}, ""},
        {"-v", {"-v", "@"}, ""},
        {"-?", {"-?", "@"}, ""},
        {"-h", {"-h", "@"}, program + ": invalid option -- 'h'\n"},
        {"-p with its argument", {"-p", "x", "@"}, ""},
        {"-p without", {"-p"}, program + ": option requires an argument -- 'p'\n"},
    };
    // One row after the other on the test's address.
    const std::string address = harness::test_address();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        print_server server(address);
        ASSERT_TRUE(server.ready());
        std::vector<std::string> args;
        for (const std::string &arg : r.args)
            args.push_back(arg == "@" ? address : arg);
        harness::command cmd;
        // A wrong file shows that the usage text comes before any reading.
        const std::string wrong = "IPAddress 255.1.2.3\n";
        harness::result res = harness::run_vorset(harness::vorset_path, args, &wrong, &cmd);
        expect_run(cmd, res, usage, 0, r.err);
        expect_no_connection(server, address);
    }
}

TEST(vorset_e2e, refuses_a_host_it_cannot_resolve_before_reading_the_file) {
    // None of these is a name that the name service would look up; the
    // addresses are fixed on purpose, as nothing is ever contacted.
    const std::vector<std::vector<std::string>> command_lines = {
        {"--", "127.0.1.50"}, {"bad name!"}, {"300.1.2.3"}, {"127.0.1.2.3"}};
    for (const auto &args : command_lines) {
        SCOPED_TRACE(args[0]);
        harness::command cmd;
        const std::string wrong = "IPAddress 255.1.2.3\n";
        harness::result res = harness::run_vorset(harness::vorset_path, args, &wrong, &cmd);
        expect_run(cmd, res, report_of(invalid_host), 1);
    }
}

} // namespace
