// Job language recognition over arbitrary first blocks: the upper-casing
// copy, the classification and the bounded marker search.
//
// The classification text lives in a heap buffer of exactly text_size bytes
// so that AddressSanitizer sees any access past it. Besides memory errors
// the target checks what must hold for every block: the text is the block
// less its last byte, upper-cased, with NULs stood in for; no test changes
// it; every test and recognize answer as the rules, said again below with
// string_view searches, do; and the bounded search finds a pattern exactly
// when it lies within its bound. At the end of a seed run (-runs=0, as
// ctest runs it) every language must have been recognised in some seed, so
// that a language added to recognition cannot go without its seed and its
// rule said again here.
#include "check.h"
#include "filter/recognize.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

using namespace std::string_view_literals;

constexpr int text_size = recognize::text_size;

using fuzz_support::check;

// Which languages some input was recognised as, by their place in
// recognize::languages.
std::array<bool, recognize::languages.size()> seen{};

// Ends a seed run that left a language without a seed with status 1.
void check_every_language_seen() {
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i]) {
            std::fprintf(stderr, "recognize_fuzz: no seed is recognised as language %d\n",
                         static_cast<int>(recognize::languages[i]));
            std::_Exit(1);
        }
    }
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

// The rules of recognition, said again.
constexpr std::string_view pcl_keywords[] = {"\x1b&L", "\x1b*B", "\x1b*C", "\x1b*R", "\x1b&F",
                                             "\x1b&K", "\x1b(S", "\x1b&A", "\x1b*P", "\x1b*T"};
constexpr std::string_view heavy_keywords[] = {
    "%!PS-ADOBE", "%%CREATOR",  "%%TITLE",       "CURRENTFILE",  "PIXELSNAP",  "DEFINEFONT",
    "STATUSDICT", "STROKEPATH", "FONTDIRECTORY", "SETLINEWIDTH", "SERVERDICT", "USERDICT"};
constexpr std::string_view light_keywords[] = {
    "DICT",       "DEF",     "MOVETO",       "FINDFONT",        "SETFONT",        "SHOWPAGE",
    "LINETO",     "NEWPATH", "SETGRAY",      "CLOSEPATH",       "STRINGWIDTH",    "DSTACK",
    "ESTACK",     "OSTACK",  "COURIER-BOLD", "COURIER-OBLIQUE", "HELVETICA-BOLD", "TIMES-ITALIC",
    "TIMES-ROMAN"};

bool holds(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// The first bound-1 bytes of the text.
std::string_view head(std::string_view text, std::size_t bound) {
    return text.substr(0, bound - 1);
}

bool rule_embedded(std::string_view text) {
    return holds(head(text, 10), "!R!SEM");
}

bool rule_adobe(std::string_view text) {
    return holds(head(text, 50), "%!PS-ADOBE");
}

bool rule_uel(std::string_view text) {
    return holds(head(text, 1024), "\x1b%-12345X");
}

// The text past a leading end-of-job byte, a byte-order mark (in that order)
// and blank lines: spaces and TABs up to a CR or LF.
std::string_view past_blank_lines(std::string_view text) {
    if (text.starts_with('\x04'))
        text.remove_prefix(1);
    if (text.starts_with("\xef\xbb\xbf"))
        text.remove_prefix(3);
    for (;;) {
        const std::size_t end = text.find_first_not_of(" \t");
        if (end == std::string_view::npos || (text[end] != '\r' && text[end] != '\n'))
            return text;
        text.remove_prefix(end + 1);
    }
}

bool rule_pdf(std::string_view text) {
    return past_blank_lines(text).starts_with("%PDF-");
}

bool rule_postscript(std::string_view text) {
    if (rule_adobe(text) || past_blank_lines(text).starts_with("%!"))
        return true;
    for (std::string_view keyword : heavy_keywords)
        if (holds(text, keyword))
            return true;
    int light = 0;
    for (std::string_view keyword : light_keywords)
        light += holds(text, keyword) ? 1 : 0;
    return light >= 3;
}

bool rule_pcl(std::string_view text) {
    if (rule_uel(text))
        return true;
    for (std::string_view keyword : pcl_keywords) {
        for (std::size_t at = text.find(keyword); at != std::string_view::npos;
             at = text.find(keyword, at + 1)) {
            std::size_t next = at + keyword.size();
            if (next < text.size() && (text[next] == '+' || text[next] == '-'))
                ++next;
            if (next < text.size() && text[next] >= '0' && text[next] <= '9')
                return true;
        }
    }
    return false;
}

bool rule_ascii(std::string_view text) {
    return !holds(text, "\x1b"sv);
}

recognize::language rule_language(std::string_view text) {
    if (rule_embedded(text))
        return recognize::language::embedded;
    if (rule_pdf(text))
        return recognize::language::pdf;
    if (rule_postscript(text))
        return recognize::language::postscript;
    if (rule_pcl(text))
        return recognize::language::pcl;
    if (rule_ascii(text))
        return recognize::language::text;
    return recognize::language::unrecognised;
}

// Every test on the text against the rules, the text unchanged after each.
void check_against_rules(char *text) {
    auto before = std::make_unique<char[]>(text_size);
    std::memcpy(before.get(), text, text_size);
    const std::string_view said(before.get(), std::strlen(before.get()));
    const auto unchanged = [&] { check(std::memcmp(before.get(), text, text_size) == 0); };
    check(recognize::recognize(text) == rule_language(said));
    unchanged();
    check(recognize::iq_contains_embedded(text) == (rule_embedded(said) ? 1 : 0));
    unchanged();
    check(recognize::iq_is_it_pdf(text) == (rule_pdf(said) ? 1 : 0));
    unchanged();
    check(recognize::iq_is_it_postscript(text) == (rule_postscript(said) ? 1 : 0));
    unchanged();
    check(recognize::iq_is_it_pcl(text) == (rule_pcl(said) ? 1 : 0));
    unchanged();
    check(recognize::iq_is_it_ascii(text) == (rule_ascii(said) ? 1 : 0));
    unchanged();
    check(recognize::iq_contains_uel(text) == (rule_uel(said) ? 1 : 0));
    unchanged();
    check(recognize::iq_contains_adobe(text) == (rule_adobe(said) ? 1 : 0));
    unchanged();
}

// The bounded search, said plainly: the pattern lies wholly within the text
// before its terminator and before index bound-1.
bool lies_within(const char *text, std::string_view pattern, int bound) {
    std::string_view head(text, std::strlen(text));
    head = head.substr(0, static_cast<std::size_t>(bound - 1));
    return head.find(pattern) != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    for (int i = 1; i < *argc; ++i)
        if (std::string_view((*argv)[i]) == "-runs=0")
            std::atexit(check_every_language_seen);
    return 0;
}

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
    check_against_rules(text.get());
    seen[recognize::language_index(recognize::recognize(text.get()))] = true;

    auto before = std::make_unique<char[]>(text_size);
    std::memcpy(before.get(), text.get(), text_size);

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
