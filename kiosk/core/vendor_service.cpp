/*
 * Picks the dashboard and relay base URLs from environment variables or built-in addresses. A test
 * override, guarded by a mutex, takes precedence over the dashboard address.
 */
#include "vendor_service.h"

#include <mutex>

#include "platform.h"

namespace tamsel {
namespace {

std::mutex testBaseMu;
std::string testBase;  // guarded by testBaseMu; "" when no test has set one

}  // namespace

std::string dashboardBase() {
  {
    std::lock_guard<std::mutex> lock(testBaseMu);
    // The override is checked on every call, before the cached value, so setting it works at any
    // time.
    if (!testBase.empty()) return testBase;
  }
  // The static initializer reads TAMSEL_SERVER once; later changes to the environment are ignored.
  static const std::string base = [] {
    std::string fromEnv = platform::getEnv("TAMSEL_SERVER");
    return fromEnv.empty() ? std::string(TAMSEL_BUILTIN_DASHBOARD_URL) : fromEnv;
  }();
  return base;
}

void setDashboardBaseForTests(std::string url) {
  std::lock_guard<std::mutex> lock(testBaseMu);
  testBase = std::move(url);
}

std::string relayBase() {
  std::string base = platform::getEnv("TAMSEL_RELAY_URL");
  // Only a value from the environment has trailing slashes stripped ("x//" becomes "x"); the
  // built-in address is returned unchanged.
  if (base.empty()) return TAMSEL_BUILTIN_RELAY_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace tamsel
