/*
 * Checks the Base64 and hex helpers against fixed known answers. Standard Base64 keeps its
 * padding, while the URL form drops the padding and uses its own two alphabet characters. Decoding
 * accepts only padded standard text.
 */
#include "encoding.h"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

struct Vector {
  std::string bytes, std, url;
};

// RFC 4648 section 10 test vectors, plus bytes that differ between the two alphabets.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF\xBF", "+/+/", "-_-_"},
};

TEST(EncodingTest, Base64KnownAnswers) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64Std(v.bytes), v.std) << v.bytes;
    EXPECT_EQ(base64Url(v.bytes), v.url) << v.bytes;
    // Only the padded standard column is decoded back; the URL column is never fed to the decoder.
    EXPECT_EQ(decodeBase64Std(v.std), v.bytes) << v.std;
  }
}

TEST(EncodingTest, DecodeRejectsAnythingButPaddedStandardBase64) {
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v-_==", "Zm9v\n", "=Zm9", "Zg==Zg==", "Zm9*"}) {
    EXPECT_EQ(decodeBase64Std(bad), std::nullopt) << bad;
  }
}

TEST(EncodingTest, HexIsLowerCase) {
  EXPECT_EQ(hexLower(std::string("\x00\xAB\xff\x10", 4)), "00abff10");
}

}  // namespace
}  // namespace tamsel
