#include "admin_pin_routes.h"

#include <chrono>

#include "admin_lock.h"
#include "api_guard.h"
#include "api_json.h"

namespace tamsel {
namespace {

constexpr auto kAdminWindow = std::chrono::minutes(10);

void openAdminWindow(App& app) {
  std::lock_guard<std::mutex> lock(app.mu);
  app.adminUntil = app.now() + kAdminWindow;
}

http::Response answerError(int status, const std::string& message) {
  return writeJSON(status, OrderedJson{{"error", message}});
}

http::Response answerOk() {
  return writeJSON(200, OrderedJson{{"ok", true}});
}

bool pinIsSet(App& app) {
  return !app.store.Read().PinHash.empty();
}

}  // namespace

http::Response apiSetPin(App& app, http::Request& req) {
  std::string pin, confirm;
  readJSON(req, JsonFields().text("pin", &pin).text("confirm", &confirm));  // unreadable: empty
  // With no PIN yet the route stays open, so the staff can create the first one.
  if (pinIsSet(app) && !app.adminOK()) {
    return answerError(401, kAdminLockedMessage);
  }
  std::string problem = pinProblem(pin, confirm);
  if (!problem.empty()) return answerError(200, problem);
  {
    // A PIN change and the attempts take turns; the hash is made outside the store's lock.
    std::lock_guard<std::mutex> turn(app.pinMu);
    std::string hash = hashPin(pin);
    app.store.Update([&](State& s) {
      s.PinHash = hash;
      s.PinFailures = 0;
      s.LockedUntilMs = 0;
    });
  }
  openAdminWindow(app);
  return answerOk();
}

http::Response apiUnlock(App& app, http::Request& req) {
  std::string pin;
  readJSON(req, JsonFields().text("pin", &pin));  // unreadable: an empty, wrong PIN
  if (!pinIsSet(app)) return answerError(200, "Crie o PIN primeiro.");
  std::string problem = checkPin(app, pin);
  if (!problem.empty()) return answerError(200, problem);
  openAdminWindow(app);
  return answerOk();
}

http::Response apiLock(App& app) {
  {
    std::lock_guard<std::mutex> lock(app.mu);
    app.adminUntil = Clock::time_point{};
  }
  return answerOk();
}

}  // namespace tamsel
