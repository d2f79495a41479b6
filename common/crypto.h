// Cryptographic primitives of the kiosk, behind our own interface (OpenSSL on Linux, CNG on
// Windows).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::crypto {

// Returns `n` bytes from the operating system's secure random source.
// A source that cannot deliver is a broken invariant: the call aborts the process.
std::string randomBytes(std::size_t n);

// Returns the SHA-256 digest of `bytes` (32 bytes).
std::string sha256(std::string_view bytes);

// A SHA-256 digest fed in pieces, for data too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // Adds `bytes` to the data digested.
  void update(std::string_view bytes);
  // Returns the digest (32 bytes) of everything added; the stream is spent afterwards.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Returns the SHA-256 digest of the file at `path` (UTF-8), read in pieces, or nullopt with
// `error` when it cannot be read.
std::optional<std::string> sha256File(const std::string& path, std::string* error);

// Returns true when `signature` is an ECDSA P-256 signature of the SHA-256 digest `digest`
// (32 bytes) under `publicKey`. The signature is DER, as `openssl dgst -sha256 -sign` writes
// it; the key is a P-256 public key in DER (SubjectPublicKeyInfo), as `openssl pkey -pubout
// -outform DER` writes it. Any other key, a malformed signature or a wrong digest is false.
bool verifyP256Sha256(std::string_view publicKey, std::string_view digest,
                      std::string_view signature);

// Returns HMAC-SHA-256 of `message` under `key` (32 bytes).
std::string hmacSha256(std::string_view key, std::string_view message);

// Returns `length` bytes derived by PBKDF2 (RFC 8018) with HMAC-SHA-256 from `password` and
// `salt` over `iterations` rounds (at least 1).
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         std::size_t length);

// Returns true when `a` and `b` hold the same bytes; for equal lengths the time taken does not
// depend on where they differ.
bool equalConstantTime(std::string_view a, std::string_view b);

// Returns `plain` encrypted with AES-256-GCM under the 32-byte `key` and the 12-byte `nonce`,
// `aad` authenticated alongside: the ciphertext followed by the 16-byte tag.
std::string aesGcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                       std::string_view plain);

// Returns the plaintext of `sealed` (ciphertext and tag as aesGcmSeal makes them), or nullopt
// when the key, nonce, aad or bytes do not match.
std::optional<std::string> aesGcmOpen(std::string_view key, std::string_view nonce,
                                      std::string_view aad, std::string_view sealed);

}  // namespace tamsel::crypto
