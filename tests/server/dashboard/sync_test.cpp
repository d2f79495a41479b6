// The sync exchange over real HTTP, on both databases: registration, the secret, jobs stored
// once, settings changed on the service, pairing, the limits on wrong secrets and new store
// codes, and unpaired store codes forgotten.
#include "server/dashboard/dashboard_fixture.h"
#include "service_http.h"

namespace tamsel::test {
namespace {

using SyncTest = DashboardTest;
using nlohmann::json;

TEST_P(SyncTest, FirstExchangeRegistersTheKioskAndLaterOnesNeedItsSecret) {
  HttpResult first = sync(syncBody(store_, secret_));
  ASSERT_EQ(first.status, 200) << first.body;
  json answer = json::parse(first.body);
  EXPECT_EQ(answer["dashboardUrl"], service_->base() + "/painel/" + store_);
  EXPECT_FALSE(answer.contains("config"));
  EXPECT_EQ(sync(syncBody(store_, secret_)).status, 200);
  for (const std::string& wrong :
       {secret_ + "x", std::string("another-secret-of-length"), secret_.substr(1)}) {
    HttpResult refused = sync(syncBody(store_, wrong));
    EXPECT_EQ(refused.status, 401) << wrong;
    EXPECT_EQ(json::parse(refused.body).value("error", ""), "Quiosque não autorizado.");
  }
  // Only the secret's hash is kept.
  server::Database::Lease conn = service_->db().lease();
  server::SqlResult kept =
      conn->run("SELECT secret_hash, pairing_code FROM kiosks WHERE store_code = $1", {store_});
  ASSERT_EQ(kept.rows.size(), 1u);
  EXPECT_EQ(kept.rows[0].text(0).find(secret_), std::string::npos);
  EXPECT_EQ(kept.rows[0].text(1), pairingCode(secret_));
}

TEST_P(SyncTest, MalformedIdentitiesAndBodiesAreRefused) {
  EXPECT_EQ(sync(syncBody("AEBA-GBA1", secret_)).status, 400);  // 1 is not base32
  EXPECT_EQ(sync(syncBody("' OR 1=1 --", secret_)).status, 400);
  EXPECT_EQ(sync(syncBody(store_, "short")).status, 400);
  HttpResult notJson = postJSON(service_->base() + "/api/kiosk/sync", "<html>");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_NE(json::parse(notJson.body).value("error", ""), "");
}

TEST_P(SyncTest, JobsAreStoredOnceAndAppearForTheShopOncePaired) {
  json jobs = json::array({job("j-1"), job("j-2'; DROP TABLE jobs; --")});
  ASSERT_EQ(sync(syncBody(store_, secret_, jobs)).status, 200);
  // Delivered again (the kiosk lost the answer), plus a new one.
  jobs.push_back(job("j-3"));
  ASSERT_EQ(sync(syncBody(store_, secret_, jobs)).status, 200);
  server::ShopResult shop = server::createShop(service_->db(), "Papelaria Sol", 1);
  std::string error;
  auto before = server::shopJobs(service_->db(), shop.value, &error);
  ASSERT_TRUE(before) << error;
  EXPECT_TRUE(before->empty());
  std::string wrong = pairingCode(secret_) == "AAA-AAA" ? "BBB-BBB" : "AAA-AAA";
  EXPECT_NE(server::pairKiosk(service_->db(), shop.value, store_, wrong).error, "");
  ASSERT_EQ(server::pairKiosk(service_->db(), shop.value, store_, pairingCode(secret_)).error, "");
  auto after = server::shopJobs(service_->db(), shop.value, &error);
  ASSERT_TRUE(after) << error;
  ASSERT_EQ(after->size(), 3u);
  std::vector<std::string> ids;
  for (const auto& j : *after) ids.push_back((*j.find("id")).get<std::string>());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"j-1", "j-2'; DROP TABLE jobs; --", "j-3"}));
  EXPECT_EQ((*after)[0]["storeCode"], store_);
}

