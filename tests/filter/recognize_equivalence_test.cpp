// The one-pass recognition against the plain substring searches of
// recognize_reference.h, on the same texts: every keyword and marker at
// every place of the block, keywords cut by the end of the text, and many
// blocks built at random from keyword material, escapes, digits and NULs.
// Both must build the same text and give the same answer for every test.
#include "recognize.h"
#include "recognize_reference.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string esc = "\x1b";

// Every keyword and marker the recognition knows, and some near misses.
std::vector<std::string> keyword_material() {
    std::vector<std::string> words = {"!R!SEM",         "!r!sem",     esc + "%-12345X",
                                      esc + "%-12345x", "%!PS-ADOBE", "%!ps-adobe",
                                      "%!PS-ADOB",      "DEF",        "DE",
                                      "ESTAC"};
    for (const auto &row : recognize_reference::post_keyword) {
        std::string keyword = row.keyword;
        words.push_back(keyword);
        std::string lower = keyword;
        for (char &c : lower) {
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        words.push_back(lower);
        // A keyword without its last byte is no keyword.
        words.push_back(keyword.substr(0, keyword.size() - 1));
    }
    for (const char *keyword : recognize_reference::pcl_keyword) {
        for (const char *after : {"1", "-1", "+5", "X", "-X", "+-1", "", "-", "+"}) {
            words.push_back(keyword + std::string(after));
        }
    }
    return words;
}

std::string printable(const std::string &block) {
    std::string shown;
    for (unsigned char c : block) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        }
    }
    return shown;
}

// What the two recognitions disagree about for this block; empty when
// nothing.
std::string differences(const std::string &block) {
    std::array<char, recognize::text_size> text;
    std::array<char, recognize::text_size> reference;
    text.fill('#');
    reference.fill('#');
    const int length = static_cast<int>(block.size());
    recognize::make_uppercase(block.data(), length, text.data());
    recognize_reference::make_uppercase(block.data(), length, reference.data());
    if (text != reference) {
        return "make_uppercase";
    }
    const auto built = text;
    struct test_pair {
        const char *name;
        int (*ours)(char *);
        int (*plain)(char *);
    };
    const test_pair tests[] = {
        {"recognize", recognize::recognize, recognize_reference::recognize},
        {"iq_contains_embedded", recognize::iq_contains_embedded,
         recognize_reference::iq_contains_embedded},
        {"iq_is_it_postscript", recognize::iq_is_it_postscript,
         recognize_reference::iq_is_it_postscript},
        {"iq_is_it_pcl", recognize::iq_is_it_pcl, recognize_reference::iq_is_it_pcl},
        {"iq_is_it_ascii", recognize::iq_is_it_ascii, recognize_reference::iq_is_it_ascii},
        {"iq_contains_uel", recognize::iq_contains_uel, recognize_reference::iq_contains_uel},
        {"iq_contains_adobe", recognize::iq_contains_adobe, recognize_reference::iq_contains_adobe},
    };
    std::string found;
    for (const test_pair &test : tests) {
        const int ours = test.ours(text.data());
        const int plain = test.plain(reference.data());
        if (ours != plain) {
            found += std::string(" ") + test.name + " " + std::to_string(ours) + " not " +
                     std::to_string(plain);
        }
        if (text != built) {
            found += std::string(" ") + test.name + " changed the text";
            text = built;
        }
    }
    return found;
}

// Checks one block; false (after reporting) when the two disagree.
bool agree(const std::string &block) {
    const std::string found = differences(block);
    if (found.empty()) {
        return true;
    }
    ADD_FAILURE() << "differ:" << found << "\nblock of " << block.size() << " bytes: \""
                  << printable(block) << "\"";
    return false;
}

std::string filler(std::size_t n, char c = '.') {
    return std::string(n, c);
}

// Every keyword and marker at every place of a full block, so that each
// lies at every position of a 16-byte group and across the end of the text.
TEST(recognition_equivalence, every_keyword_at_every_place) {
    for (const std::string &word : keyword_material()) {
        SCOPED_TRACE(printable(word));
        for (std::size_t at = 0; at + word.size() <= 1030; ++at) {
            // Every place in a 16-byte group near both ends; some between.
            if (at >= 48 && at + word.size() < 960 && at % 7 != 0) {
                continue;
            }
            std::string block = filler(at) + word;
            block += filler(block.size() < 1024 ? 1024 - block.size() : 0);
            ASSERT_TRUE(agree(block)) << "at " << at;
        }
    }
}

