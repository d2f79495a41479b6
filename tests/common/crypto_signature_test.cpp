// Release signatures: keys and signatures made by the openssl command the vendor uses, verified
// through the crypto interface; the strict DER forms every implementation shares.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "crypto.h"
#include "ecdsa_der.h"
#include "encoding.h"
#include "support/temp_dir.h"

namespace tamsel::crypto {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Reads two hex digits per byte. A trailing odd digit is ignored, and a non-hex pair makes `stoi`
// throw.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Runs `command` in a shell and fails the test when it does not exit 0.
void run(const std::string& command) {
  // The exit status is compared with 0, and the command is printed when it differs.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A key pair made by openssl and a file signed with it, as a vendor signs a release.
class SignedFileTest : public ::testing::Test {
 protected:
  // Each test gets a fresh P-256 key, its public half in DER form, and a release file signed with
  // SHA-256, all under a temporary folder.
  void SetUp() override {
    key_ = dir_.file("key.pem");
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + key_);
    run("openssl pkey -in " + key_ + " -pubout -outform DER -out " + dir_.file("pub.der"));
    publicKey_ = readFile(dir_.file("pub.der"));
    file_ = dir_.file("release.tar.gz");
    std::string content;
    // Text is appended until the file reaches at least 300000 bytes. The first piece, "release
    // byte run 0", adds 18.
    for (int i = 0; content.size() < 300000; ++i)
      content += "release byte run " + std::to_string(i);
    writeFile(file_, content);
    signature_ = sign(key_, file_);
  }

  std::string sign(const std::string& key, const std::string& file) {
    std::string out = file + ".sig";
    // The signature file is the DER form that openssl writes, which `verifyP256Sha256` must accept
    // as given.
    run("openssl dgst -sha256 -sign " + key + " -out " + out + " " + file);
    return readFile(out);
  }

  std::string digestOfFile() {
    std::string error;
    // A read failure must yield no digest and fill `error`. `value_or` lets the test go on with an
    // empty digest, which then mismatches.
    std::optional<std::string> digest = sha256File(file_, &error);
    EXPECT_TRUE(digest) << error;
    return digest.value_or("");
  }

  TempDir dir_;
  std::string key_;
  std::string publicKey_;
  std::string file_;
  std::string signature_;
};

TEST_F(SignedFileTest, FileDigestMatchesTheDigestOfItsBytes) {
  EXPECT_EQ(digestOfFile(), sha256(readFile(file_)));
  std::string error;
  EXPECT_FALSE(sha256File(dir_.file("missing"), &error));
  // The error text must name the file that could not be read.
  EXPECT_NE(error.find("missing"), std::string::npos);
}

TEST_F(SignedFileTest, DigestInPiecesEqualsDigestAtOnce) {
  std::string content = readFile(file_);
  Sha256Stream stream;
  // Feeding 7777-byte slices makes the last slice shorter. The result must still match the
  // one-shot digest.
  for (std::size_t at = 0; at < content.size(); at += 7777) stream.update(content.substr(at, 7777));
  EXPECT_EQ(stream.finish(), sha256(content));
  Sha256Stream empty;
  // A stream finished with no input must give the standard SHA-256 value for empty input.
  EXPECT_EQ(hexLower(empty.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(SignedFileTest, OpensslSignatureVerifies) {
  EXPECT_TRUE(verifyP256Sha256(publicKey_, digestOfFile(), signature_));
}

TEST_F(SignedFileTest, ChangedFileOrOtherKeyDoesNotVerify) {
  std::string digest = digestOfFile();
  std::string other = digest;
  // Flipping the lowest bit of one byte stands for any change to the file.
  other[5] = char(other[5] ^ 1);
  EXPECT_FALSE(verifyP256Sha256(publicKey_, other, signature_));
  // A digest one byte short must be refused rather than checked.
  EXPECT_FALSE(verifyP256Sha256(publicKey_, digest.substr(0, 31), signature_));

  std::string otherKey = dir_.file("other.pem");
  run("openssl ecparam -name prime256v1 -genkey -noout -out " + otherKey);
  // A valid signature over the right file, but by another key, must fail.
  EXPECT_FALSE(verifyP256Sha256(publicKey_, digest, sign(otherKey, file_)));
}

TEST_F(SignedFileTest, DamagedSignatureDoesNotVerify) {
  std::string digest = digestOfFile();
  // The damaged forms are empty, one byte short, one extra zero byte, and the right length but all
  // zero.
  std::vector<std::string> damaged = {
      "",
      signature_.substr(0, signature_.size() - 1),
      signature_ + std::string(1, '\0'),
      std::string(signature_.size(), '\0'),
  };
  for (std::size_t i = 0; i < signature_.size(); i += 9) {
    std::string flipped = signature_;
    // Bit 0x40 is flipped at every ninth byte, so tags, lengths and integer bytes are all hit
    // somewhere.
    flipped[i] = char(flipped[i] ^ 0x40);
    damaged.push_back(flipped);
  }
  for (const std::string& s : damaged) {
    EXPECT_FALSE(verifyP256Sha256(publicKey_, digest, s)) << hexLower(s);
  }
}

// Only an uncompressed P-256 public key in DER form is accepted.
TEST_F(SignedFileTest, KeysOfOtherFormsAreRefused) {
  std::string digest = digestOfFile();
  run("openssl pkey -in " + key_ + " -pubout -out " + dir_.file("pub.pem"));
  std::string compressed = dir_.file("pub-compressed.der");
  // The conversion's chatter goes to /dev/null, so only its exit status counts.
  run("openssl ec -in " + key_ + " -pubout -outform DER -conv_form compressed -out " + compressed +
      " 2>/dev/null");
  std::string p384 = dir_.file("p384.pem");
  run("openssl ecparam -name secp384r1 -genkey -noout -out " + p384);
  run("openssl pkey -in " + p384 + " -pubout -outform DER -out " + dir_.file("p384.der"));
  for (const std::string& key :
       {readFile(dir_.file("pub.pem")), readFile(compressed), readFile(dir_.file("p384.der")),
        std::string(), publicKey_.substr(0, publicKey_.size() - 1)}) {
    EXPECT_FALSE(verifyP256Sha256(key, digest, signature_)) << hexLower(key);
  }
}

// The checked-in TEST key and a signature of "abc" it made: the same vector the Windows suite
// checks with CNG, so both implementations are held to one answer.
TEST(SignatureVectorTest, TestKeyVectorVerifies) {
  std::string key =
      decodeBase64Std(readFile(TAMSEL_TEST_DATA_DIR "/update/TEST-ONLY-update-public-key.b64"))
          .value_or("");
  std::string signature = unhex(
      "30440220682627217e50228a6b3ae22bad74f20ad328254ab3a56a270ddbca20ef9249cd02202d893b5f3d2618"
      "8bde74ef8742de6978fe2e4d86d73bf66e81d60cdffe427558");
  // A fixed key and signature give one known answer. A one-letter change in the message must fail.
  EXPECT_TRUE(verifyP256Sha256(key, sha256("abc"), signature));
  EXPECT_FALSE(verifyP256Sha256(key, sha256("abd"), signature));
}

struct DerCase {
  const char* name;
  const char* der;  // hex
  // The raw result is the two integers r and s joined as hex. An empty string means the form must
  // be refused.
  const char* raw;  // hex of r || s, or "" when refused
};

class DerSignatureTest : public ::testing::TestWithParam<DerCase> {};

// Each case is named for the DER rule it breaks or keeps, and only strict forms may pass.
TEST_P(DerSignatureTest, ReadsOnlyStrictForms) {
  std::optional<std::string> raw = rawP256Signature(unhex(GetParam().der));
  if (std::string(GetParam().raw).empty()) {
    // On an unexpected success, the converted bytes are printed to show what was read.
    EXPECT_FALSE(raw) << hexLower(raw.value_or(""));
  } else {
    ASSERT_TRUE(raw);
    EXPECT_EQ(hexLower(*raw), GetParam().raw);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DerSignatureTest,
    ::testing::Values(
        DerCase{"small", "3006020101020102",
                "0000000000000000000000000000000000000000000000000000000000000001"
                "0000000000000000000000000000000000000000000000000000000000000002"},
        DerCase{"highBitWithZero",
                "3026022100ff00000000000000000000000000000000000000000000000000000000000001020101",
                "ff00000000000000000000000000000000000000000000000000000000000001"
                "0000000000000000000000000000000000000000000000000000000000000001"},
        DerCase{"negative", "3006020181020102", ""},
        DerCase{"needlessZero", "300702020001020102", ""},
        DerCase{"zeroLength", "30050200020102", ""},
        DerCase{"tooLong",
                "30270222010000000000000000000000000000000000000000000000000000000000000001020101",
                ""},
        DerCase{"trailingByte", "300702010102010200", ""},
        DerCase{"lengthTooShort", "3005020101020102", ""},
        DerCase{"notSequence", "3106020101020102", ""}, DerCase{"oneInteger", "3003020101", ""},
        DerCase{"longFormLength", "308106020101020102", ""}),
    [](const ::testing::TestParamInfo<DerCase>& c) { return c.param.name; });

TEST(P256PointTest, TakesOnlyUncompressedP256Keys) {
  std::string key =
      decodeBase64Std(readFile(TAMSEL_TEST_DATA_DIR "/update/TEST-ONLY-update-public-key.b64"))
          .value_or("");
  // The key file is expected to decode to exactly 91 bytes of DER.
  ASSERT_EQ(key.size(), 91u);
  std::optional<std::string> point = p256PointOf(key);
  ASSERT_TRUE(point);
  // The point is the 64 bytes from offset 27 to the end (91 − 27).
  EXPECT_EQ(*point, key.substr(27));
  std::string curve = key;
  curve[22] = char(curve[22] ^ 1);  // another curve's identifier
  EXPECT_FALSE(p256PointOf(curve));
  // One byte too many or too few must be refused, even when the curve matches.
  EXPECT_FALSE(p256PointOf(key + "x"));
  EXPECT_FALSE(p256PointOf(key.substr(0, 90)));
}

}  // namespace
}  // namespace tamsel::crypto
