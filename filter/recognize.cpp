#include "recognize.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace recognize {

namespace {

constexpr unsigned char esc = 0x1b;
// Stands for a NUL of the job so that it does not end the text early.
constexpr unsigned char nul_stand_in = 0xed;

// Job language codes; 4 is not used.
constexpr int code_unrecognised = 0;
constexpr int code_pcl = 1;
constexpr int code_postscript = 2;
constexpr int code_ascii = 3;
constexpr int code_embedded = 5;

// Bounds of the marker searches: the marker must lie within bound-1 bytes.
constexpr int embedded_bound = 10;
constexpr int adobe_bound = 50;
constexpr int uel_bound = text_size;

constexpr const char *embedded_marker = "!R!SEM";
constexpr const char *adobe_marker = "%!PS-ADOBE";
constexpr std::string_view uel_marker = "\x1b%-12345X";

// The two bytes after ESC of each PCL keyword.
constexpr std::array<std::string_view, 10> pcl_keyword = {
    "&L", "*B", "*C", "*R", "&F", "&K", "(S", "&A", "*P", "*T",
};
constexpr std::size_t pcl_keyword_length = 3;

struct post_row {
    std::string_view keyword;
    std::uint8_t weight;
};

constexpr std::array<post_row, 31> post_keyword = {{
    {"%!PS-ADOBE", 10},     {"%%CREATOR", 10},     {"%%TITLE", 10},
    {"CURRENTFILE", 10},    {"DICT", 1},           {"DEF", 1},
    {"MOVETO", 1},          {"FINDFONT", 1},       {"SETFONT", 1},
    {"SHOWPAGE", 1},        {"PIXELSNAP", 10},     {"LINETO", 1},
    {"NEWPATH", 1},         {"SETGRAY", 1},        {"CLOSEPATH", 1},
    {"STRINGWIDTH", 1},     {"DSTACK", 1},         {"ESTACK", 1},
    {"OSTACK", 1},          {"DEFINEFONT", 10},    {"STATUSDICT", 10},
    {"STROKEPATH", 10},     {"FONTDIRECTORY", 10}, {"COURIER-BOLD", 1},
    {"COURIER-OBLIQUE", 1}, {"HELVETICA-BOLD", 1}, {"SETLINEWIDTH", 10},
    {"SERVERDICT", 10},     {"TIMES-ITALIC", 1},   {"TIMES-ROMAN", 1},
    {"USERDICT", 10},
}};
// The keywords found so far are kept as bits of one word.
static_assert(post_keyword.size() <= 32);

// Three different keywords of weight 1 are as good as one of weight 10.
constexpr int keyword_count_needed = 3;

constexpr std::size_t shortest_keyword() {
    std::size_t shortest = post_keyword[0].keyword.size();
    for (const post_row &row : post_keyword) {
        shortest = row.keyword.size() < shortest ? row.keyword.size() : shortest;
    }
    return shortest;
}
static_assert(shortest_keyword() >= 2, "the scan looks at two bytes at every place");

constexpr unsigned char byte_of(const post_row &row, std::size_t i) {
    return static_cast<unsigned char>(row.keyword[i]);
}

// The first two bytes of a place in the text, or of a keyword.
constexpr std::uint32_t pair_of(unsigned char first, unsigned char second) {
    return std::uint32_t{first} << 8 | second;
}

constexpr std::uint32_t pair_of(const post_row &row) {
    return pair_of(byte_of(row, 0), byte_of(row, 1));
}

// The keywords by their first two bytes, in a table of 64 slots hashed by
// multiplying: the multiplier is one that gives every pair of the keyword
// table a slot of its own. Slot s stands for the pair pair[s] (0, which no
// keyword begins with, for none) and its rows are rows[begin[s]] up to
// rows[begin[s + 1]].
constexpr int slot_bits = 6;
constexpr std::size_t slot_count = std::size_t{1} << slot_bits;

constexpr std::size_t slot_of(std::uint32_t pair, std::uint32_t multiplier) {
    return static_cast<std::uint32_t>(pair * multiplier) >> (32 - slot_bits);
}

struct pair_table {
    std::uint32_t multiplier;
    std::array<std::uint32_t, slot_count> pair;
    std::array<std::uint8_t, slot_count + 1> begin;
    std::array<std::uint8_t, post_keyword.size()> rows;
};

constexpr bool slots_apart(std::uint32_t multiplier) {
    std::array<std::uint32_t, slot_count> taken{};
    for (const post_row &row : post_keyword) {
        std::uint32_t &pair = taken[slot_of(pair_of(row), multiplier)];
        if (pair != 0 && pair != pair_of(row)) {
            return false;
        }
        pair = pair_of(row);
    }
    return true;
}

// Tries multipliers in a pseudo-random order until one fits.
constexpr std::uint32_t find_multiplier() {
    constexpr int tries = 1000;
    std::uint32_t multiplier = 0x9e3779b1;
    for (int i = 0; i < tries && !slots_apart(multiplier); ++i) {
        multiplier = (multiplier * 1664525u + 1013904223u) | 1u;
    }
    return multiplier;
}

constexpr pair_table make_pair_table() {
    pair_table table{};
    table.multiplier = find_multiplier();
    for (const post_row &row : post_keyword) {
        const std::size_t slot = slot_of(pair_of(row), table.multiplier);
        table.pair[slot] = pair_of(row);
        ++table.begin[slot + 1];
    }
    for (std::size_t s = 1; s < table.begin.size(); ++s) {
        table.begin[s] = static_cast<std::uint8_t>(table.begin[s] + table.begin[s - 1]);
    }
    std::array<std::uint8_t, slot_count> used{};
    for (std::size_t r = 0; r < post_keyword.size(); ++r) {
        const std::size_t slot = slot_of(pair_of(post_keyword[r]), table.multiplier);
        table.rows[table.begin[slot] + used[slot]++] = static_cast<std::uint8_t>(r);
    }
    return table;
}

constexpr pair_table keyword_pairs = make_pair_table();
static_assert(slots_apart(keyword_pairs.multiplier),
              "no multiplier found that keeps the keyword pairs apart");

std::size_t slot_at(const unsigned char *at) {
    return slot_of(pair_of(at[0], at[1]), keyword_pairs.multiplier);
}

bool may_start_keyword(const unsigned char *at) {
    return keyword_pairs.pair[slot_at(at)] == pair_of(at[0], at[1]);
}

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

const unsigned char *bytes(const char *text) {
    return reinterpret_cast<const unsigned char *>(text);
}

// A byte of the block as the text holds it.
unsigned char text_byte(unsigned char c) {
    if (c == 0) {
        return nul_stand_in;
    }
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

// Whether text (of length bytes) holds pattern at offset at.
bool holds_at(const unsigned char *text, std::size_t length, std::size_t at,
              std::string_view pattern) {
    return pattern.size() <= length - at &&
           std::memcmp(text + at, pattern.data(), pattern.size()) == 0;
}

// The first eight bytes of each keyword (fewer for a shorter one) as a word
// in the machine's own byte order, and the bits of it that count: most
// places where a keyword's first two bytes lie are told apart by one
// comparison of words.
constexpr std::size_t head_size = sizeof(std::uint64_t);

struct keyword_head {
    std::uint64_t bytes;
    std::uint64_t mask;
};

constexpr std::array<keyword_head, post_keyword.size()> make_keyword_heads() {
    std::array<keyword_head, post_keyword.size()> heads{};
    for (std::size_t r = 0; r < post_keyword.size(); ++r) {
        for (std::size_t i = 0; i < head_size && i < post_keyword[r].keyword.size(); ++i) {
            const std::size_t shift =
                std::endian::native == std::endian::little ? 8 * i : 8 * (head_size - 1 - i);
            heads[r].bytes |= std::uint64_t{byte_of(post_keyword[r], i)} << shift;
            heads[r].mask |= std::uint64_t{0xff} << shift;
        }
    }
    return heads;
}

constexpr auto keyword_heads = make_keyword_heads();

// Whether the PostScript keywords found at this place, where the first two
// bytes of a keyword lie, make the text PostScript; found collects the
// weight-1 keywords seen so far.
bool keywords_decide(const unsigned char *text, std::size_t length, std::size_t at,
                     std::uint32_t &found) {
    const std::size_t slot = slot_at(text + at);
    // Eight bytes are read only where the text has them.
    const bool whole_head = length - at >= head_size;
    std::uint64_t here = 0;
    if (whole_head) {
        std::memcpy(&here, text + at, head_size);
    }
    for (int i = keyword_pairs.begin[slot]; i < keyword_pairs.begin[slot + 1]; ++i) {
        const int r = keyword_pairs.rows[i];
        const keyword_head &head = keyword_heads[r];
        if (whole_head && ((here ^ head.bytes) & head.mask) != 0) {
            continue;
        }
        if (!holds_at(text, length, at, post_keyword[r].keyword)) {
            continue;
        }
        if (post_keyword[r].weight > 1) {
            return true;
        }
        found |= std::uint32_t{1} << r;
        if (std::popcount(found) >= keyword_count_needed) {
            return true;
        }
    }
    return false;
}

// The places from up to to (at most the length) of the text, one at a time.
bool keywords_decide_between(const unsigned char *text, std::size_t length, std::size_t from,
                             std::size_t to, std::uint32_t &found) {
    for (std::size_t at = from; at < to; ++at) {
        if (may_start_keyword(text + at) && keywords_decide(text, length, at, found)) {
            return true;
        }
    }
    return false;
}

#if defined(__SSE2__)

// The scan compares 16 places at a time with the bytes that begin a keyword:
// each byte that may come second, and the first bytes that may go before it.
constexpr std::size_t lanes = 16;

struct letter_set {
    std::array<unsigned char, post_keyword.size()> letter;
    std::size_t count;
};

constexpr std::size_t index_in(const letter_set &set, unsigned char c) {
    for (std::size_t i = 0; i < set.count; ++i) {
        if (set.letter[i] == c) {
            return i;
        }
    }
    return set.count;
}

constexpr letter_set make_letters(std::size_t position) {
    letter_set set{};
    for (const post_row &row : post_keyword) {
        const unsigned char c = byte_of(row, position);
        if (index_in(set, c) == set.count) {
            set.letter[set.count++] = c;
        }
    }
    return set;
}

constexpr letter_set first_letters = make_letters(0);
constexpr letter_set second_letters = make_letters(1);
static_assert(first_letters.count <= 64);

// For each second byte, the first bytes that go before it: bit i stands for
// first_letters.letter[i].
constexpr std::array<std::uint64_t, second_letters.count> make_firsts_of_second() {
    std::array<std::uint64_t, second_letters.count> firsts{};
    for (const post_row &row : post_keyword) {
        firsts[index_in(second_letters, byte_of(row, 1))] |=
            std::uint64_t{1} << index_in(first_letters, byte_of(row, 0));
    }
    return firsts;
}

constexpr auto firsts_of_second = make_firsts_of_second();

__m128i repeated(unsigned char c) {
    return _mm_set1_epi8(static_cast<char>(c));
}

// text_byte for 16 bytes at a time.
void uppercase_16(const unsigned char *from, unsigned char *to) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
    const __m128i above_a = _mm_sub_epi8(c, repeated('a'));
    const __m128i lower = _mm_cmpeq_epi8(_mm_min_epu8(above_a, repeated('z' - 'a')), above_a);
    const __m128i upper = _mm_sub_epi8(c, _mm_and_si128(lower, repeated('a' - 'A')));
    // A NUL is no letter, so its place in upper is 0.
    const __m128i nul = _mm_cmpeq_epi8(c, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i *>(to),
                     _mm_or_si128(upper, _mm_and_si128(nul, repeated(nul_stand_in))));
}

using first_hits = __m128i[first_letters.count];

// Bit i set: place i holds one of the first bytes that may go before
// second byte number s.
template <std::size_t s, std::size_t... f>
__m128i firsts_before(const first_hits &is_first, std::index_sequence<f...>) {
    __m128i any = _mm_setzero_si128();
    ((any = (firsts_of_second[s] >> f & 1) != 0 ? _mm_or_si128(any, is_first[f]) : any), ...);
    return any;
}

// Bit i set: a keyword may begin at place i of the 16 at the text.
template <std::size_t... f, std::size_t... s>
unsigned keyword_starts_among_16(const unsigned char *at, std::index_sequence<f...> firsts,
                                 std::index_sequence<s...>) {
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at + 1));
    const first_hits is_first = {_mm_cmpeq_epi8(first, repeated(first_letters.letter[f]))...};
    __m128i hit = _mm_setzero_si128();
    ((hit = _mm_or_si128(
          hit, _mm_and_si128(firsts_before<s>(is_first, firsts),
                             _mm_cmpeq_epi8(second, repeated(second_letters.letter[s]))))),
     ...);
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

