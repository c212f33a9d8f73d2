// SHA-256 of a byte stream, so the sink can prove a transfer moved the job
// unchanged without keeping it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sha256 {

inline constexpr int digest_size = 32;
inline constexpr int hex_size = 2 * digest_size + 1;

struct state {
    std::uint32_t h[8];
    unsigned char block[64];
    int used;             // bytes waiting in block
    std::uint64_t length; // bytes seen so far
};

// Starts a new digest.
void init(state &s);
// Adds length bytes to the digest.
void update(state &s, const unsigned char *data, std::size_t length);
// Ends the digest and writes it as lower-case hex with a terminating NUL.
void final_hex(state &s, char (&hex)[hex_size]);

} // namespace sha256
