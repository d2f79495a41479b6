#include "secrets.h"

#include "crypto.h"
#include "encoding.h"

namespace tamsel::server {

std::string randomCode(std::size_t n, std::string_view alphabet) {
  // Bytes at or above the largest multiple of the alphabet's size are drawn again, so that
  // every character is equally likely whatever the size.
  const unsigned size = unsigned(alphabet.size());
  const unsigned limit = 256 - 256 % size;
  std::string code;
  code.reserve(n);
  while (code.size() < n) {
    for (unsigned char b : crypto::randomBytes(n)) {
      if (b < limit && code.size() < n) code += alphabet[b % size];
    }
  }
  return code;
}

std::string secretHash(std::string_view secret) {
  return hexLower(crypto::sha256(secret));
}

bool secretMatches(std::string_view secret, std::string_view storedHash) {
  return crypto::equalConstantTime(secretHash(secret), storedHash);
}

}  // namespace tamsel::server
