// The real vorset against the print-server emulator: standard output,
// standard error, exit status and the bytes on the wire, exactly.
#include "config_texts.h"
#include "harness.h"
#include "sample_wire.h"

#include <arpa/inet.h>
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

struct run_setup {
    harness::temp_dir dir;
    harness::command cmd;
};

// A run of program in a fresh directory holding settings (unless null).
harness::result run_in_dir(run_setup &setup, const char *program,
                           const std::vector<std::string> &args, const std::string *settings) {
    if (settings != nullptr)
        harness::write_file(setup.dir / "vorprint.conf", *settings);
    setup.cmd.argv = {program};
    setup.cmd.argv.insert(setup.cmd.argv.end(), args.begin(), args.end());
    setup.cmd.cwd = setup.dir.path();
    setup.cmd.timeout = 40;
    return harness::run(setup.cmd);
}

void expect_run(const harness::command &cmd, const harness::result &res, const std::string &out,
                int status, const std::string &err = "") {
    EXPECT_EQ(res.out, out) << harness::describe(cmd, res);
    EXPECT_EQ(res.err, err) << harness::describe(cmd, res);
    EXPECT_EQ(res.exit_code, status) << harness::describe(cmd, res);
}

// The print-server emulator on address, recording what it receives and
// serving one connection.
struct print_server {
    harness::temp_dir record_dir;
    std::string wire = record_dir / "wire";
    harness::emulator emu;
    print_server(const std::string &address, const std::vector<std::string> &more)
        : emu(address, with_record(wire, more)) {}
    static std::vector<std::string> with_record(const std::string &wire,
                                                const std::vector<std::string> &more) {
        std::vector<std::string> args = {"--record", wire, "--count", "1"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
};

// The emulator served exactly one connection, whose bytes were these.
void expect_wire(print_server &server, const std::string &wire) {
    harness::result served = server.emu.wait(20);
    EXPECT_EQ(served.exit_code, 0) << "emulator: " << served.out << served.err;
    ASSERT_TRUE(harness::file_exists(server.wire)) << "no connection";
    const std::string got = harness::read_file(server.wire);
    EXPECT_EQ(hex_lines(bytes(got.begin(), got.end())), hex_lines(bytes(wire.begin(), wire.end())));
}

const std::string full_exchange =
    as_string(sample_basic_settings()) + as_string(sample_echo_and_lpd());

// Nothing reached the emulator: no record yet, and a good run afterwards is
// the one connection it serves (had the first run connected, its connection
// would have been the one, and the good run would have found no listener).
void expect_no_connection(print_server &server, const std::string &address) {
    EXPECT_FALSE(harness::file_exists(server.wire));
    run_setup probe;
    const std::string good = sample_file();
    harness::result res = run_in_dir(probe, harness::vorset_path, {address}, &good);
    expect_run(probe.cmd, res, basic_success(address) + reconfigured(address), 0);
    expect_wire(server, full_exchange);
}

TEST(vorset_e2e, configures_the_print_server_from_the_sample_file) {
    const std::string address = "127.0.1.1";
    print_server server(address, {});
    ASSERT_TRUE(server.emu.ready());
    run_setup run;
    const std::string settings = sample_file();
    harness::result res = run_in_dir(run, harness::vorset_path, {address}, &settings);
    expect_run(run.cmd, res, basic_success(address) + reconfigured(address), 0);
    expect_wire(server, full_exchange);
}

// The sample's bytes with some of them replaced.
std::string patched(std::string wire, std::size_t offset, const bytes &replacement) {
    wire.replace(offset, replacement.size(), as_string(replacement));
    return wire;
}

TEST(vorset_e2e, carries_what_the_file_says_to_the_wire) {
    struct row {
        const char *name;
        std::string address;
        std::string settings;
        std::string wire;
    };
    const std::vector<row> rows = {
        {"broadcast 1 reaches the print server", "127.0.1.62",
         sample_with_line("Broadcast", "Broadcast 1"), patched(full_exchange, 17, {0x01})},
        {"the MTU keeps its low 16 bits", "127.0.1.63", sample_with_line("MTU", "MTU 70000"),
         patched(full_exchange, 15, {0x11, 0x70})},
        {"a file that ends after the subnet mask", "127.0.1.64",
         "IPAddress 10.1.2.3\nSubnetMask 255.255.0.0",
         as_string(cat({
             {0x0A, 0x01, 0x02, 0x03}, // 0   ip_address 10.1.2.3
             {0xFF, 0xFF, 0x00, 0x00}, // 4   subnet_mask 255.255.0.0
             zeros(10),                // 8   forwarding to broadcast
             zeros(80 + 33 + 1),       // 18  SNMP texts, ethernet
             zeros(4),                 // 132 default_router
             {0x00},                   // 136 serial_direction IN
             {0x00, 0x00, 0x00, 0x03}, // 137 baud_code 9600
             {0x00, 0x03, 0x10, 0x00}, // 141 5 data bits, 2 stop bits, no parity, reserved
             {0x00, 0x01, 0x00, 0x01}, // 145 ready_busy, xon_xoff enabled
             zeros(136),               // 149 reserved
             {0x00, 0x00, 0x00, 0x1B}, // 285 protocol_flags Novell, Apple, fixed bit, LAT
             {0x01},                   // echo
             zeros(6),                 // banner off, ports unused, power-up status off
         }))},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        print_server server(r.address, {});
        ASSERT_TRUE(server.emu.ready());
        run_setup run;
        harness::result res = run_in_dir(run, harness::vorset_path, {r.address}, &r.settings);
        expect_run(run.cmd, res, basic_success(r.address) + reconfigured(r.address), 0);
        expect_wire(server, r.wire);
    }
}

TEST(vorset_e2e, names_the_print_server_as_typed) {
    // 127.0.316 is 127.0.1.60 in the short dotted form.
    print_server server("127.0.1.60", {});
    ASSERT_TRUE(server.emu.ready());
    run_setup run;
    const std::string settings = sample_file();
    harness::result res = run_in_dir(run, harness::vorset_path, {"127.0.316"}, &settings);
    expect_run(run.cmd, res, basic_success("127.0.316") + reconfigured("127.0.316"), 0);
    expect_wire(server, full_exchange);
}

TEST(vorset_e2e, ignores_options_after_the_host) {
    const std::string address = "127.0.1.61";
    print_server server(address, {});
    ASSERT_TRUE(server.emu.ready());
    run_setup run;
    const std::string settings = sample_file();
    harness::result res = run_in_dir(run, harness::vorset_path, {address, "-v"}, &settings);
    expect_run(run.cmd, res, basic_success(address) + reconfigured(address), 0);
    expect_wire(server, full_exchange);
}

// The answers of a misbehaving print server have their one table among the
// configuration faults (tests/faults/config_faults_test.cpp).

TEST(vorset_e2e, reports_a_refused_connection) {
    run_setup run;
    const std::string settings = sample_file();
    harness::result res = run_in_dir(run, harness::vorset_path, {"127.0.1.20"}, &settings);
    expect_run(run.cmd, res, report_of(cant_connect), 1);
}

// A listener on port 10000 that never accepts and whose accept queue is
// full: a further connection attempt gets no answer at all.
class full_listener {
  public:
    explicit full_listener(const std::string &address) {
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(10000);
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
    full_listener listener("127.0.1.21");
    ASSERT_TRUE(listener.full());
    run_setup run;
    const std::string settings = sample_file();
    harness::result res = run_in_dir(run, harness::vorset_test_path, {"127.0.1.21"}, &settings);
    expect_run(run.cmd, res, report_of(cant_connect), 1);
}

TEST(vorset_e2e, ends_on_a_wrong_entry_without_contacting_the_print_server) {
    struct row {
        const char *name;
        std::string address;
        std::string settings;
        std::string message;
    };
    const std::vector<row> rows = {
        {"address 255", "127.0.1.30", sample_with_line("IPAddress", "IPAddress 10.1.2.255"),
         address_message},
        {"no address", "127.0.1.31", "# nothing but a comment\n", address_null_message},
        {"subnet mask", "127.0.1.32", sample_with_line("SubnetMask", "SubnetMask 254.0.0.0"),
         netmask_message},
        {"base port beyond 32 bits", "127.0.1.33",
         sample_with_line("BasePort", "BasePort 4294967811"), base_port_message},
        {"long object id", "127.0.1.34",
         sample_with_line("SysObjectID", "SysObjectID " + std::string(33, '1')), object_id_message},
        {"router off the subnet", "127.0.1.35",
         sample_with_line("DefaultRouter", "DefaultRouter 10.1.3.1"), router_subnet_message},
        {"baud rate", "127.0.1.36", sample_with_line("BaudRate", "BaudRate 9601"), baud_message},
        {"long serial word", "127.0.1.37",
         sample_with_line("Parity", "Parity None" + std::string(36, 'x')), parity_message},
        {"mask keyword", "127.0.1.38", sample_with_line("Port3", "Port3 PostScript"),
         pdl_mask_message},
        {"power-up status, last entry", "127.0.1.39", sample_with_line("PowerUp", "PowerUp 1"),
         powerup_message},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        print_server server(r.address, {});
        ASSERT_TRUE(server.emu.ready());
        run_setup run;
        harness::result res = run_in_dir(run, harness::vorset_path, {r.address}, &r.settings);
        expect_run(run.cmd, res, report_of(r.message), 1);
        expect_no_connection(server, r.address);
    }
}

TEST(vorset_e2e, needs_its_settings_file_even_for_the_usage_text) {
    const std::vector<std::vector<std::string>> command_lines = {{}, {"127.0.1.40"}, {"-h"}};
    for (const auto &args : command_lines) {
        SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
        run_setup run;
        harness::result res = run_in_dir(run, harness::vorset_path, args, nullptr);
        expect_run(run.cmd, res, report_of(open_failed), 1);
    }
}

TEST(vorset_e2e, prints_the_usage_text_for_no_host_or_any_option_before_it) {
    const std::string &usage = usage_text;
    const std::string program = harness::vorset_path;
    struct row {
        const char *name;
        std::string address; // the emulator's, that nothing may reach
        std::vector<std::string> args;
        std::string err; // what the option parser itself prints
    };
    const std::vector<row> rows = {
        {"no argument", "127.0.1.41", {}, ""},
        {"-v", "127.0.1.42", {"-v", "127.0.1.42"}, ""},
        {"-?", "127.0.1.43", {"-?", "127.0.1.43"}, ""},
        {"-h", "127.0.1.44", {"-h", "127.0.1.44"}, program + ": invalid option -- 'h'\n"},
        {"-p with its argument", "127.0.1.45", {"-p", "x", "127.0.1.45"}, ""},
        {"-p without", "127.0.1.46", {"-p"}, program + ": option requires an argument -- 'p'\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        print_server server(r.address, {});
        ASSERT_TRUE(server.emu.ready());
        run_setup run;
        // A wrong file shows that the usage text comes before any reading.
        const std::string wrong = "IPAddress 255.1.2.3\n";
        harness::result res = run_in_dir(run, harness::vorset_path, r.args, &wrong);
        expect_run(run.cmd, res, usage, 0, r.err);
        expect_no_connection(server, r.address);
    }
}

TEST(vorset_e2e, refuses_a_host_it_cannot_resolve_before_reading_the_file) {
    // None of these is a name that the name service would look up.
    const std::vector<std::vector<std::string>> command_lines = {
        {"--", "127.0.1.50"}, {"bad name!"}, {"300.1.2.3"}, {"127.0.1.2.3"}};
    for (const auto &args : command_lines) {
        SCOPED_TRACE(args[0]);
        run_setup run;
        const std::string wrong = "IPAddress 255.1.2.3\n";
        harness::result res = run_in_dir(run, harness::vorset_path, args, &wrong);
        expect_run(run.cmd, res, report_of(invalid_host), 1);
    }
}

} // namespace
