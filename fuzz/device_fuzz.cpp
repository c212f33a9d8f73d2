// The backend's reading of its device URI and of a job's options against
// libcups's own (httpSeparateURI, cupsParseOptions): the input, cut at its
// first NUL, is taken as a device URI as it stands and after "vorprint://",
// and as a job's option list.
#include "check.h"
#include "libcups_compare.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

void same(const std::string &what, const std::string &input) {
    if (what.empty())
        return;
    std::fprintf(stderr, "input \"%s\": %s\n", input.c_str(), what.c_str());
    fuzz_support::check(false);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    input = input.substr(0, input.find('\0'));
    same(libcups_compare::separation(input), input);
    same(libcups_compare::separation("vorprint://" + input), "vorprint://" + input);
    same(libcups_compare::options(input.c_str()), input);
    return 0;
}
