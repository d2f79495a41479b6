// The DER forms of P-256 public keys and ECDSA signatures, read strictly, so that every crypto
// implementation accepts exactly the same keys and signatures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamsel::crypto {

// Returns the point X || Y (64 bytes) of `spki`, a P-256 public key in DER SubjectPublicKeyInfo
// with an uncompressed point, or nullopt for any other key or bytes.
std::optional<std::string> p256PointOf(std::string_view spki);

// Returns r || s, each left-padded to 32 bytes, of the DER ECDSA signature `der` (a SEQUENCE of
// two positive minimal INTEGERs of at most 32 bytes, nothing after it), or nullopt.
std::optional<std::string> rawP256Signature(std::string_view der);

}  // namespace tamsel::crypto
