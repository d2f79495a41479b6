/*
 * Wraps local API handlers in access checks: guard adds the per-route key and admin-window checks,
 * and checkHost adds the Host check around the whole router.
 */
#include "api_guard.h"

#include "api_json.h"
#include "crypto.h"

namespace tamsel {

bool keyMatches(const std::string& given, const std::string& key) {
  // An empty kiosk key matches nothing, and only strings of equal length reach the constant-time
  // comparison.
  if (given.size() != key.size() || key.empty()) return false;
  return crypto::equalConstantTime(given, key);
}

http::Handler guard(App& app, Access access, http::Handler handler) {
  if (access == Access::Open) return handler;
  return [&app, access, handler = std::move(handler)](http::Request& req) {
    // The key is checked before the admin window, so a caller without the key gets 403, never 401.
    if (!keyMatches(req.header("X-Kiosk-Key").value_or(""), app.key)) {
      return http::plainText(403, "forbidden");
    }
    if (access == Access::Staff && !app.adminOK()) {
      OrderedJson body = {{"error", kAdminLockedMessage}};
      return writeJSON(401, body);
    }
    return handler(req);
  };
}

http::Handler checkHost(std::uint16_t port, http::Handler handler) {
  std::string suffix = ":" + std::to_string(port);
  return [allowedIP = "127.0.0.1" + suffix, allowedName = "localhost" + suffix,
          handler = std::move(handler)](http::Request& req) {
    std::string host = req.header("Host").value_or("");
    if (host != allowedIP && !http::equalsIgnoreCase(host, allowedName)) {
      return http::plainText(403, "forbidden");
    }
    return handler(req);
  };
}

}  // namespace tamsel
