#include "faults.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace faults {

std::string conf_text()
{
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

void put(std::string &out, std::initializer_list<int> bytes)
{
    for (int b : bytes)
        out += static_cast<char>(b);
}

void put_text(std::string &out, std::string_view text, std::size_t width)
{
    std::string field(text);
    field.resize(width, '\0');
    out += field;
}

}  // namespace

std::string conf_basic_bytes()
{
    std::string b;
    put(b, {0x0A, 0x01, 0x02, 0x03});                   // 0: ip_address 10.1.2.3
    put(b, {0xFF, 0xFF, 0xFF, 0x00});                   // 4: subnet_mask
    put(b, {0x01});                                     // 8: forward_broadcast Y
    put(b, {0x00});                                     // 9: trailers
    put(b, {0x00, 0x00, 0x02, 0x03});                   // 10: base_port 515
    put(b, {0x01});                                     // 14: keepalive Y
    put(b, {0x05, 0xDC});                               // 15: mtu 1500
    put(b, {0x01});                                     // 17: broadcast 1 reaches the wire
    put_text(b, "Printer server, room 12\n", 80);       // 18: sys_description with its line end
    put_text(b, "1.3.6.1.4.1", 33);                     // 98: sys_object_id
    put(b, {0x01});                                     // 131: ethernet Y
    put(b, {0x0A, 0x01, 0x02, 0xFE});                   // 132: default_router 10.1.2.254
    put(b, {0x01});                                     // 136: serial_direction OUT
    put(b, {0x00, 0x00, 0x00, 0x04});                   // 137: baud_code 19200
    put(b, {0x02});                                     // 141: data_bits_code 7
    put(b, {0x02});                                     // 142: stop_bits_code 1.5
    put(b, {0x04});                                     // 143: parity_code odd
    put(b, {0x00});                                     // 144: reserved
    put(b, {0x00, 0x00});                               // 145: ready_busy disabled
    put(b, {0x00, 0x01});                               // 147: xon_xoff enabled
    b += std::string(136, '\0');                        // 149: reserved
    put(b, {0x00, 0x00, 0x00, 0x09});                   // 285: Novell on, Apple off, LAT off
    if (b.size() != 289)
        throw std::logic_error("basic settings image is not 289 bytes");
    return b;
}

std::string conf_lpd_bytes()
{
    std::string b;
    put(b, {0x01});                    // echo of the first acknowledgement
    put(b, {0x01});                    // banner_on ON
    put(b, {0x03, 0x04, 0x00, 0x0F});  // pdl_mask of ports 1 to 4
    put(b, {0x01});                    // powerup_status on
    return b;
}

std::string error_report(std::string_view message)
{
    return "\nError configuring N.I.C. : \n\t" + std::string(message) + "\n";
}

std::string basic_succeeded(const std::string &host)
{
    return "\nVorset(" + host + ") : Basic TCP/IP configuration succeeded.\n" +
           "\nVorset: Sending LPD parameters...\n\n";
}

std::string reconfigured(const std::string &host)
{
    return "Vorset: Successfully reconfigured " + host + ".\n";
}

std::string lpd_not_supported(const std::string &host)
{
    return "Vorset: LPD is not supported by this Rom Release.\n"
           "\nVorset: Successfully reconfigured " +
           host + ".\n";
}

harness::result run_vorset(const char *program, const std::string &conf, const std::string &host,
                           harness::command *shown)
{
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

std::string random_bytes(std::size_t n, std::uint32_t seed)
{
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

namespace {

constexpr std::array<std::uint32_t, 64> sha_k = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2};

std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha_block(std::array<std::uint32_t, 8> &h, const unsigned char *p)
{
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t(p[4 * i]) << 24 | std::uint32_t(p[4 * i + 1]) << 16 |
               std::uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                           sha_k[i] + w[i];
        std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += k;
}

}  // namespace

std::string sha256_hex(std::string_view data)
{
    std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    std::size_t full = data.size() / 64 * 64;
    for (std::size_t i = 0; i < full; i += 64)
        sha_block(h, p + i);
    unsigned char tail[128] = {};
    std::size_t rest = data.size() - full;
    for (std::size_t i = 0; i < rest; ++i)
        tail[i] = p[full + i];
    tail[rest] = 0x80;
    std::size_t tail_size = rest < 56 ? 64 : 128;
    std::uint64_t bits = std::uint64_t(data.size()) * 8;
    for (int i = 0; i < 8; ++i)
        tail[tail_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t i = 0; i < tail_size; i += 64)
        sha_block(h, tail + i);
    char hex[65];
    for (int i = 0; i < 8; ++i)
        std::snprintf(hex + 8 * i, 9, "%08x", h[i]);
    return std::string(hex, 64);
}

feeder::feeder() : path_(dir_ / "input")
{
    if (mkfifo(path_.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
    // Read and write, so that the open does not wait for a reader; the
    // program's open for reading then finds a writer at once.
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0)
        throw std::runtime_error("cannot open the feeder FIFO");
}

feeder::~feeder() { close(); }

// Gives up after 30 s without progress: the reader may have died, and the
// test's own read end keeps the FIFO from reporting that.
bool feeder::write(std::string_view data)
{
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

void feeder::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace faults
