/*
 * Builds the Wi-Fi join text a phone camera reads from a QR code.
 */
#include "wifi_payload.h"

namespace tamsel {
namespace {

std::string escapeField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Each special character gets one backslash before it, so "a;b" becomes "a\;b".
    if (c == '\\' || c == ';' || c == ',' || c == ':' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string wifiPayload(std::string_view name, std::string_view password) {
  if (password.empty()) return "WIFI:T:nopass;S:" + escapeField(name) + ";;";
  return "WIFI:T:WPA;S:" + escapeField(name) + ";P:" + escapeField(password) + ";;";
}

}  // namespace tamsel
