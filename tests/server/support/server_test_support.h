// What the vendor service's tests share: both database back-ends (a SQLite file, or a fresh
// database in the private PostgreSQL cluster that CTest starts for the run), and the real
// service serving on a loopback port.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server_service.h"
#include "support/temp_dir.h"
#include "support/test_http.h"

namespace tamsel::test {

enum class Backend { sqlite, postgres };

// Names the back-end in test names: "sqlite", "postgres".
std::string backendName(const testing::TestParamInfo<Backend>& info);

// Prints the back-end in test output.
void PrintTo(Backend backend, std::ostream* out);

// Returns the admin URL of the private PostgreSQL cluster of this test run, or "" with the
// reason in `why`.
std::string clusterURL(std::string* why);

// A fresh, empty database for one test, dropped afterwards.
class TestDatabase {
 public:
  explicit TestDatabase(Backend backend);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Returns "" when the database is ready, else why it is not.
  const std::string& error() const { return error_; }
  const std::string& url() const { return url_; }
  // A folder of this test (the SQLite file lives here).
  const std::string& dataDir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string url_;
  std::string adminURL_;
  std::string name_;
  std::string error_;
};

// The real service, in this process, on a free loopback port, on a fresh database.
class TestService {
 public:
  explicit TestService(Backend backend, server::RelayOptions relay = {},
                       server::DashboardOptions dashboard = {}, server::ServerOptions options = {},
                       server::OwnerOptions owner = {});
  ~TestService();

  // Returns "" when serving, else why not.
  const std::string& error() const { return error_; }
  // Returns "http://127.0.0.1:" + port.
  std::string base() const;
  server::Service& service() { return *service_; }
  server::Database& db() { return service_->database(); }
  const TestDatabase& database() const { return database_; }

 private:
  TestDatabase database_;
  std::unique_ptr<server::Service> service_;
  std::string error_;
};

// Returns `value` as a JSON body call to `url`, sent from local address `from` ("" any).
HttpResult postJSON(const std::string& url, const std::string& body, const std::string& from = "");

}  // namespace tamsel::test
