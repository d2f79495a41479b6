// Start-up of the kiosk service: data folder, log, the folder's lock, state, key, listener,
// jobs folder, App, server and background tasks, in that order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api_routes.h"
#include "app.h"
#include "http_server.h"
#include "platform.h"
#include "state.h"

namespace tamsel {

struct ServiceOptions {
  std::string dataDir;
  std::uint16_t port = kServicePort;  // 0: the system chooses (tests)
  bool startBrowser = true;
  bool startSync = true;
  // Lets tests put routes of their own into the table.
  std::function<void(App&, std::vector<ApiRoute>&)> addRoutes;
};

class KioskService {
 public:
  struct StartResult {
    std::unique_ptr<KioskService> service;  // set when serving has begun
    int exitStatus = 0;  // when not serving: 1 bad folder or state, 0 already running
    std::string error;   // when not serving: why
  };

  // Runs the start-up sequence; serving goes on on background threads.
  static StartResult start(const ServiceOptions& options);

  ~KioskService();
  App& app() { return *app_; }
  std::uint16_t port() const { return server_->port(); }
  // Stops serving (tests only: the kiosk itself ends through App::quit).
  void stop();

 private:
  KioskService() = default;
  platform::FileLock lock_;  // first member: released after everything else is gone
  std::unique_ptr<Store> store_;
  std::unique_ptr<App> app_;
  std::unique_ptr<http::Server> server_;
};

// Runs the kiosk program: the data folder from the OS, port 47800 (TAMSEL_TEST_API_PORT: another,
// for tests), browser unless TAMSEL_NO_BROWSER is set. Returns the process exit status when it
// does not serve.
int runKiosk();

}  // namespace tamsel
