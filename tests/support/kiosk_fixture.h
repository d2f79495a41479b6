// A kiosk service started in this process on a port the system chooses, with its own data
// folder, so test suites run side by side.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kiosk_service.h"
#include "support/fake_printer.h"
#include "support/temp_dir.h"
#include "support/test_http.h"

namespace tamsel::test {

class KioskFixture : public ::testing::Test {
 protected:
  // Starts the service; `addRoutes` may put test routes into the table.
  void startKiosk(std::function<void(App&, std::vector<ApiRoute>&)> addRoutes = nullptr) {
    ServiceOptions options;
    options.dataDir = data.path();
    options.port = 0;
    options.startBrowser = false;
    options.startSync = false;
    options.addRoutes = std::move(addRoutes);
    auto started = KioskService::start(options);
    ASSERT_TRUE(started.service) << started.error;
    service = std::move(started.service);
    // A ready printer whatever the machine has: tests that need another state set `printer`.
    service->app().printer.useQueries(printer.queries());
  }

  void SetUp() override { startKiosk(); }
  void TearDown() override {
    if (service) service->stop();
  }

  App& app() { return service->app(); }
  std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(service->port()) + path;
  }
  // A call of the kiosk screen: the right key in X-Kiosk-Key.
  HttpResult call(const std::string& path, std::optional<std::string> jsonBody = std::nullopt) {
    HttpCall c;
    c.url = url(path);
    c.headers = {{"X-Kiosk-Key", app().key}};
    if (jsonBody) {
      c.method = "POST";
      c.body = jsonBody;
      c.headers.emplace_back("Content-Type", "application/json");
    }
    return fetch(c);
  }

  TempDir data;
  FakePrinter printer;
  std::unique_ptr<KioskService> service;
};

}  // namespace tamsel::test
