// Shared pieces of the fault table: running vorset in a directory of its
// own, job data, a SHA-256 for large jobs and a feeder for input that comes
// slowly. The configuration tool's texts and settings fixtures are in
// tests/config (config_texts.h, sample_wire.h).
#pragma once

#include "harness.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace faults {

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
