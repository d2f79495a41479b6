/*
 * Seals and unseals the payment access token through the platform layer, keeping the sealed bytes
 * as standard base64. App::token reads the current token from the stored state.
 */
#include "token.h"

#include "app.h"
#include "encoding.h"
#include "platform.h"

namespace tamsel {

SealedTokenResult sealToken(const std::string& token) {
  platform::SealResult r = platform::seal(token);
  if (!r.error.empty()) return {"", r.error};
  return {base64Std(r.bytes), ""};
}

std::string unsealToken(const std::string& sealed) {
  // An empty value, bad base64 and a failed unseal all give "", so callers cannot tell them apart.
  if (sealed.empty()) return "";
  std::optional<std::string> bytes = decodeBase64Std(sealed);
  if (!bytes) return "";
  platform::SealResult r = platform::unseal(*bytes);
  return r.error.empty() ? r.bytes : "";
}

std::string App::token() {
  return unsealToken(store.Read().SealedToken);
}

}  // namespace tamsel