// Short blocks: a keyword, with and without a byte after it, in blocks of
// every length up to a few groups of 16.
TEST(recognition_equivalence, short_blocks_of_every_length) {
    for (const std::string &word : keyword_material()) {
        SCOPED_TRACE(printable(word));
        for (std::size_t before = 0; before < 40; ++before) {
            for (const std::string &after : {""s, "\n"s, "7\n"s, "x"s}) {
                ASSERT_TRUE(agree(filler(before, 'a') + word + after)) << "before " << before;
            }
        }
    }
}

// Weight-1 keywords in twos and threes (and one repeated), at places that
// end groups of 16 and the text.
TEST(recognition_equivalence, weight_1_keywords_together) {
    std::vector<std::string> light;
    for (const auto &row : recognize_reference::post_keyword) {
        if (row.weight == 1) {
            light.push_back(row.keyword);
        }
    }
    for (std::size_t a = 0; a < light.size(); ++a) {
        for (std::size_t b = 0; b < light.size(); ++b) {
            for (std::size_t gap : {0u, 1u, 13u, 990u}) {
                const std::string two = light[a] + filler(gap) + light[b];
                ASSERT_TRUE(agree(two + "\n"));
                ASSERT_TRUE(agree(two + " " + light[(a + b) % light.size()] + "\n"));
                ASSERT_TRUE(
                    agree(filler(1023 - two.size() < 1023 ? 1023 - two.size() : 0) + two + "\n"));
            }
        }
    }
}

// Blocks pieced together at random from keyword material, escapes, signs,
// digits, NULs, letters and any bytes.
TEST(recognition_equivalence, random_blocks) {
    const std::vector<std::string> words = keyword_material();
    std::mt19937 random(20240611);
    const auto below = [&random](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const std::string pieces[] = {esc, "+", "-", "0", "9", "\0"s, " ", "a", "E", "S", "\n", "\xed"};
    for (int round = 0; round < 20000; ++round) {
        const std::size_t size = 1 + (below(4) == 0 ? below(64) : below(1100));
        std::string block;
        while (block.size() < size) {
            switch (below(4)) {
            case 0:
                block += words[below(words.size())];
                break;
            case 1:
                block += pieces[below(std::size(pieces))];
                break;
            case 2:
                block += static_cast<char>(below(256));
                break;
            default:
                block +=
                    filler(1 + below(below(2) == 0 ? 8 : 200), static_cast<char>('a' + below(26)));
                break;
            }
        }
        block.resize(size);
        ASSERT_TRUE(agree(block)) << "round " << round;
    }
}

// The tests take any text in a buffer of at least 1024 bytes, not only one
// made from a block: lower case is no keyword, and a text longer than 1023
// bytes is searched whole except by the bounded marker searches.
TEST(recognition_equivalence, texts_not_made_from_a_block) {
    struct row {
        const char *name;
        std::string text;
    };
    const row rows[] = {
        {"lower_case_keywords", "userdict def moveto " + esc + "&l1O " + esc + "%-12345x"},
        {"keyword_after_byte_1023", filler(1500) + "USERDICT"},
        {"uel_after_byte_1023", filler(1100) + esc + "%-12345X"},
        {"uel_ending_at_byte_1022", filler(1014) + esc + "%-12345X" + filler(100)},
        {"uel_ending_at_byte_1023", filler(1015) + esc + "%-12345X" + filler(100)},
        {"uel_across_byte_1023", filler(1018) + esc + "%-12345X"},
        {"pcl_keyword_after_byte_1023", filler(1200) + esc + "&L1O"},
        {"escape_after_byte_1023", filler(1300) + esc},
        {"three_keywords_far_apart", "DEF" + filler(700) + "DICT" + filler(700) + "LINETO"},
    };
    struct test_pair {
        const char *name;
        int (*ours)(char *);
        int (*plain)(char *);
    };
    const test_pair tests[] = {
        {"recognize", recognize::recognize, recognize_reference::recognize},
        {"iq_is_it_postscript", recognize::iq_is_it_postscript,
         recognize_reference::iq_is_it_postscript},
        {"iq_is_it_pcl", recognize::iq_is_it_pcl, recognize_reference::iq_is_it_pcl},
        {"iq_is_it_ascii", recognize::iq_is_it_ascii, recognize_reference::iq_is_it_ascii},
        {"iq_contains_uel", recognize::iq_contains_uel, recognize_reference::iq_contains_uel},
    };
    for (const row &r : rows) {
        for (const test_pair &test : tests) {
            SCOPED_TRACE(std::string(r.name) + " " + test.name);
            std::vector<char> text(2048, '\0');
            std::memcpy(text.data(), r.text.data(), r.text.size());
            std::vector<char> reference = text;
            EXPECT_EQ(test.ours(text.data()), test.plain(reference.data()));
            EXPECT_EQ(text, reference);
        }
    }
}

} // namespace
