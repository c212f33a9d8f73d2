// Job language recognition: one row per rule of the classification, each a
// first block as the filter reads it.
#include "recognize.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::string_literals;

constexpr int unrecognised = 0;
constexpr int pcl = 1;
constexpr int postscript = 2;
constexpr int ascii = 3;
constexpr int embedded = 5;

const std::string esc = "\x1b";

std::string filler(std::size_t n) {
    return std::string(n, '.');
}

struct block_row {
    std::string name;
    std::string block;
    int code;
};

void PrintTo(const block_row &row, std::ostream *os) {
    *os << row.name;
}

int classify(const std::string &block) {
    std::array<char, recognize::text_size> text{};
    recognize::make_uppercase(block.data(), static_cast<int>(block.size()), text.data());
    return recognize::recognize(text.data());
}

class recognition : public ::testing::TestWithParam<block_row> {};

TEST_P(recognition, gives_the_job_language) {
    EXPECT_EQ(classify(GetParam().block), GetParam().code);
}

// Each block ends in a byte that recognition never sees (the last byte of
// a block is dropped), here a newline unless the row is about that byte.
const block_row block_rows[] = {
    // The order of the tests: embedded first, then PostScript, PCL, ASCII.
    {"embedded_at_byte_0", "!R!SEM; PAGE;\n", embedded},
    {"embedded_at_byte_1", " !r!sem;\n", embedded},
    {"embedded_at_byte_2", "  !R!SEM;\n", embedded},
    {"embedded_at_byte_3", "   !R!SEM;\n", embedded},
    {"embedded_at_byte_4_is_not_seen", "    !R!SEM;\n", ascii},
    {"embedded_wins_over_postscript", "!R!SEM %!PS-Adobe-3.0\n", embedded},
    {"embedded_wins_over_pcl", "!R!SEM"s + esc + "%-12345X\n", embedded},
    // PostScript.
    {"header_at_start", "%!PS-Adobe-3.0\n", postscript},
    {"header_in_lower_case", "%!ps-adobe-2.0\n", postscript},
    {"header_far_into_the_block_found_by_the_table", filler(600) + "%!PS-ADOBE\n", postscript},
    {"header_and_uel_is_postscript", esc + "%-12345X@PJL ENTER LANGUAGE=POSTSCRIPT\n%!PS-Adobe\n",
     postscript},
    {"weight_10_keyword_alone", "userdict begin\n", postscript},
    {"weight_10_keyword_with_escape", esc + "E%%Title: report\n", postscript},
    {"three_weight_1_keywords_inside_words", "default dictionary movetown\n", postscript},
    {"two_weight_1_keywords_are_text", "default dictionary\n", ascii},
    {"repeated_keyword_counts_once", "def def def def\n", ascii},
    {"def_found_inside_undefined", "undefined lineto newpath\n", postscript},
    {"keyword_behind_a_nul", "abc\0\0userdict\n"s, postscript},
    {"keyword_in_the_dropped_last_byte_is_not_seen", filler(1016) + "userdict", ascii},
    {"keyword_after_the_first_1023_bytes_is_not_seen", filler(1020) + "userdict\n", ascii},
    // PCL.
    {"uel_anywhere", filler(900) + esc + "%-12345X@PJL\n", pcl},
    {"uel_at_the_end_of_the_text", filler(1014) + esc + "%-12345X\n", pcl},
    {"keyword_then_digit", "text " + esc + "&l1O more\n", pcl},
    {"keyword_then_minus_digit", esc + "&f-1Y\n", pcl},
    {"keyword_then_plus_digit", esc + "&a+5C\n", pcl},
    {"keyword_at_byte_0", esc + "&l0O\n", pcl},
    {"keyword_in_lower_case", esc + "*r1A\n", pcl},
    {"keyword_then_letter", esc + "&lX\n", unrecognised},
    {"keyword_then_sign_then_letter", esc + "&l-X\n", unrecognised},
    {"keyword_then_two_signs", esc + "&l+-1X\n", unrecognised},
    {"keyword_at_the_end_of_the_text", "abc" + esc + "&l\n", unrecognised},
    {"keyword_sign_at_the_end_of_the_text", "abc" + esc + "&l-\n", unrecognised},
    {"later_occurrence_qualifies", esc + "&lX " + esc + "&l2A\n", pcl},
    {"last_keyword_row", esc + "*t300R\n", pcl},
    {"round_bracket_keyword", esc + "(s3B\n", pcl},
    // ASCII text and what is left.
    {"plain_text", "Dear sir,\nthe invoice follows.\n", ascii},
    {"single_byte_gives_empty_text", "\x1b", ascii},
    {"escape_as_the_dropped_last_byte", "hello\x1b", ascii},
    {"nul_is_no_escape", "a\0b\0c\n"s, ascii},
    {"high_bytes_and_controls", "\x01\x7f\xff\xed\x0c\n", ascii},
    {"unknown_escapes", esc + "E" + esc + "9text\n", unrecognised},
};

