/*
 * Tests the UTF-8 helpers. decode turns bytes into code points and gives U+FFFD for each byte of a
 * bad or cut sequence. cut keeps a given number of code points, and trimSpace strips Unicode white
 * space from both ends.
 */
#include "utf8.h"

#include <gtest/gtest.h>

namespace tamsel::utf8 {
namespace {

struct DecodeCase {
  std::string input;
  std::u32string expected;
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesCodePointsAndReplacesEachInvalidByte) {
  EXPECT_EQ(decode(GetParam().input), GetParam().expected);
}

// Overlong forms, surrogates and values above U+10FFFF are refused byte by byte, so the number of
// replacements equals the input length.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    ::testing::Values(DecodeCase{"", U""}, DecodeCase{"abc", U"abc"}, DecodeCase{"ção", U"ção"},
                      DecodeCase{"\xF0\x9F\x98\x80", U"\U0001F600"},
                      DecodeCase{"a\xFFz", U"a\uFFFDz"},                  // stray byte
                      DecodeCase{"\xC3", U"\uFFFD"},                      // cut sequence
                      DecodeCase{"\xE2\x82", U"\uFFFD\uFFFD"},            // cut, two bytes
                      DecodeCase{"\xC0\xAF", U"\uFFFD\uFFFD"},            // overlong
                      DecodeCase{"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
                      DecodeCase{"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"}));  // > U+10FFFF

TEST(Utf8Test, CutCountsCodePointsNotBytes) {
  EXPECT_EQ(cut("ãéíõú", 3), "ãéí");
  EXPECT_EQ(cut("abc", 10), "abc");
  // The invalid byte counts as one code point and comes out as U+FFFD, so cutting to two keeps "a"
  // and the replacement.
  EXPECT_EQ(cut("a\xFF"
                "b",
                2),
            "a\xEF\xBF\xBD");
  EXPECT_EQ(cut("😀😀", 1), "😀");
}

TEST(Utf8Test, TrimSpaceRemovesUnicodeSpaceAtBothEndsOnly) {
  EXPECT_EQ(trimSpace("  a b  "), "a b");
  EXPECT_EQ(trimSpace("\t\n\v\f\r x \xC2\xA0"), "x");
  EXPECT_EQ(trimSpace("\xE3\x80\x80Loja\xE2\x80\x83"), "Loja");  // ideographic and em space
  // Text made only of spaces trims to empty.
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace(" \xFF "), "\xFF");  // invalid bytes are not space and stay untouched
  EXPECT_EQ(trimSpace("\xE2\x80\x8B"
                      "a"),
            "\xE2\x80\x8B"
            "a");  // zero-width space is not white space
}

}  // namespace
}  // namespace tamsel::utf8
