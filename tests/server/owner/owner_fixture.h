// A service on both databases, owners signed in through real HTTP, and kiosks that sync with
// it as the kiosk program does.
#pragma once

#include <nlohmann/json.hpp>

#include "server/owner/owner_client.h"
#include "server/support/server_test_support.h"
#include "service_http.h"
#include "store_codes.h"

namespace tamsel::test {

class OwnerTest : public testing::TestWithParam<Backend> {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    service_ = std::make_unique<TestService>(GetParam());
    ASSERT_EQ(service_->error(), "");
  }

  // A signed-up owner; `shop` receives the path of its shop ("/lojas/<id>").
  OwnerClient owner(const std::string& email, std::string* shop) {
    OwnerClient c(service_->base());
    HttpResult made = c.signUp(email, "segredo-forte-1");
    EXPECT_EQ(made.status, 303) << made.body;
    *shop = c.shopPath();
    c.get(*shop);  // picks up the session's form token
    return c;
  }

  // One sync exchange of the kiosk `storeCode` with `secret`.
  HttpResult sync(const std::string& storeCode, const std::string& secret,
                  const json& config = {{"kioskName", "Loja Centro"}}, json jobs = json::array(),
                  std::int64_t configVersion = 0) {
    json body = {{"storeCode", storeCode}, {"secret", secret}, {"platform", "Windows"},
                 {"appVersion", "1.0.0"},  {"config", config}, {"configVersion", configVersion},
                 {"jobs", std::move(jobs)}};
    return postJSON(service_->base() + "/api/kiosk/sync", body.dump());
  }

  // Pairs kiosk `storeCode` (which must have synced) with the owner's shop.
  HttpResult pair(OwnerClient& c, const std::string& shop, const std::string& storeCode,
                  const std::string& secret) {
    return c.post(shop + "/parear", {{"loja", storeCode}, {"pareamento", pairingCode(secret)}});
  }

  static json job(const std::string& id, const std::string& printedAt, std::int64_t cents,
                  std::int64_t pages, bool success, const std::string& method = "pix") {
    json j = {{"id", id},
              {"printedAt", printedAt},
              {"items", 1},
              {"pages", pages},
              {"copies", 1},
              {"totalPages", pages},
              {"amountCents", cents},
              {"paidWithPix", method == "pix" && cents > 0},
              {"pixPaymentId", nullptr},
              {"success", success}};
    if (cents > 0) {
      j["paymentMethod"] = method;
      j["paymentId"] = "pay-" + id;
      if (method == "pix") j["pixPaymentId"] = "pay-" + id;
    }
    return j;
  }

  void setLastSync(const std::string& storeCode, std::int64_t ms) {
    server::Database::Lease conn = service_->db().lease();
    ASSERT_TRUE(
        conn->run("UPDATE kiosks SET last_sync_at = $2 WHERE store_code = $1", {storeCode, ms})
            .ok());
  }

  std::unique_ptr<TestService> service_;
  const std::string store_ = "AEBA-GBAF";
  const std::string secret_ = "kiosk-secret-0123456789abcdef";
  const std::string otherStore_ = "MFRG-GZDF";
  const std::string otherSecret_ = "another-kiosk-secret-987654321";
};

// Returns true when `body` holds `text`.
inline bool shows(const std::string& body, const std::string& text) {
  return body.find(text) != std::string::npos;
}

}  // namespace tamsel::test
