// The Mercado Pago access token, kept sealed in the state file.
#pragma once

#include <string>

namespace tamsel {

struct SealedTokenResult {
  std::string sealed;  // standard base64 of the sealed bytes, for SealedToken of the state
  std::string error;   // "" on success
};

// Seals `token` for the current user on this computer.
SealedTokenResult sealToken(const std::string& token);

// Returns the token that `sealed` (as stored) holds, or "" when it is empty, not base64,
// foreign or damaged.
std::string unsealToken(const std::string& sealed);

}  // namespace tamsel
