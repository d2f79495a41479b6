// Codes and secrets the service hands out, and how secrets are kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsel::server {

// The letters of codes: lower case without l and o, digits 2 to 9 (32 characters).
inline constexpr char kCodeAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";

// Returns a fresh code of `n` characters drawn evenly from `alphabet` (2 to 256 characters)
// with the secure random source: 5 bits per character for the default alphabet.
std::string randomCode(std::size_t n, std::string_view alphabet = kCodeAlphabet);

// Returns the SHA-256 of `secret` in lower-case hex: secrets are stored only this way (they
// are long and random, so no salt or stretching is needed).
std::string secretHash(std::string_view secret);

// Returns true when `secret` hashes to `storedHash`, in time that does not depend on where
// they differ.
bool secretMatches(std::string_view secret, std::string_view storedHash);

}  // namespace tamsel::server