unsigned keyword_starts_among_16(const unsigned char *at) {
    return keyword_starts_among_16(at, std::make_index_sequence<first_letters.count>{},
                                   std::make_index_sequence<second_letters.count>{});
}

// The answer of the PostScript keyword table, taken in one pass: a keyword
// of weight 10 anywhere, or three different keywords, make PostScript.
bool postscript_keywords(const char *text) {
    const unsigned char *t = bytes(text);
    const std::size_t length = std::strlen(text);
    std::uint32_t found = 0;
    std::size_t at = 0;
    // Sixteen places need 17 bytes, all of them within the text and its
    // terminator.
    for (; at + lanes <= length; at += lanes) {
        for (unsigned starts = keyword_starts_among_16(t + at); starts != 0; starts &= starts - 1) {
            if (keywords_decide(t, length, at + static_cast<std::size_t>(std::countr_zero(starts)),
                                found)) {
                return true;
            }
        }
    }
    return keywords_decide_between(t, length, at, length, found);
}

#else

bool postscript_keywords(const char *text) {
    const std::size_t length = std::strlen(text);
    std::uint32_t found = 0;
    return keywords_decide_between(bytes(text), length, 0, length, found);
}

#endif

// Whether the ESC at offset at begins a PCL keyword followed by a digit, or
// by a sign and then a digit.
bool pcl_keyword_with_digit(const unsigned char *text, std::size_t length, std::size_t at) {
    if (length - at < pcl_keyword_length) {
        return false;
    }
    const std::string_view next(reinterpret_cast<const char *>(text + at + 1), 2);
    bool keyword = false;
    for (std::string_view k : pcl_keyword) {
        keyword = keyword || next == k;
    }
    if (!keyword) {
        return false;
    }
    // The byte after the keyword may be the terminator, which is no digit.
    std::size_t digit = at + pcl_keyword_length;
    if (text[digit] == '+' || text[digit] == '-') {
        ++digit;
    }
    return is_digit(text[digit]);
}

