// A service on both databases with a kiosk identity and the requests a kiosk sends.
#pragma once

#include <nlohmann/json.hpp>

#include "server/support/server_test_support.h"
#include "shops.h"
#include "store_codes.h"

namespace tamsel::test {

// Each test runs once per Backend parameter. SetUp builds a default service, and a test that needs
// other limits calls start again, which replaces service_ with a new one on the same backend.
class DashboardTest : public testing::TestWithParam<Backend> {
 protected:
  using json = nlohmann::json;

  void SetUp() override { start(); }
  // The ASSERT inside this void helper ends only this call on failure, so a test that calls start
  // should not rely on service_ being usable after a failed start.
  void start(server::DashboardOptions options = {}) {
    service_ = std::make_unique<TestService>(GetParam(), server::RelayOptions{}, options);
    ASSERT_EQ(service_->error(), "");
  }

  // A sync body as the kiosk builds it.
  json syncBody(const std::string& storeCode, const std::string& secret, json jobs = json::array(),
                std::int64_t configVersion = 0) {
    // The default body carries configVersion 0 and no jobs. The config block is the kiosk's own
    // settings, which the service keeps as what the kiosk reports.
    return {{"storeCode", storeCode},
            {"secret", secret},
            {"platform", "Windows"},
            {"appVersion", "1.0.0"},
            {"config", {{"kioskName", "Loja Centro"}, {"pricePerPageCents", 150}}},
            {"configVersion", configVersion},
            {"jobs", jobs}};
  }

  HttpResult sync(const json& body) {
    return postJSON(service_->base() + "/api/kiosk/sync", body.dump());
  }

  HttpResult voucher(const json& body) {
    return postJSON(service_->base() + "/api/kiosk/voucher", body.dump());
  }

  // The totals are self-consistent: 1 item of 2 pages times 1 copy gives totalPages 2. Cents
  // default to 300.
  static json job(const std::string& id, std::int64_t cents = 300) {
    return {{"id", id},
            {"printedAt", "2026-12-15T10:00:00-03:00"},
            {"items", 1},
            {"pages", 2},
            {"copies", 1},
            {"totalPages", 2},
            {"amountCents", cents},
            {"paidWithPix", false},
            {"pixPaymentId", nullptr},
            {"success", true}};
  }

  // Registers the kiosk with a first exchange and pairs it with a new shop; returns the shop.
  std::string pairedShop(const std::string& storeCode, const std::string& secret) {
    // EXPECT rather than ASSERT lets the helper still return the shop's value after a failed step,
    // so the calling test continues and reports the failure.
    EXPECT_EQ(sync(syncBody(storeCode, secret)).status, 200);
    server::ShopResult shop = server::createShop(service_->db(), "Papelaria Sol", 1);
    EXPECT_EQ(shop.error, "");
    server::ShopResult paired =
        server::pairKiosk(service_->db(), shop.value, storeCode, pairingCode(secret));
    EXPECT_EQ(paired.error, "");
    return shop.value;
  }

  std::unique_ptr<TestService> service_;
  // Every test shares this one store code and secret unless it passes others.
  const std::string store_ = "AEBA-GBAF";
  const std::string secret_ = "kiosk-secret-0123456789abcdef";
};

}  // namespace tamsel::test
