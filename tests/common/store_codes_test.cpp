/*
 * Checks the store code helpers against known answers. base32NoPad is RFC 4648 Base32 without
 * padding. storeCode writes five bytes as eight Base32 characters, split four and four.
 * pairingCode derives a six-character code from a secret, following the derivation described
 * below.
 */
#include "store_codes.h"

#include <gtest/gtest.h>

#include <string>

namespace tamsel {
namespace {

struct Base32Case {
  std::string bytes;
  std::string text;
};

class Base32Test : public ::testing::TestWithParam<Base32Case> {};

TEST_P(Base32Test, EncodesLikeRfc4648WithoutPadding) {
  // Output length is ceil(bits/5): one byte (eight bits) gives two characters, and five bytes
  // (forty bits) give exactly eight.
  EXPECT_EQ(base32NoPad(GetParam().bytes), GetParam().text);
}

// The RFC 4648 test vectors, padding removed, and the edges of the alphabet.
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base32Test,
                         ::testing::Values(Base32Case{"", ""}, Base32Case{"f", "MY"},
                                           Base32Case{"fo", "MZXQ"}, Base32Case{"foo", "MZXW6"},
                                           Base32Case{"foob", "MZXW6YQ"},
                                           Base32Case{"fooba", "MZXW6YTB"},
                                           Base32Case{"foobar", "MZXW6YTBOI"},
                                           Base32Case{std::string(5, '\0'), "AAAAAAAA"},
                                           Base32Case{std::string(5, '\xff'), "77777777"}));

TEST(StoreCodeTest, IsTheBase32OfTheFiveBytesWithADashAfterFour) {
  // Forty bits fill exactly eight characters, so the code never ends on a partial character; the
  // all-zero and all-0xFF inputs pin the first and last alphabet characters.
  EXPECT_EQ(storeCode(std::string("\x01\x02\x03\x04\x05", 5)), "AEBA-GBAF");
  EXPECT_EQ(storeCode(std::string(5, '\0')), "AAAA-AAAA");
  EXPECT_EQ(storeCode(std::string(5, '\xff')), "7777-7777");
}

struct PairingCase {
  std::string secret;
  std::string code;
};

class PairingCodeTest : public ::testing::TestWithParam<PairingCase> {};

// Known answers worked out apart from this code, the way the dashboard derives them:
// base32(SHA-256("TPAIR" + hex(SHA-256(secret)))[0:5])[0:6], dash after three.
TEST_P(PairingCodeTest, MatchesTheDashboardDerivation) {
  // The secret is hashed before use, so even an empty secret yields a full code.
  EXPECT_EQ(pairingCode(GetParam().secret), GetParam().code);
}

// These answers come from outside this code, so any change to the derivation fails this suite.
INSTANTIATE_TEST_SUITE_P(KnownAnswers, PairingCodeTest,
                         ::testing::Values(PairingCase{"segredo-de-teste-0123456789", "EK3-M2P"},
                                           PairingCase{"", "HSE-Z6M"},
                                           PairingCase{"Zx9+/abcdefghijklmnopqrstuvwx",
                                                       "KGT-6ZU"}));

}  // namespace
}  // namespace tamsel