// The PCL test in one walk over the ESC bytes of the text: the UEL marker
// within the bound, or a keyword with its digit anywhere.
bool pcl_escapes(const char *text) {
    const unsigned char *t = bytes(text);
    const std::size_t length = std::strlen(text);
    constexpr std::size_t uel_room = uel_bound - 1;
    for (const void *hit = std::memchr(t, esc, length); hit != nullptr;) {
        const auto at = static_cast<std::size_t>(static_cast<const unsigned char *>(hit) - t);
        if (pcl_keyword_with_digit(t, length, at)) {
            return true;
        }
        if (at + uel_marker.size() <= uel_room && holds_at(t, length, at, uel_marker)) {
            return true;
        }
        hit = std::memchr(t + at + 1, esc, length - at - 1);
    }
    return false;
}

} // namespace

int make_uppercase(const char *source, int length, char *destination) {
    const int n = length > text_size ? text_size : length;
    if (n <= 0) {
        destination[0] = '\0';
        return 0;
    }
    const unsigned char *from = bytes(source);
    auto *to = reinterpret_cast<unsigned char *>(destination);
    const auto text_length = static_cast<std::size_t>(n - 1);
    std::size_t i = 0;
#if defined(__SSE2__)
    if (text_length >= lanes) {
        for (; i + lanes <= text_length; i += lanes) {
            uppercase_16(from + i, to + i);
        }
        // The last 16 bytes again, to finish without a byte loop.
        uppercase_16(from + text_length - lanes, to + text_length - lanes);
        i = text_length;
    }
#endif
    for (; i < text_length; ++i) {
        to[i] = text_byte(from[i]);
    }
    to[text_length] = '\0';
    return 0;
}

