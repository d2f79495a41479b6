/*
 * Checks the random identifiers: randomB64 gives unpadded Base64url for the requested byte count
 * and differs across calls, and newUUID gives lowercase version-4 UUIDs with the RFC variant.
 */
#include "ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace tamsel {
namespace {

TEST(IdsTest, RandomB64HasTheLengthAndAlphabetOfUnpaddedBase64Url) {
  const std::regex alphabet("[A-Za-z0-9_-]*");
  // Length is ceil(bytes*4/3): 16 bytes give 21.33, so 22 characters; 5 bytes give 7; 0 bytes give
  // an empty string.
  for (auto [bytes, chars] : {std::pair{24, 32}, {16, 22}, {5, 7}, {0, 0}}) {
    std::string s = randomB64(bytes);
    EXPECT_EQ(s.size(), size_t(chars));
    EXPECT_TRUE(std::regex_match(s, alphabet)) << s;
  }
}

TEST(IdsTest, RandomB64NeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(randomB64(24)).second);
}

TEST(IdsTest, NewUUIDIsVersion4WithTheRfcVariant) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = newUUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace tamsel
