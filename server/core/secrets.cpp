#include "secrets.h"

#include "crypto.h"
#include "encoding.h"

namespace tamsel::server {

std::string randomCode(std::size_t n, std::string_view alphabet) {
  std::string bytes = crypto::randomBytes(n);
  std::string code;
  code.reserve(n);
  // 256 is a multiple of 32: every character is equally likely.
  for (unsigned char b : bytes) code += alphabet[b % 32];
  return code;
}

std::string secretHash(std::string_view secret) {
  return hexLower(crypto::sha256(secret));
}

bool secretMatches(std::string_view secret, std::string_view storedHash) {
  return crypto::equalConstantTime(secretHash(secret), storedHash);
}

}  // namespace tamsel::server