int recognize(char *text) {
    if (iq_contains_embedded(text) == 1) {
        return code_embedded;
    }
    if (iq_is_it_postscript(text) == 1) {
        return code_postscript;
    }
    if (iq_is_it_pcl(text) == 1) {
        return code_pcl;
    }
    if (iq_is_it_ascii(text) == 1) {
        return code_ascii;
    }
    return code_unrecognised;
}

int iq_contains_embedded(char *text) {
    return iq_contains_string(text, embedded_marker, embedded_bound);
}

int iq_is_it_postscript(char *text) {
    if (iq_contains_adobe(text) == 1) {
        return 1;
    }
    return postscript_keywords(text) ? 1 : 0;
}

int iq_is_it_pcl(char *text) {
    return pcl_escapes(text) ? 1 : 0;
}

int iq_is_it_ascii(char *text) {
    return std::strchr(text, esc) == nullptr ? 1 : 0;
}

int iq_contains_uel(char *text) {
    return iq_contains_string(text, uel_marker.data(), uel_bound);
}

int iq_contains_adobe(char *text) {
    return iq_contains_string(text, adobe_marker, adobe_bound);
}

int iq_contains_string(char *text, const char *pattern, int bound) {
    const int end = bound - 1;
    const char saved = text[end];
    text[end] = '\0';
    const bool found = std::strstr(text, pattern) != nullptr;
    text[end] = saved;
    return found ? 1 : 0;
}

} // namespace recognize