INSTANTIATE_TEST_SUITE_P(rules, recognition, ::testing::ValuesIn(block_rows),
                         [](const auto &row_info) { return row_info.param.name; });

// Every row of the two keyword tables, shown to count on its own.
TEST(recognition_tables, every_pcl_keyword_with_a_digit_is_pcl) {
    for (const char *keyword : {"&l", "*b", "*c", "*r", "&f", "&k", "(s", "&a", "*p", "*t"}) {
        SCOPED_TRACE(keyword);
        EXPECT_EQ(classify(esc + keyword + "7X\n"), pcl);
        EXPECT_EQ(classify(esc + keyword + "X\n"), unrecognised);
    }
}

TEST(recognition_tables, every_weight_10_keyword_alone_is_postscript) {
    for (const char *keyword :
         {"%!PS-ADOBE", "%%CREATOR", "%%TITLE", "CURRENTFILE", "PIXELSNAP", "DEFINEFONT",
          "STATUSDICT", "STROKEPATH", "FONTDIRECTORY", "SETLINEWIDTH", "SERVERDICT", "USERDICT"}) {
        SCOPED_TRACE(keyword);
        EXPECT_EQ(classify(" "s + keyword + "\n"), postscript);
    }
}

TEST(recognition_tables, weight_1_keywords_count_to_three) {
    const char *const keywords[] = {
        "DICT",           "DEF",          "MOVETO",       "FINDFONT",
        "SETFONT",        "SHOWPAGE",     "LINETO",       "NEWPATH",
        "SETGRAY",        "CLOSEPATH",    "STRINGWIDTH",  "DSTACK",
        "ESTACK",         "OSTACK",       "COURIER-BOLD", "COURIER-OBLIQUE",
        "HELVETICA-BOLD", "TIMES-ITALIC", "TIMES-ROMAN"};
    // Alone each is text; with two others it makes three.
    for (const char *keyword : keywords) {
        SCOPED_TRACE(keyword);
        EXPECT_EQ(classify(" "s + keyword + "\n"), ascii);
        EXPECT_EQ(classify(" "s + keyword + " LINETO NEWPATH\n"),
                  std::strcmp(keyword, "LINETO") == 0 || std::strcmp(keyword, "NEWPATH") == 0
                      ? ascii
                      : postscript);
    }
}

// The building of the classification text.
struct text_row {
    std::string name;
    std::string block;
    std::string text;
};

void PrintTo(const text_row &row, std::ostream *os) {
    *os << row.name;
}

class classification_text : public ::testing::TestWithParam<text_row> {};

TEST_P(classification_text, is_built_from_the_block) {
    const std::string &block = GetParam().block;
    std::array<char, recognize::text_size> text;
    text.fill('#');
    const std::string before = block;
    EXPECT_EQ(recognize::make_uppercase(block.data(), static_cast<int>(block.size()), text.data()),
              0);
    EXPECT_EQ(std::string(text.data()), GetParam().text);
    EXPECT_EQ(block, before);
}