TEST_P(SyncTest, SettingsChangedOnTheServiceGoOutUntilTheKioskReportsTheirVersion) {
  ASSERT_EQ(sync(syncBody(store_, secret_, json::array(), 4)).status, 200);
  server::ShopResult v =
      server::changeKioskSetting(service_->db(), store_, "pricePerPageCents", OrderedJson(250));
  ASSERT_EQ(v.error, "");
  EXPECT_EQ(v.value, "5");  // above the version the kiosk applied
  ASSERT_EQ(server::changeKioskSetting(service_->db(), store_, "kioskName",
                                       OrderedJson("Sol'; DELETE FROM kiosks; --"))
                .error,
            "");
  json answer = json::parse(sync(syncBody(store_, secret_, json::array(), 4)).body);
  EXPECT_EQ(answer["configVersion"], 6);
  EXPECT_EQ(answer["config"],
            (json{{"kioskName", "Sol'; DELETE FROM kiosks; --"}, {"pricePerPageCents", 250}}));
  // Until the kiosk reports version 6 the settings keep coming.
  EXPECT_EQ(json::parse(sync(syncBody(store_, secret_, json::array(), 4)).body)["configVersion"],
            6);
  json settled = json::parse(sync(syncBody(store_, secret_, json::array(), 6)).body);
  EXPECT_FALSE(settled.contains("config"));
  // A later change carries only what changed since the version the kiosk has.
  ASSERT_EQ(server::changeKioskSetting(service_->db(), store_, "maxItems", OrderedJson(7)).error,
            "");
  json later = json::parse(sync(syncBody(store_, secret_, json::array(), 6)).body);
  EXPECT_EQ(later["configVersion"], 7);
  EXPECT_EQ(later["config"], (json{{"maxItems", 7}}));
  // What the kiosk reports is kept.
  std::string error;
  auto reported = server::reportedSettings(service_->db(), store_, &error);
  ASSERT_TRUE(reported) << error;
  EXPECT_EQ(reported->second, 6);
  EXPECT_EQ(reported->first["pricePerPageCents"], 150);
  EXPECT_NE(server::changeKioskSetting(service_->db(), store_, "adminPin", OrderedJson("1")).error,
            "");
}

// Wrong secrets are counted per address and per store code; past either limit a wrong secret
// gets 429, while the right one always syncs.
TEST_P(SyncTest, WrongSecretsAreLimitedPerAddressAndStoreCodeButNeverStopTheRightOne) {
  server::DashboardOptions options;
  options.failuresPerWindow = 3;
  start(options);
  ASSERT_EQ(sync(syncBody(store_, secret_)).status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sync(syncBody(store_, secret_ + "x")).status, 401);
  HttpResult limited = sync(syncBody(store_, secret_ + "y"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(json::parse(limited.body).value("error", ""),
            "Muitas tentativas. Aguarde alguns minutos e tente de novo.");
  EXPECT_EQ(sync(syncBody(store_, secret_)).status, 200);
  // From another address the store code's own count holds; another store code is free there.
  std::string url = service_->base() + "/api/kiosk/sync";
  EXPECT_EQ(postJSON(url, syncBody(store_, secret_ + "z").dump(), "127.0.0.2").status, 429);
  EXPECT_EQ(postJSON(url, syncBody("BBBB-BBBB", secret_).dump(), "127.0.0.2").status, 200);
  EXPECT_EQ(postJSON(url, syncBody("BBBB-BBBB", secret_ + "x").dump(), "127.0.0.2").status, 401);
}

// A customer on the shop's Wi-Fi shares the kiosk's public address: twenty wrong secrets for
// the kiosk's store code do not stop the kiosk's own sync or its voucher redemptions.
TEST_P(SyncTest, ANeighboursWrongSecretsNeverStopTheKiosk) {
  std::string shop = pairedShop(store_, secret_);
  std::string code = server::createVoucher(service_->db(), shop, 1000, "", 1).value;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(sync(syncBody(store_, "neighbour-guess-" + std::to_string(1000 + i))).status, 401);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sync(syncBody(store_, "neighbour-guess-" + std::to_string(2000 + i))).status, 429);
  }
  HttpResult own = sync(syncBody(store_, secret_, json::array({job("after-neighbour")})));
  EXPECT_EQ(own.status, 200) << own.body;
  HttpResult redeemed = voucher({{"action", "redeem"},
                                 {"storeCode", store_},
                                 {"secret", secret_},
                                 {"code", code},
                                 {"amountCents", 300},
                                 {"ref", "after-neighbour"}});
  EXPECT_EQ(redeemed.status, 200) << redeemed.body;
  EXPECT_EQ(json::parse(redeemed.body).value("balanceCents", -1), 700);
  // The neighbour's wrong voucher secrets do not count against the kiosk's voucher guesses.
  for (int i = 0; i < 25; ++i) {
    HttpResult guess = voucher({{"action", "redeem"},
                                {"storeCode", store_},
                                {"secret", "neighbour-guess-" + std::to_string(3000 + i)},
                                {"code", code},
                                {"amountCents", 1},
                                {"ref", "n-" + std::to_string(i)}});
    EXPECT_TRUE(guess.status == 401 || guess.status == 429) << guess.status;
  }
  HttpResult again = voucher({{"action", "redeem"},
                              {"storeCode", store_},
                              {"secret", secret_},
                              {"code", code},
                              {"amountCents", 100},
                              {"ref", "after-neighbour-2"}});
  EXPECT_EQ(again.status, 200) << again.body;
}

