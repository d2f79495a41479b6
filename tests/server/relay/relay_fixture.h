// The relay over real HTTP on loopback, on both databases: a fresh service per test, and the
// requests that a kiosk's relay client and a phone's page send.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http_types.h"
#include "server/support/server_test_support.h"

namespace tamsel::test {

// A relay session as its opening answers it.
struct Session {
  std::string code;
  std::string secret;
  std::string url;
};

class RelayFixture : public testing::TestWithParam<Backend> {
 protected:
  using json = nlohmann::json;

  // Starts a service with the relay's `relay` options.
  void start(server::RelayOptions relay = {}) {
    service_ = std::make_unique<TestService>(GetParam(), relay);
    ASSERT_EQ(service_->error(), "");
  }
  // Starts a service with the program's `options`.
  void start(server::ServerOptions options) {
    service_ = std::make_unique<TestService>(GetParam(), server::RelayOptions{},
                                             server::DashboardOptions{}, options);
    ASSERT_EQ(service_->error(), "");
  }

  // Returns the service's address.
  std::string base() const { return service_->base(); }
  // Returns the folder of the relay's files (SQLite).
  std::string folder() const { return service_->database().dataDir() + "/relay-files"; }

  // Opens a session as a kiosk does; an empty session when refused.
  Session open(const std::string& kioskName = "Loja Centro") {
    HttpResult r = postJSON(base() + "/api/relay/session", json{{"kioskName", kioskName}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body, nullptr, false);
    if (!j.is_object()) return {};
    return {j.value("code", ""), j.value("secret", ""), j.value("url", "")};
  }

  // Sends `body` as the phone's upload of `name` with media type `type`.
  HttpResult upload(const Session& s, const std::string& name, const std::string& type,
                    const std::string& body) {
    std::string query = name.empty() ? "" : "?name=" + http::percentEncode(name);
    return fetch({"POST", s.url + "/upload" + query, {{"Content-Type", type}}, body});
  }

  // Sends the kiosk's `method` to the session's path + `suffix` with `secret`.
  HttpResult kiosk(const std::string& method, const Session& s, const std::string& suffix,
                   const std::string& secret) {
    return fetch({method,
                  base() + "/api/relay/session/" + s.code + suffix,
                  {{"Authorization", "Bearer " + secret}},
                  std::nullopt});
  }
  // The same with the session's own secret.
  HttpResult kiosk(const std::string& method, const Session& s, const std::string& suffix = "") {
    return kiosk(method, s, suffix, s.secret);
  }

  // Returns the session's files as the kiosk lists them.
  json listed(const Session& s) {
    HttpResult r = kiosk("GET", s, "/files");
    EXPECT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() ? j["files"] : json();
  }

  // Returns how many rows of relay files and of stored chunks are left.
  std::int64_t storedRows() {
    server::Database::Lease conn = service_->db().lease();
    return conn
        ->run("SELECT (SELECT COUNT(*) FROM relay_files) + (SELECT COUNT(*) FROM relay_chunks)", {})
        .rows[0]
        .integer(0);
  }

  std::unique_ptr<TestService> service_;
};

}  // namespace tamsel::test
