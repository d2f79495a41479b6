/*
 * Checks that tokens are sealed with a per-user key kept in the user's configuration folder. A
 * sealed value round-trips and hides the token even after base64 decoding, and it differs on every
 * seal. It fails to open when damaged, cut, malformed, or sealed under another folder's key. Each
 * test points XDG_CONFIG_HOME at its own temporary folder, so the key file is created fresh there
 * on the first seal.
 */
#include "token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "encoding.h"
#include "platform.h"
#include "support/temp_dir.h"

namespace tamsel {
namespace {

// Each test gets its own user configuration folder, so its own sealing key.
class SealTest : public ::testing::Test {
 protected:
  void SetUp() override { useConfig(config.path()); }
  // Unsetting the variable keeps one test's folder from leaking into the next test.
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  static void useConfig(const std::string& dir) { ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }
  test::TempDir config;
};

TEST_F(SealTest, SealedTokenRoundTripsAndIsNotInTheClear) {
  const std::string token =
      "APP_USR-1234567890123456-121512-abcdef0123456789abcdef0123456789-987654321";
  SealedTokenResult sealed = sealToken(token);
  ASSERT_EQ(sealed.error, "");
  EXPECT_EQ(sealed.sealed.find("APP_USR"), std::string::npos);
  std::string raw = decodeBase64Std(sealed.sealed).value_or("");
  EXPECT_EQ(raw.find("APP_USR"), std::string::npos);
  EXPECT_EQ(unsealToken(sealed.sealed), token);
  EXPECT_NE(sealToken(token).sealed, sealed.sealed) << "every seal uses a fresh nonce";
}

TEST_F(SealTest, KeyFileIsTheUsersAlone) {
  ASSERT_EQ(sealToken("t").error, "");
  struct stat st {};
  // The key file sits at tamsel/seal.key under the configuration folder, holds 32 bytes and may be
  // read and written by its owner alone.
  ASSERT_EQ(::stat(config.file("tamsel/seal.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(SealTest, ForeignDamagedOrMalformedValuesYieldNoToken) {
  std::string sealed = sealToken("segredo").sealed;
  std::string raw = *decodeBase64Std(sealed);
  std::string flipped = raw;
  // Flipping the lowest bit of the last byte damages the sealed data without changing its length,
  // while the cut copy is one byte short.
  flipped.back() = char(flipped.back() ^ 1);
  std::string cut = raw.substr(0, raw.size() - 1);
  for (const std::string& bad : {base64Std(flipped), base64Std(cut), std::string("not base64!"),
                                 base64Std("plain token"), std::string("")}) {
    EXPECT_EQ(unsealToken(bad), "") << bad;
  }
  // Another user's key (another configuration folder) cannot open it.
  test::TempDir other;
  // Pointing at a new folder makes the next seal create a different key there, and that key must
  // not open the value sealed earlier.
  useConfig(other.path());
  ASSERT_EQ(sealToken("x").error, "");
  EXPECT_EQ(unsealToken(sealed), "");
}

TEST_F(SealTest, EmptyInputIsRefusedWithoutSealing) {
  EXPECT_EQ(platform::seal("").error, "vazio");
  EXPECT_EQ(platform::unseal("").error, "vazio");
}

}  // namespace
}  // namespace tamsel