// First exchanges register store codes only a few times per address; known kiosks there keep
// syncing, and other addresses keep registering.
TEST_P(SyncTest, RegistrationsAreLimitedPerAddress) {
  server::DashboardOptions options;
  options.registrationsPerWindow = 3;
  start(options);
  const std::string codes[] = {"AAAA-AAAA", "AAAA-AAAB", "AAAA-AAAC", "AAAA-AAAD"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sync(syncBody(codes[i], secret_)).status, 200) << i;
  HttpResult refused = sync(syncBody(codes[3], secret_, json::array({job("j-1")})));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(json::parse(refused.body).value("error", ""),
            "Muitas tentativas. Aguarde alguns minutos e tente de novo.");
  {
    server::Database::Lease conn = service_->db().lease();
    server::SqlResult rows = conn->run("SELECT COUNT(*) FROM kiosks", {});
    ASSERT_TRUE(rows.ok()) << rows.error;
    EXPECT_EQ(rows.rows[0].integer(0), 3);
    server::SqlResult jobs = conn->run("SELECT COUNT(*) FROM jobs", {});
    EXPECT_EQ(jobs.rows[0].integer(0), 0);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sync(syncBody(codes[i], secret_)).status, 200) << i;
  EXPECT_EQ(postJSON(service_->base() + "/api/kiosk/sync", syncBody(codes[3], secret_).dump(),
                     "127.0.0.2")
                .status,
            200);
}

// Store codes that were never paired are forgotten, rows and jobs, after 30 days without a
// sync; paired kiosks and recent ones stay whatever their age.
TEST_P(SyncTest, UnpairedStoreCodesAreForgottenAfterThirtyDaysWithoutSync) {
  const std::string quiet = "AAAA-AAAA";
  const std::string recent = "AAAA-AAAB";
  const std::string paired = "AAAA-AAAC";
  for (const std::string& code : {quiet, recent}) {
    ASSERT_EQ(sync(syncBody(code, secret_, json::array({job("j-" + code)}))).status, 200);
  }
  pairedShop(paired, secret_);
  ASSERT_EQ(sync(syncBody(paired, secret_, json::array({job("j-paired")}))).status, 200);
  ASSERT_EQ(server::changeKioskSetting(service_->db(), quiet, "maxItems", OrderedJson(7)).error,
            "");
  auto age = [&](const std::string& code, std::int64_t ms) {
    server::Database::Lease conn = service_->db().lease();
    ASSERT_TRUE(conn->run("UPDATE kiosks SET last_sync_at = $2 WHERE store_code = $1",
                          {code, server::nowMs() - ms})
                    .ok());
  };
  const std::int64_t day = 24LL * 60 * 60 * 1000;
  age(quiet, 31 * day);
  age(recent, 29 * day);
  age(paired, 400 * day);
  service_->service().sweepNow();
  auto count = [&](const char* table, const std::string& code) {
    server::Database::Lease conn = service_->db().lease();
    server::SqlResult r =
        conn->run(std::string("SELECT COUNT(*) FROM ") + table + " WHERE store_code = $1", {code});
    EXPECT_TRUE(r.ok()) << r.error;
    return r.ok() ? r.rows[0].integer(0) : -1;
  };
  EXPECT_EQ(count("kiosks", quiet), 0);
  EXPECT_EQ(count("jobs", quiet), 0);
  EXPECT_EQ(count("kiosk_settings", quiet), 0);
  EXPECT_EQ(count("kiosks", recent), 1);
  EXPECT_EQ(count("jobs", recent), 1);
  EXPECT_EQ(count("kiosks", paired), 1);
  EXPECT_EQ(count("jobs", paired), 1);
  // The forgotten store code is free again: its next first exchange registers it anew, with
  // whatever secret it brings.
  EXPECT_EQ(sync(syncBody(quiet, "another-secret-of-this-kiosk")).status, 200);
  EXPECT_EQ(count("kiosks", quiet), 1);
}

TEST_P(SyncTest, ThePairingCodeIsTheOneTheKioskShows) {
  // The kiosk's own derivation (common/store_codes) and a known value of it.
  ASSERT_EQ(sync(syncBody(store_, secret_)).status, 200);
  server::ShopResult shop = server::createShop(service_->db(), "Loja", 1);
  std::string shown = pairingCode(secret_);
  std::string lower = shown;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(server::pairKiosk(service_->db(), shop.value, "aeba-gbaf", lower).error, "");
  EXPECT_NE(server::pairKiosk(service_->db(), shop.value, "BBBB-BBBB", shown).error, "");
}

INSTANTIATE_TEST_SUITE_P(Backends, SyncTest, testing::Values(Backend::sqlite, Backend::postgres),
                         backendName);

}  // namespace
}  // namespace tamsel::test
