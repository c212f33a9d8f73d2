// Shared pieces of the fault table: the settings fixture and the bytes it
// must put on the wire, the configuration tool's fixed texts, job data, a
// SHA-256 for large jobs and a feeder for input that comes slowly.
#pragma once

#include "harness.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace faults {

// A well-formed vorprint.conf that sets every entry to a value other than
// its initial one where it can.
std::string conf_text();
// The 289 bytes of basic settings that conf_text() must produce.
std::string conf_basic_bytes();
// The 7 bytes after the first acknowledgement: the echo and the LPD block.
std::string conf_lpd_bytes();

// The configuration tool's error report around one message.
std::string error_report(std::string_view message);
// Progress after the first acknowledgement 1, for the host argument.
std::string basic_succeeded(const std::string &host);
// Success after the second acknowledgement 1 (or the end of the stream).
std::string reconfigured(const std::string &host);
// Success after a second acknowledgement that could not be read.
std::string lpd_not_supported(const std::string &host);

// Runs program (vorset or vorset_test) with one argument in a fresh
// directory holding conf as vorprint.conf.
harness::result run_vorset(const char *program, const std::string &conf, const std::string &host,
                           harness::command *shown = nullptr);

// n bytes of deterministic noise, all 256 values likely.
std::string random_bytes(std::size_t n, std::uint32_t seed);
// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(std::string_view data);

// Standard input for a program that the test feeds at its own pace: a FIFO
// whose write end the test holds. Closing it is the end of the input.
class feeder {
  public:
    feeder();
    ~feeder();
    feeder(const feeder &) = delete;
    feeder &operator=(const feeder &) = delete;
    const std::string &path() const { return path_; }
    bool write(std::string_view data);
    void close();

  private:
    harness::temp_dir dir_;
    std::string path_;
    int fd_ = -1;
};

} // namespace faults