const text_row text_rows[] = {
    {"last_byte_dropped", "abc\n", "ABC"},
    {"single_byte_empty", "x", ""},
    {"c_locale_upper_case_only", "az AZ 09 \xe4\xfc{}`@[\n", "AZ AZ 09 \xe4\xfc{}`@["},
    {"nul_becomes_ed", "a\0b\0\n"s,
     "A\xed"
     "B\xed"},
    {"ed_stays",
     "\xed"
     "e\n",
     "\xed"
     "E"},
    {"nul_as_last_byte_is_dropped", "ab\0"s, "AB"},
    {"full_block_gives_1023_bytes", std::string(1024, 'q'), std::string(1023, 'Q')},
    {"longer_length_cut_to_1024", std::string(2000, 'q'), std::string(1023, 'Q')},
};

INSTANTIATE_TEST_SUITE_P(rules, classification_text, ::testing::ValuesIn(text_rows),
                         [](const auto &row_info) { return row_info.param.name; });

// The bounded search and the marker tests built on it.
struct search_row {
    std::string name;
    std::string text;
    std::string pattern;
    int bound;
    int found;
};

void PrintTo(const search_row &row, std::ostream *os) {
    *os << row.name;
}

class bounded_search : public ::testing::TestWithParam<search_row> {};

TEST_P(bounded_search, looks_only_below_the_bound_and_restores_the_text) {
    const search_row &row = GetParam();
    std::array<char, recognize::text_size> text{};
    std::memcpy(text.data(), row.text.data(), row.text.size());
    const auto before = text;
    EXPECT_EQ(recognize::iq_contains_string(text.data(), row.pattern.c_str(), row.bound),
              row.found);
    EXPECT_EQ(text, before);
}

const search_row search_rows[] = {
    {"wholly_below_the_bound", "abcdef", "def", 7, 1},
    {"last_byte_at_the_bound_is_not_seen", "abcdef", "def", 6, 0},
    {"stops_at_the_terminator", "abc\0def"s, "def", 100, 0},
    {"bound_of_one_sees_nothing", "abc", "a", 1, 0},
    {"whole_buffer", std::string(1020, '.') + "xyz", "xyz", 1024, 1},
};

INSTANTIATE_TEST_SUITE_P(rules, bounded_search, ::testing::ValuesIn(search_rows),
                         [](const auto &row_info) { return row_info.param.name; });

// The marker tests, each at the edge of its bound.
TEST(marker_tests, lie_within_their_bounds) {
    struct row {
        const char *name;
        int (*test)(char *);
        std::string text;
        int found;
    };
    const row rows[] = {
        {"embedded_ends_at_byte_8", recognize::iq_contains_embedded, "...!R!SEM", 1},
        {"embedded_ends_at_byte_9", recognize::iq_contains_embedded, "....!R!SEM", 0},
        {"adobe_ends_at_byte_48", recognize::iq_contains_adobe, filler(39) + "%!PS-ADOBE", 1},
        {"adobe_ends_at_byte_49", recognize::iq_contains_adobe, filler(40) + "%!PS-ADOBE", 0},
        {"uel_ends_at_byte_1022", recognize::iq_contains_uel, filler(1014) + esc + "%-12345X", 1},
        {"uel_lower_case_is_not_the_marker", recognize::iq_contains_uel, esc + "%-12345x", 0},
        {"ascii_without_escape", recognize::iq_is_it_ascii, "\x01\x02\xed", 1},
        {"ascii_with_escape", recognize::iq_is_it_ascii, "abc\x1b", 0},
        {"pcl_by_uel_alone", recognize::iq_is_it_pcl, esc + "%-12345X", 1},
        {"postscript_by_adobe", recognize::iq_is_it_postscript, "%!PS-ADOBE", 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::array<char, recognize::text_size> text{};
        std::memcpy(text.data(), r.text.data(), r.text.size());
        EXPECT_EQ(r.test(text.data()), r.found);
    }
}

} // namespace
