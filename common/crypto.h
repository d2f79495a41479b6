// Cryptographic primitives of the kiosk, behind our own interface (OpenSSL on Linux, CNG on
// Windows).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamsel::crypto {

// Returns `n` bytes from the operating system's secure random source.
// A source that cannot deliver is a broken invariant: the call aborts the process.
std::string randomBytes(std::size_t n);

// Returns the SHA-256 digest of `bytes` (32 bytes).
std::string sha256(std::string_view bytes);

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
