// The fuzz targets' check of what must hold for every input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz_support {

// Aborts when holds is false, naming the file and line of the failed check
// first, so that the crash's report says which check it was.
inline void check(bool holds, const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (holds)
        return;
    std::fprintf(stderr, "%s:%d: check failed\n", file, line);
    std::abort();
}

} // namespace fuzz_support
