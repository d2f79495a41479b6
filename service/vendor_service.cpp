/*
 * Chooses the dashboard and relay base URLs from environment variables, falling back to the
 * built-in URLs.
 */
#include "vendor_service.h"

#include "platform.h"

namespace tamsel {

std::string dashboardBase() {
  // The value is computed once per process, so later changes to the variable are ignored.
  static const std::string base = [] {
    std::string fromEnv = platform::getEnv("TAMSEL_SERVER");
    return fromEnv.empty() ? std::string(TAMSEL_BUILTIN_DASHBOARD_URL) : fromEnv;
  }();
  return base;
}

std::string relayBase() {
  std::string base = platform::getEnv("TAMSEL_RELAY_URL");
  if (base.empty()) return TAMSEL_BUILTIN_RELAY_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace tamsel
