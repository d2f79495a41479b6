// CNG behind the crypto interface, against published test vectors.
#include <gtest/gtest.h>

#include <set>

#include "crypto.h"
#include "encoding.h"

namespace tamsel::crypto {
namespace {

// Turns each pair of hex digits into one byte, so the output is half the input length; an odd last
// digit is dropped.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Checks sha256 on a short input and on the empty input against fixed digests, compared through
// hexLower's lowercase text.
TEST(CngTest, Sha256MatchesFips180Vectors) {
  EXPECT_EQ(hexLower(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexLower(sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Covers a 20-byte binary key, a 4-byte text key, and a 131-byte key that is longer than the hash
// block.
TEST(CngTest, HmacSha256MatchesRfc4231Vectors) {
  EXPECT_EQ(hexLower(hmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hexLower(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(hexLower(hmacSha256(std::string(131, '\xaa'),
                                "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(CngTest, Pbkdf2MatchesRfc7914Vector) {
  // One iteration with a 64-byte output, which takes two 32-byte SHA-256 blocks of PBKDF2 output.
  EXPECT_EQ(hexLower(pbkdf2Sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(CngTest, AesGcmMatchesTheNistVectorAndRefusesTampering) {
  // GCM test case 16 of McGrew and Viega (AES-256, 96-bit IV, with additional data).
  std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::string iv = unhex("cafebabefacedbaddecaf888");
  std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  std::string plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  // The expected output is the 60-byte ciphertext followed by the 16-byte tag, 76 bytes in all.
  std::string sealed = aesGcmSeal(key, iv, aad, plain);
  EXPECT_EQ(
      hexLower(sealed),
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  EXPECT_EQ(aesGcmOpen(key, iv, aad, sealed), plain);
  std::string flipped = sealed;
  // Changing one ciphertext bit, changing the associated data, or cutting the input below the
  // 16-byte tag length must each make aesGcmOpen return nullopt.
  flipped[3] = char(flipped[3] ^ 1);
  EXPECT_EQ(aesGcmOpen(key, iv, aad, flipped), std::nullopt);
  EXPECT_EQ(aesGcmOpen(key, iv, "other data", sealed), std::nullopt);
  EXPECT_EQ(aesGcmOpen(key, iv, aad, sealed.substr(0, 15)), std::nullopt);
}

TEST(CngTest, RandomBytesHaveTheLengthAndDiffer) {
  std::set<std::string> seen;
  // Eight 24-byte draws must all differ, and each requested length, zero included, must be met
  // exactly.
  for (int i = 0; i < 8; ++i) seen.insert(randomBytes(24));
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_EQ(randomBytes(0), "");
  EXPECT_EQ(randomBytes(5).size(), 5u);
}

TEST(CngTest, ConstantTimeComparison) {
  EXPECT_TRUE(equalConstantTime("", ""));
  EXPECT_TRUE(equalConstantTime("chave", "chave"));
  // A differing last byte and a differing length must both compare unequal, while two empty
  // strings compare equal.
  EXPECT_FALSE(equalConstantTime("chave", "chavf"));
  EXPECT_FALSE(equalConstantTime("chave", "chave!"));
}

// A signature made by `openssl dgst -sha256 -sign` with the checked-in TEST key: CNG must give
// the answer OpenSSL gives for it (tests/common/crypto_signature_test.cpp).
TEST(CngTest, VerifiesAnOpensslSignatureOfTheTestKey) {
  std::string key = unhex(
      "3059301306072a8648ce3d020106082a8648ce3d03010703420004c93011aef93750b5429630de3065e0e15a"
      "22b5d1113a7832436464aa3678bd47949cee149b891bb27f635f99516c9cbad97cb1c51d9d640bf2e15aefdf"
      "10ca8c");
  std::string signature = unhex(
      "30440220682627217e50228a6b3ae22bad74f20ad328254ab3a56a270ddbca20ef9249cd02202d893b5f3d2618"
      "8bde74ef8742de6978fe2e4d86d73bf66e81d60cdffe427558");
  // The signature must hold only for the digest it was made over, and only with the key unchanged.
  EXPECT_TRUE(verifyP256Sha256(key, sha256("abc"), signature));
  EXPECT_FALSE(verifyP256Sha256(key, sha256("abd"), signature));
  std::string flipped = signature;
  flipped[10] = char(flipped[10] ^ 1);
  EXPECT_FALSE(verifyP256Sha256(key, sha256("abc"), flipped));
  std::string otherPoint = key;
  otherPoint[40] = char(otherPoint[40] ^ 1);  // not on the curve, or another key
  EXPECT_FALSE(verifyP256Sha256(otherPoint, sha256("abc"), signature));
}

TEST(CngTest, DigestInPiecesEqualsDigestAtOnce) {
  std::string content(200000, 'r');
  // Every 13th byte gets a letter, so a misplaced or repeated piece changes the digest.
  for (std::size_t i = 0; i < content.size(); i += 13) content[i] = char('a' + i % 26);
  Sha256Stream stream;
  // 200000 bytes in 7777-byte pieces makes 25 full pieces and a last one of 5575 bytes, so finish
  // must handle a partial tail.
  for (std::size_t at = 0; at < content.size(); at += 7777) stream.update(content.substr(at, 7777));
  EXPECT_EQ(stream.finish(), sha256(content));
}

}  // namespace
}  // namespace tamsel::crypto
