#include "ecdsa_der.h"

namespace tamsel::crypto {
namespace {

constexpr std::size_t kCoordinateBytes = 32;

// The fixed start of every P-256 SubjectPublicKeyInfo: the ecPublicKey and prime256v1
// identifiers, then a 66-byte BIT STRING holding an uncompressed point (0x04).
constexpr char kSpkiPrefix[] =
    "\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"
    "\x03\x42\x00\x04";
constexpr std::size_t kSpkiPrefixBytes = sizeof(kSpkiPrefix) - 1;

// Reads one DER INTEGER at `at` of `der` into `out` (left-padded to 32 bytes) and moves `at`
// past it. Returns false when it is not a positive minimal integer of at most 32 bytes.
bool readInteger(std::string_view der, std::size_t* at, std::string* out) {
  std::size_t i = *at;
  if (i + 2 > der.size() || der[i] != '\x02') return false;
  std::size_t length = static_cast<unsigned char>(der[i + 1]);
  i += 2;
  if (length == 0 || length > kCoordinateBytes + 1 || i + length > der.size()) return false;
  std::string_view value = der.substr(i, length);
  if (static_cast<unsigned char>(value[0]) & 0x80) return false;  // negative
  if (value[0] == '\0') {
    // A leading zero only where the next byte's top bit is set.
    if (length == 1 || !(static_cast<unsigned char>(value[1]) & 0x80)) return false;
    value.remove_prefix(1);
  }
  if (value.size() > kCoordinateBytes) return false;
  *out = std::string(kCoordinateBytes - value.size(), '\0') + std::string(value);
  *at = i + length;
  return true;
}

}  // namespace

std::optional<std::string> p256PointOf(std::string_view spki) {
  if (spki.size() != kSpkiPrefixBytes + 2 * kCoordinateBytes) return std::nullopt;
  if (spki.substr(0, kSpkiPrefixBytes) != std::string_view(kSpkiPrefix, kSpkiPrefixBytes)) {
    return std::nullopt;
  }
  return std::string(spki.substr(kSpkiPrefixBytes));
}

std::optional<std::string> rawP256Signature(std::string_view der) {
  // At most 2 + 2 * (2 + 33) bytes: the length always fits the short form.
  if (der.size() < 2 || der[0] != '\x30') return std::nullopt;
  std::size_t length = static_cast<unsigned char>(der[1]);
  if (length >= 0x80 || length + 2 != der.size()) return std::nullopt;
  std::size_t at = 2;
  std::string r;
  std::string s;
  if (!readInteger(der, &at, &r) || !readInteger(der, &at, &s) || at != der.size()) {
    return std::nullopt;
  }
  return r + s;
}

}  // namespace tamsel::crypto
