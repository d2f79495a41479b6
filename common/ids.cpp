/*
 * Builds random identifiers from crypto::randomBytes, either as URL-safe base64 or as a version-4
 * UUID.
 */
#include "ids.h"

#include "crypto.h"
#include "encoding.h"

namespace tamsel {

std::string randomB64(std::size_t n) {
  return base64Url(crypto::randomBytes(n));
}

std::string newUUID() {
  std::string b = crypto::randomBytes(16);
  // The top nibble of byte 6 becomes 4 (the version), and the top two bits of byte 8 become 10
  // (the variant).
  b[6] = char((uint8_t(b[6]) & 0x0f) | 0x40);
  b[8] = char((uint8_t(b[8]) & 0x3f) | 0x80);
  std::string hex = hexLower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace tamsel
