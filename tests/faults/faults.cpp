#include "faults.h"

#include "sha256.h"

namespace faults {

std::string sha256_hex(std::string_view data) {
    sha256::state state;
    sha256::init(state);
    sha256::update(state, reinterpret_cast<const unsigned char *>(data.data()), data.size());
    char hex[sha256::hex_size];
    sha256::final_hex(state, hex);
    return hex;
}

} // namespace faults
