// Job language recognition: one row per rule of the classification, each a
// first block as the filter reads it, and every keyword and marker of the
// tables at the edges of the text and of each bounded search.
#include "recognize.h"

#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace recognize {

void PrintTo(language code, std::ostream *os) {
    *os << "language " << static_cast<int>(code);
}

} // namespace recognize

namespace {

using namespace std::string_literals;

constexpr auto unrecognised = recognize::language::unrecognised;
constexpr auto pcl = recognize::language::pcl;
constexpr auto postscript = recognize::language::postscript;
constexpr auto ascii = recognize::language::text;
constexpr auto embedded = recognize::language::embedded;
constexpr auto pdf = recognize::language::pdf;

const std::string esc = "\x1b";

std::string filler(std::size_t n) {
    return std::string(n, '.');
}

struct block_row {
    std::string name;
    std::string block;
    recognize::language code;
};

void PrintTo(const block_row &row, std::ostream *os) {
    *os << row.name;
}

recognize::language classify(const std::string &block) {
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
    // The order of the tests: embedded first, then PDF, PostScript, PCL, ASCII.
    {"embedded_at_byte_0", "!R!SEM; PAGE;\n", embedded},
    {"embedded_at_byte_1", " !r!sem;\n", embedded},
    {"embedded_at_byte_2", "  !R!SEM;\n", embedded},
    {"embedded_at_byte_3", "   !R!SEM;\n", embedded},
    {"embedded_at_byte_4_is_not_seen", "    !R!SEM;\n", ascii},
    {"embedded_wins_over_postscript", "!R!SEM %!PS-Adobe-3.0\n", embedded},
    {"embedded_wins_over_pcl", "!R!SEM"s + esc + "%-12345X\n", embedded},
    // PDF: "%PDF-" first, past the leading bytes that PostScript's "%!" may
    // have before it; it wins over every later test.
    {"pdf_at_start", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", pdf},
    {"pdf_in_lower_case", "%pdf-1.4\n", pdf},
    {"pdf_after_end_of_job_byte_mark_and_blank_lines", "\x04\xef\xbb\xbf\r\n \t\n%PDF-1.4\n", pdf},
    {"pdf_with_postscript_keywords_stays_pdf",
     "%PDF-1.4\n1 0 obj << /BaseFont /Times-Roman /Creator (userdict) >>\n%!PS-Adobe\n", pdf},
    {"pdf_with_pcl_escapes_stays_pdf", "%PDF-1.4\n" + esc + "%-12345X" + esc + "&l1O\n", pdf},
    {"pdf_just_within_the_text", std::string(1018, '\n') + "%PDF-\n", pdf},
    {"pdf_cut_by_the_end_of_the_text", std::string(1019, '\n') + "%PDF-", ascii},
    {"pdf_without_its_dash_is_text", "%PDF 1.4\n", ascii},
    {"pdf_after_a_blank_is_text", " %PDF-1.4\n", ascii},
    {"pdf_after_a_line_of_text_is_text", "see\n%PDF-1.4\n", ascii},
    {"pdf_after_two_end_of_job_bytes_is_text", "\x04\x04%PDF-1.4\n", ascii},
    {"pdf_inside_pjl_stays_pcl", esc + "%-12345X@PJL ENTER LANGUAGE=PDF\r\n%PDF-1.4\n", pcl},
    {"pdf_after_a_postscript_start_stays_postscript", "%!PS\n%PDF-1.4\n", postscript},
    // PostScript.
    {"header_at_start", "%!PS-Adobe-3.0\n", postscript},
    {"header_in_lower_case", "%!ps-adobe-2.0\n", postscript},
    {"header_far_into_the_block_found_by_the_table", filler(600) + "%!PS-ADOBE\n", postscript},
    {"header_and_uel_is_postscript", esc + "%-12345X@PJL ENTER LANGUAGE=POSTSCRIPT\n%!PS-Adobe\n",
     postscript},
    {"percent_bang_at_start_with_a_long_comment",
     "%!\n% " + std::string(900, 'c') + "\n% the program follows\n", postscript},
    {"percent_bang_at_start_then_escape", "%!" + esc + "&l1O\n", postscript},
    {"percent_bang_r_sem_stays_embedded", "%!R!SEM\n", embedded},
    {"percent_bang_in_the_dropped_last_byte_is_not_seen", "%!", ascii},
    {"percent_bang_after_a_blank_is_text", " %!\n", ascii},
    // A leading end-of-job byte, a UTF-8 byte-order mark and blank lines
    // before it, as drivers and editors write them, and few keywords after.
    {"percent_bang_after_end_of_job_byte", "\x04%!\n/a 1 def\n", postscript},
    {"percent_bang_after_byte_order_mark", "\xef\xbb\xbf%!\n/a 1 def\n", postscript},
    {"percent_bang_after_blank_lines", "\n\r\n \t \r\t\n%!\n/a 1 def\n", postscript},
    {"percent_bang_after_all_three", "\x04\xef\xbb\xbf\r\n\r\n%!PS\n/a 1 def\n", postscript},
    {"uel_line_before_percent_bang_stays_pcl", "\x04" + esc + "%-12345X\r\n%!PS\n", pcl},
    {"percent_bang_after_blank_lines_to_the_end_of_the_text", std::string(1021, '\n') + "%!\n",
     postscript},
    {"percent_bang_cut_by_the_end_of_the_text", std::string(1022, '\n') + "%!", ascii},
    {"percent_bang_after_a_blank_line_and_blanks_is_text", "\n  %!\n", ascii},
    {"percent_bang_after_two_end_of_job_bytes_is_text", "\x04\x04%!\n", ascii},
    {"percent_bang_after_mark_then_end_of_job_byte_is_text", "\xef\xbb\xbf\x04%!\n", ascii},
    {"percent_bang_after_two_marks_is_text", "\xef\xbb\xbf\xef\xbb\xbf%!\n", ascii},
    {"percent_bang_after_a_form_feed_is_text", "\f%!\n", ascii},
    {"percent_bang_after_a_nul_is_text", "\0%!\n"s, ascii},
    {"percent_bang_after_a_line_of_text_is_text", "hello\n%!\n", ascii},
    {"end_of_job_byte_alone_is_text",
     "\x04"
     "Dear sir,\n",
     ascii},
    {"percent_bang_later_in_text_changes_nothing", "The file begins with %! then more.\n", ascii},
    {"percent_bang_later_with_escape_changes_nothing", esc + "E%!" + esc + "9\n", unrecognised},
    {"weight_10_keyword_alone", "userdict begin\n", postscript},
    {"weight_10_keyword_with_escape", esc + "E%%Title: report\n", postscript},
    {"three_weight_1_keywords_inside_words", "default dictionary movetown\n", postscript},
    {"two_weight_1_keywords_are_text", "default dictionary\n", ascii},
    {"repeated_keyword_counts_once", "def def def def\n", ascii},
    {"def_found_inside_undefined", "undefined lineto newpath\n", postscript},
    {"keyword_behind_a_nul", "abc\0\0userdict\n"s, postscript},
    {"keyword_cut_by_a_nul_is_not_seen", "user\0dict\n"s, ascii},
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
    {"nul_between_escape_and_keyword", esc + "\0&l1O\n"s, unrecognised},
    {"nul_as_the_byte_after_the_keyword", esc + "&l\0"s + "1\n", unrecognised},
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

// The two keyword tables as the rules give them.
const char *const pcl_keywords[] = {"&l", "*b", "*c", "*r", "&f", "&k", "(s", "&a", "*p", "*t"};

struct keyword_row {
    const char *keyword;
    int weight;
};

const keyword_row post_keywords[] = {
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
};

std::vector<std::string> weight_1_keywords() {
    std::vector<std::string> light;
    for (const keyword_row &row : post_keywords) {
        if (row.weight == 1) {
            light.push_back(row.keyword);
        }
    }
    return light;
}

std::string lower(std::string word) {
    for (char &c : word) {
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return word;
}

// Every row of the two keyword tables, shown to count on its own.
TEST(recognition_tables, every_pcl_keyword_with_a_digit_is_pcl) {
    for (const char *keyword : pcl_keywords) {
        SCOPED_TRACE(keyword);
        EXPECT_EQ(classify(esc + keyword + "7X\n"), pcl);
        EXPECT_EQ(classify(esc + keyword + "X\n"), unrecognised);
    }
}

TEST(recognition_tables, every_weight_10_keyword_alone_is_postscript) {
    for (const keyword_row &row : post_keywords) {
        if (row.weight == 10) {
            SCOPED_TRACE(row.keyword);
            EXPECT_EQ(classify(" "s + row.keyword + "\n"), postscript);
        }
    }
}

TEST(recognition_tables, weight_1_keywords_count_to_three) {
    // Alone each is text; with two others it makes three.
    for (const std::string &keyword : weight_1_keywords()) {
        SCOPED_TRACE(keyword);
        EXPECT_EQ(classify(" " + keyword + "\n"), ascii);
        EXPECT_EQ(classify(" " + keyword + " LINETO NEWPATH\n"),
                  keyword == "LINETO" || keyword == "NEWPATH" ? ascii : postscript);
    }
}

// Weight-1 keywords in twos, then with a third (sometimes one of the two
// again), close together, far apart and ending at the end of the text.
TEST(recognition_tables, weight_1_keywords_in_twos_and_threes) {
    const std::vector<std::string> light = weight_1_keywords();
    for (std::size_t a = 0; a < light.size(); ++a) {
        for (std::size_t b = 0; b < light.size(); ++b) {
            const std::string &third = light[(a + b) % light.size()];
            const bool three = a != b && third != light[a] && third != light[b];
            for (std::size_t gap : {0u, 1u, 13u, 990u}) {
                SCOPED_TRACE(light[a] + " " + light[b] + " " + third + " gap " +
                             std::to_string(gap));
                const std::string two = light[a] + filler(gap) + light[b];
                EXPECT_EQ(classify(two + "\n"), ascii);
                EXPECT_EQ(classify(filler(1023 - two.size()) + two + "\n"), ascii);
                // The third is seen only when it ends within the 1023 bytes.
                const std::string with_third = two + " " + third + "\n";
                const bool third_seen = with_third.size() - 1 <= 1023;
                EXPECT_EQ(classify(with_third), three && third_seen ? postscript : ascii);
            }
        }
    }
}

// A word of a keyword table or a marker, and what a block holding it says
// when the word lies wholly within the text.
struct edge_word {
    std::string word;
    recognize::language whole;
    std::string before; // what must come first in the block too
    bool adds_digits;   // whether a digit after the word changes the answer
};

// Every keyword and marker in upper and lower case, each keyword less its
// last byte (no keyword), and every PCL keyword with what may follow it.
std::vector<edge_word> edge_words() {
    std::vector<edge_word> words;
    const auto both_cases = [&words](const std::string &word, recognize::language whole,
                                     const std::string &before, bool adds_digits) {
        words.push_back({word, whole, before, adds_digits});
        words.push_back({lower(word), whole, before, adds_digits});
    };
    both_cases(esc + "%-12345X", pcl, "", false);
    both_cases("%!PS-ADOB", ascii, "", false);
    both_cases("DE", ascii, "MOVETO LINETO ", false);
    both_cases("ESTAC", ascii, "MOVETO LINETO ", false);
    for (const keyword_row &row : post_keywords) {
        const std::string keyword = row.keyword;
        // A weight-1 keyword comes after two others of weight 1.
        std::string others;
        for (const char *other : {"MOVETO", "LINETO", "NEWPATH"}) {
            if (keyword != other && others.size() < 14) {
                others += other + " "s;
            }
        }
        const std::string before = row.weight == 1 ? others : "";
        both_cases(keyword, postscript, before, false);
        both_cases(keyword.substr(0, keyword.size() - 1), ascii, before, false);
    }
    for (const char *keyword : pcl_keywords) {
        for (const char *after : {"1", "-1", "+5"}) {
            both_cases(esc + keyword + after, pcl, "", false);
        }
        for (const char *after : {"X", "-X", "+-1"}) {
            both_cases(esc + keyword + after, unrecognised, "", false);
        }
        for (const char *after : {"", "-", "+"}) {
            both_cases(esc + keyword + after, unrecognised, "", true);
        }
    }
    return words;
}

// What a block holding the word at offset at says: the word's answer when
// it lies wholly within the text, otherwise text (or unrecognised for an
// ESC still within the text).
recognize::language answer_at(const edge_word &w, std::size_t at, std::size_t block_size) {
    const std::size_t text_length = (block_size > 1024 ? 1024 : block_size) - 1;
    // A text that begins with "%!" is PostScript, whatever follows.
    if (w.before.empty() && at == 0 && w.word.rfind("%!", 0) == 0 && text_length >= 2) {
        return postscript;
    }
    if (at + w.word.size() <= text_length) {
        return w.whole;
    }
    return w.word[0] == esc[0] && at < text_length ? unrecognised : ascii;
}

// Every word at the start of a full block and at every place where it
// meets the end of the text, and at some places between.
TEST(recognition_edges, every_keyword_and_marker_at_the_ends_of_the_text) {
    for (const edge_word &w : edge_words()) {
        SCOPED_TRACE(w.word);
        for (std::size_t at = w.before.size(); at + w.word.size() <= 1030; ++at) {
            if (at >= 48 && at + w.word.size() < 1010 && at % 97 != 0) {
                continue;
            }
            std::string block = w.before + filler(at - w.before.size()) + w.word;
            block += filler(block.size() < 1024 ? 1024 - block.size() : 0);
            EXPECT_EQ(classify(block), answer_at(w, at, block.size())) << "at " << at;
        }
    }
}

// Short blocks of every length up to a few dozen bytes: the word with and
// without a byte after it, the last byte of the block never seen.
TEST(recognition_edges, every_keyword_and_marker_in_short_blocks) {
    for (const edge_word &w : edge_words()) {
        SCOPED_TRACE(w.word);
        for (std::size_t before = 0; before < 40; ++before) {
            for (const std::string &after : {""s, "\n"s, "7\n"s, "x"s}) {
                if (w.adds_digits && after == "7\n") {
                    continue;
                }
                const std::string block = w.before + std::string(before, 'a') + w.word + after;
                EXPECT_EQ(classify(block), answer_at(w, w.before.size() + before, block.size()))
                    << "before " << before << " after \"" << after << "\"";
            }
        }
    }
}

// The embedded marker in a full block: seen when it ends within the first
// 9 bytes, at any later place it is text.
TEST(recognition_edges, embedded_marker_only_within_its_bound) {
    for (const std::string &marker : {"!R!SEM"s, "!r!sem"s}) {
        for (std::size_t at = 0; at + marker.size() <= 1030; ++at) {
            if (at >= 48 && at + marker.size() < 1010 && at % 97 != 0) {
                continue;
            }
            std::string block = filler(at) + marker;
            block += filler(block.size() < 1024 ? 1024 - block.size() : 0);
            EXPECT_EQ(classify(block), at + marker.size() <= 9 ? embedded : ascii) << "at " << at;
        }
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
        {"pdf_at_the_start", recognize::iq_is_it_pdf, "%PDF-", 1},
        {"pdf_after_a_blank_line", recognize::iq_is_it_pdf, " \r\n%PDF-", 1},
        {"pdf_after_byte_0", recognize::iq_is_it_pdf, ".%PDF-", 0},
        {"pdf_lower_case_is_not_the_marker", recognize::iq_is_it_pdf, "%pdf-", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::array<char, recognize::text_size> text{};
        std::memcpy(text.data(), r.text.data(), r.text.size());
        EXPECT_EQ(r.test(text.data()), r.found);
    }
}

// The tests take any text in a buffer of at least 1024 bytes, not only one
// made from a block: lower case is no keyword, and a text longer than 1023
// bytes is searched whole except by the bounded marker searches.
TEST(marker_tests, texts_not_made_from_a_block) {
    struct row {
        const char *name;
        std::string text;
        recognize::language code;
        int postscript, pcl, ascii, uel;
    };
    const row rows[] = {
        {"lower_case_keywords", "userdict def moveto " + esc + "&l1O " + esc + "%-12345x",
         unrecognised, 0, 0, 0, 0},
        {"keyword_after_byte_1023", filler(1500) + "USERDICT", postscript, 1, 0, 1, 0},
        {"uel_after_byte_1023", filler(1100) + esc + "%-12345X", unrecognised, 0, 0, 0, 0},
        {"uel_ending_at_byte_1022", filler(1014) + esc + "%-12345X" + filler(100), pcl, 0, 1, 0, 1},
        {"uel_ending_at_byte_1023", filler(1015) + esc + "%-12345X" + filler(100), unrecognised, 0,
         0, 0, 0},
        {"uel_across_byte_1023", filler(1018) + esc + "%-12345X", unrecognised, 0, 0, 0, 0},
        {"pcl_keyword_after_byte_1023", filler(1200) + esc + "&L1O", pcl, 0, 1, 0, 0},
        {"escape_after_byte_1023", filler(1300) + esc, unrecognised, 0, 0, 0, 0},
        {"three_keywords_far_apart", "DEF" + filler(700) + "DICT" + filler(700) + "LINETO",
         postscript, 1, 0, 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<char> text(2048, '\0');
        std::memcpy(text.data(), r.text.data(), r.text.size());
        const std::vector<char> before = text;
        EXPECT_EQ(recognize::recognize(text.data()), r.code);
        EXPECT_EQ(recognize::iq_is_it_postscript(text.data()), r.postscript);
        EXPECT_EQ(recognize::iq_is_it_pcl(text.data()), r.pcl);
        EXPECT_EQ(recognize::iq_is_it_ascii(text.data()), r.ascii);
        EXPECT_EQ(recognize::iq_contains_uel(text.data()), r.uel);
        EXPECT_EQ(text, before);
    }
}

} // namespace
