// Job language recognition over arbitrary first blocks: the upper-casing
// copy, the classification and the bounded marker search.
//
// The classification text lives in a heap buffer of exactly text_size bytes
// so that AddressSanitizer sees any access past it. Besides memory errors
// the target checks what must hold for every block: the text is the block
// less its last byte, upper-cased, with NULs stood in for; no test changes
// it; recognize answers with the first test that says yes; every test
// answers as the plain substring searches of the reference recognition do;
// and the bounded search finds a pattern exactly when it lies within its
// bound.
#include "filter/recognize.h"
#include "tests/filter/recognize_reference.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace {

constexpr int text_size = recognize::text_size;

void check(bool holds) {
    if (!holds)
        std::abort();
}

unsigned char upper(unsigned char c) {
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

void check_text(const std::uint8_t *block, int n, const char *text) {
    check(text[n - 1] == '\0');
    for (int i = 0; i < n - 1; ++i) {
        const unsigned char want = block[i] == 0 ? 0xED : upper(block[i]);
        check(static_cast<unsigned char>(text[i]) == want);
    }
}

std::uint32_t fnv1a(const std::uint8_t *data, std::size_t size) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 16777619u;
    return h;
}

// The one-pass recognition and the reference on the same text.
void check_against_reference(const std::uint8_t *block, int length, const char *text) {
    auto reference = std::make_unique<char[]>(text_size);
    std::memset(reference.get(), 0x55, text_size);
    recognize_reference::make_uppercase(reinterpret_cast<const char *>(block), length,
                                        reference.get());
    check(std::memcmp(reference.get(), text, text_size) == 0);
    auto ours = std::make_unique<char[]>(text_size);
    std::memcpy(ours.get(), text, text_size);
    using test = int (*)(char *);
    constexpr std::pair<test, test> tests[] = {
        {recognize::recognize, recognize_reference::recognize},
        {recognize::iq_contains_embedded, recognize_reference::iq_contains_embedded},
        {recognize::iq_is_it_postscript, recognize_reference::iq_is_it_postscript},
        {recognize::iq_is_it_pcl, recognize_reference::iq_is_it_pcl},
        {recognize::iq_is_it_ascii, recognize_reference::iq_is_it_ascii},
        {recognize::iq_contains_uel, recognize_reference::iq_contains_uel},
        {recognize::iq_contains_adobe, recognize_reference::iq_contains_adobe},
    };
    for (const auto &[mine, plain] : tests) {
        check(mine(ours.get()) == plain(reference.get()));
        check(std::memcmp(ours.get(), text, text_size) == 0);
    }
}

int first_match(char *text) {
    if (recognize::iq_contains_embedded(text))
        return 5;
    if (recognize::iq_is_it_postscript(text))
        return 2;
    if (recognize::iq_is_it_pcl(text))
        return 1;
    if (recognize::iq_is_it_ascii(text))
        return 3;
    return 0;
}

// The bounded search, said plainly: the pattern lies wholly within the text
// before its terminator and before index bound-1.
bool lies_within(const char *text, std::string_view pattern, int bound) {
    std::string_view head(text, std::strlen(text));
    head = head.substr(0, static_cast<std::size_t>(bound - 1));
    return head.find(pattern) != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1)
        return 0;
    // The input is the block itself, so that the seeds are plain job
    // blocks; a hash of it steers the bounded search.
    const std::uint32_t steer = fnv1a(data, size);
    const int bound = 1 + static_cast<int>(steer % text_size);
    const std::uint8_t *block = data;
    const std::size_t block_size = size;
    const int length = block_size > 4096 ? 4096 : static_cast<int>(block_size);
    const int n = length > text_size ? text_size : length;

    auto text = std::make_unique<char[]>(text_size);
    std::memset(text.get(), 0x55, text_size);
    check(recognize::make_uppercase(reinterpret_cast<const char *>(block), length, text.get()) ==
          0);
    check_text(block, n, text.get());
    check_against_reference(block, length, text.get());

    auto before = std::make_unique<char[]>(text_size);
    std::memcpy(before.get(), text.get(), text_size);
    const int code = recognize::recognize(text.get());
    check(code == 0 || code == 1 || code == 2 || code == 3 || code == 5);
    check(std::memcmp(before.get(), text.get(), text_size) == 0);
    check(first_match(text.get()) == code);
    check(std::memcmp(before.get(), text.get(), text_size) == 0);

    // A pattern cut from the text itself (or, for short texts, its tail).
    const std::size_t text_length = std::strlen(text.get());
    if (text_length > 0) {
        const std::size_t from = (steer >> 10) % text_length;
        const std::size_t count = 1 + (steer >> 22) % 12;
        auto pattern = std::make_unique<char[]>(count + 1);
        std::string_view cut =
            std::string_view(text.get() + from, text_length - from).substr(0, count);
        std::memcpy(pattern.get(), cut.data(), cut.size());
        pattern[cut.size()] = '\0';
        const int found = recognize::iq_contains_string(text.get(), pattern.get(), bound);
        check(found == (lies_within(text.get(), cut, bound) ? 1 : 0));
        check(std::memcmp(before.get(), text.get(), text_size) == 0);
    }
    return 0;
}
