#include "faults.h"

#include "sha256.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace faults {

std::string conf_text() {
    return "# settings of the print server\n"
           "IPAddress 10.1.2.3\n"
           "SubnetMask 255.255.255.0\n"
           "Forwarding Y\n"
           "BasePort 515\n"
           "Keepalive Y\n"
           "MTU 1500\n"
           "Broadcast 1\n"
           "SysDescription Printer server, room 12\n"
           "SysObjectID 1.3.6.1.4.1\n"
           "Ethernet Y\n"
           "DefaultRouter 10.1.2.254\n"
           "SerialDirection OUT\n"
           "BaudRate 19200\n"
           "DataBits 7\n"
           "StopBits 1.5\n"
           "Parity Odd\n"
           "ReadyBusy Disabled\n"
           "XonXoff Enabled\n"
           "Novell Y\n"
           "Apple N\n"
           "Banner ON\n"
           "Port1 PCL PS\n"
           "Port2 ascii\n"
           "Port3 UNUSED\n"
           "Port4 PCL PS ASCII OTHER\n"
           "LAT N\n"
           "PowerUp on\n";
}

namespace {

void put(std::string &out, std::initializer_list<int> bytes) {
    for (int b : bytes)
        out += static_cast<char>(b);
}

void put_text(std::string &out, std::string_view text, std::size_t width) {
    std::string field(text);
    field.resize(width, '\0');
    out += field;
}

} // namespace

std::string conf_basic_bytes() {
    std::string b;
    put(b, {0x0A, 0x01, 0x02, 0x03});             // 0: ip_address 10.1.2.3
    put(b, {0xFF, 0xFF, 0xFF, 0x00});             // 4: subnet_mask
    put(b, {0x01});                               // 8: forward_broadcast Y
    put(b, {0x00});                               // 9: trailers
    put(b, {0x00, 0x00, 0x02, 0x03});             // 10: base_port 515
    put(b, {0x01});                               // 14: keepalive Y
    put(b, {0x05, 0xDC});                         // 15: mtu 1500
    put(b, {0x01});                               // 17: broadcast 1 reaches the wire
    put_text(b, "Printer server, room 12\n", 80); // 18: sys_description with its line end
    put_text(b, "1.3.6.1.4.1", 33);               // 98: sys_object_id
    put(b, {0x01});                               // 131: ethernet Y
    put(b, {0x0A, 0x01, 0x02, 0xFE});             // 132: default_router 10.1.2.254
    put(b, {0x01});                               // 136: serial_direction OUT
    put(b, {0x00, 0x00, 0x00, 0x04});             // 137: baud_code 19200
    put(b, {0x02});                               // 141: data_bits_code 7
    put(b, {0x02});                               // 142: stop_bits_code 1.5
    put(b, {0x04});                               // 143: parity_code odd
    put(b, {0x00});                               // 144: reserved
    put(b, {0x00, 0x00});                         // 145: ready_busy disabled
    put(b, {0x00, 0x01});                         // 147: xon_xoff enabled
    b += std::string(136, '\0');                  // 149: reserved
    put(b, {0x00, 0x00, 0x00, 0x09});             // 285: Novell on, Apple off, LAT off
    if (b.size() != 289)
        throw std::logic_error("basic settings image is not 289 bytes");
    return b;
}

std::string conf_lpd_bytes() {
    std::string b;
    put(b, {0x01});                   // echo of the first acknowledgement
    put(b, {0x01});                   // banner_on ON
    put(b, {0x03, 0x04, 0x00, 0x0F}); // pdl_mask of ports 1 to 4
    put(b, {0x01});                   // powerup_status on
    return b;
}

std::string error_report(std::string_view message) {
    return "\nError configuring N.I.C. : \n\t" + std::string(message) + "\n";
}

std::string basic_succeeded(const std::string &host) {
    return "\nVorset(" + host + ") : Basic TCP/IP configuration succeeded.\n" +
           "\nVorset: Sending LPD parameters...\n\n";
}

std::string reconfigured(const std::string &host) {
    return "Vorset: Successfully reconfigured " + host + ".\n";
}

std::string lpd_not_supported(const std::string &host) {
    return "Vorset: LPD is not supported by this Rom Release.\n"
           "\nVorset: Successfully reconfigured " +
           host + ".\n";
}

harness::result run_vorset(const char *program, const std::string &conf, const std::string &host,
                           harness::command *shown) {
    harness::temp_dir dir;
    harness::write_file(dir / "vorprint.conf", conf);
    harness::command cmd;
    cmd.argv = {program, host};
    cmd.cwd = dir.path();
    cmd.timeout = 60;
    harness::result res = harness::run(cmd);
    if (shown)
        *shown = cmd;
    return res;
}

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::string out(n, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    sha256::state state;
    sha256::init(state);
    sha256::update(state, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    char hex[sha256::hex_size];
    sha256::final_hex(state, hex);
    return hex;
}

feeder::feeder() : path_(dir_ / "input") {
    if (mkfifo(path_.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    // Read and write, so that the open does not wait for a reader; the
    // program's open for reading then finds a writer at once.
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        throw std::runtime_error("cannot open the feeder FIFO");
}

feeder::~feeder() {
    close();
}

// Gives up after 30 s without progress: the reader may have died, and the
// test's own read end keeps the FIFO from reporting that.
bool feeder::write(std::string_view data) {
    int idle_ms = 0;
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            idle_ms = 0;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (idle_ms >= 30000)
            return false;
        pollfd out = {fd_, POLLOUT, 0};
        poll(&out, 1, 100);
        idle_ms += 100;
    }
    return true;
}

void feeder::close() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace faults
