// The sync exchange over real HTTP, on both databases: registration, the secret, jobs stored
// once, settings changed on the service, pairing, the limits on wrong secrets and new store
// codes, and unpaired store codes forgotten.
#include <map>

#include "civil_time.h"
#include "job_record.h"
#include "job_summaries.h"
#include "server/dashboard/dashboard_fixture.h"
#include "service_http.h"

namespace tamsel::test {
namespace {

using SyncTest = DashboardTest;
using nlohmann::json;

// The exchange's answer carries no config block here, because nothing has been changed on the
// service for this kiosk.
TEST_P(SyncTest, FirstExchangeRegistersTheKioskAndLaterOnesNeedItsSecret) {
  HttpResult first = sync(syncBody(store_, secret_));
  ASSERT_EQ(first.status, 200) << first.body;
  json answer = json::parse(first.body);
  EXPECT_EQ(answer["dashboardUrl"], service_->base() + "/painel/" + store_);
  EXPECT_FALSE(answer.contains("config"));
  EXPECT_EQ(sync(syncBody(store_, secret_)).status, 200);
  // After registration, each of three near misses gets 401 with the same message: one char longer,
  // entirely different, and one char shorter.
  for (const std::string& wrong :
       {secret_ + "x", std::string("another-secret-of-length"), secret_.substr(1)}) {
    HttpResult refused = sync(syncBody(store_, wrong));
    EXPECT_EQ(refused.status, 401) << wrong;
    EXPECT_EQ(json::parse(refused.body).value("error", ""), "Quiosque não autorizado.");
  }
  // Only the secret's hash is kept.
  server::Database::Lease conn = service_->db().lease();
  // The stored hash must not contain the secret as a substring, and the pairing code stored is the
  // one derived from the secret.
  server::SqlResult kept =
      conn->run("SELECT secret_hash, pairing_code FROM kiosks WHERE store_code = $1", {store_});
  ASSERT_EQ(kept.rows.size(), 1u);
  EXPECT_EQ(kept.rows[0].text(0).find(secret_), std::string::npos);
  EXPECT_EQ(kept.rows[0].text(1), pairingCode(secret_));
}

TEST_P(SyncTest, MalformedIdentitiesAndBodiesAreRefused) {
  // Both a malformed code and a quoted SQL-like text are refused at the door with 400, as is a
  // secret that is too short.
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
  // j-1 and j-2 are sent a second time alongside j-3, yet the shop later sees 3 jobs, not 5.
  ASSERT_EQ(sync(syncBody(store_, secret_, jobs)).status, 200);
  server::ShopResult shop = server::createShop(service_->db(), "Papelaria Sol", 1);
  std::string error;
  // Before pairing, the shop sees none of the kiosk's jobs, although they are already stored.
  auto before = server::shopJobs(service_->db(), shop.value, &error);
  ASSERT_TRUE(before) << error;
  EXPECT_TRUE(before->empty());
  // Whatever the real pairing code is, this picks a different one, so the refusal cannot pass by
  // coincidence.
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
  // The kiosk reports version 4. The two changes below take the version to 5, then 6.
  ASSERT_EQ(sync(syncBody(store_, secret_, json::array(), 4)).status, 200);
  server::ShopResult v =
      server::changeKioskSetting(service_->db(), store_, "pricePerPageCents", OrderedJson(250));
  ASSERT_EQ(v.error, "");
  EXPECT_EQ(v.value, "5");  // above the version the kiosk applied
  ASSERT_EQ(server::changeKioskSetting(service_->db(), store_, "kioskName",
                                       OrderedJson("Sol'; DELETE FROM kiosks; --"))
                .error,
            "");
  // Still at version 4, the kiosk gets both changes at once under version 6.
  json answer = json::parse(sync(syncBody(store_, secret_, json::array(), 4)).body);
  EXPECT_EQ(answer["configVersion"], 6);
  EXPECT_EQ(answer["config"],
            (json{{"kioskName", "Sol'; DELETE FROM kiosks; --"}, {"pricePerPageCents", 250}}));
  // Until the kiosk reports version 6 the settings keep coming.
  EXPECT_EQ(json::parse(sync(syncBody(store_, secret_, json::array(), 4)).body)["configVersion"],
            6);
  // Reporting version 6 means nothing is pending, so the answer has no config block.
  json settled = json::parse(sync(syncBody(store_, secret_, json::array(), 6)).body);
  EXPECT_FALSE(settled.contains("config"));
  // A later change carries only what changed since the version the kiosk has.
  ASSERT_EQ(server::changeKioskSetting(service_->db(), store_, "maxItems", OrderedJson(7)).error,
            "");
  // The third change gets version 7. The kiosk at 6 receives only maxItems, not the earlier two
  // keys.
  json later = json::parse(sync(syncBody(store_, secret_, json::array(), 6)).body);
  EXPECT_EQ(later["configVersion"], 7);
  EXPECT_EQ(later["config"], (json{{"maxItems", 7}}));
  // What the kiosk reports is kept.
  std::string error;
  // The pair holds what the kiosk itself sent and the version it reported. The price is its own
  // 150, not the service's 250.
  auto reported = server::reportedSettings(service_->db(), store_, &error);
  ASSERT_TRUE(reported) << error;
  EXPECT_EQ(reported->second, 6);
  EXPECT_EQ(reported->first["pricePerPageCents"], 150);
  // adminPin cannot be changed from the service, so the call returns an error.
  EXPECT_NE(server::changeKioskSetting(service_->db(), store_, "adminPin", OrderedJson("1")).error,
            "");
}

// Wrong secrets are counted per address and per store code; past either limit a wrong secret
// gets 429, while the right one always syncs.
TEST_P(SyncTest, WrongSecretsAreLimitedPerAddressAndStoreCodeButNeverStopTheRightOne) {
  server::DashboardOptions options;
  options.failuresPerWindow = 3;
  // start replaces the default service with one allowing 3 wrong secrets per window.
  start(options);
  ASSERT_EQ(sync(syncBody(store_, secret_)).status, 200);
  // Three wrong secrets reach the limit. The fourth, even with a different wrong value, gets 429.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sync(syncBody(store_, secret_ + "x")).status, 401);
  HttpResult limited = sync(syncBody(store_, secret_ + "y"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(json::parse(limited.body).value("error", ""),
            "Muitas tentativas. Aguarde alguns minutos e tente de novo.");
  // The right secret syncs even while the store code is over its limit.
  EXPECT_EQ(sync(syncBody(store_, secret_)).status, 200);
  // From another address the store code's own count holds; another store code is free there.
  std::string url = service_->base() + "/api/kiosk/sync";
  EXPECT_EQ(postJSON(url, syncBody(store_, secret_ + "z").dump(), "127.0.0.2").status, 429);
  // An unknown code from the new address registers, and its first wrong secret is a plain 401
  // since neither count is full.
  EXPECT_EQ(postJSON(url, syncBody("BBBB-BBBB", secret_).dump(), "127.0.0.2").status, 200);
  EXPECT_EQ(postJSON(url, syncBody("BBBB-BBBB", secret_ + "x").dump(), "127.0.0.2").status, 401);
}

// A customer on the shop's Wi-Fi shares the kiosk's public address: twenty wrong secrets for
// the kiosk's store code do not stop the kiosk's own sync or its voucher redemptions.
TEST_P(SyncTest, ANeighboursWrongSecretsNeverStopTheKiosk) {
  std::string shop = pairedShop(store_, secret_);
  // A voucher of 1000 cents for the paired shop, used below to show redemptions still work.
  std::string code = server::createVoucher(service_->db(), shop, 1000, "", 1).value;
  for (int i = 0; i < 20; ++i) {
    // With the default options, twenty wrong secrets are answered 401 and the following five 429,
    // all from the kiosk's own address.
    EXPECT_EQ(sync(syncBody(store_, "neighbour-guess-" + std::to_string(1000 + i))).status, 401);
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sync(syncBody(store_, "neighbour-guess-" + std::to_string(2000 + i))).status, 429);
  }
  HttpResult own = sync(syncBody(store_, secret_, json::array({job("after-neighbour")})));
  EXPECT_EQ(own.status, 200) << own.body;
  // Redeeming 300 of the voucher's 1000 cents leaves a balance of 700.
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
    // Either refusal is accepted here. What matters is the right secret's redemption below.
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
  // Only 3 new store codes may be registered per address in a window.
  options.registrationsPerWindow = 3;
  start(options);
  const std::string codes[] = {"AAAA-AAAA", "AAAA-AAAB", "AAAA-AAAC", "AAAA-AAAD"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sync(syncBody(codes[i], secret_)).status, 200) << i;
  // The fourth new code is refused with 429, and the job it carried is not stored: the tables
  // below hold 3 kiosks and 0 jobs.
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
  // Already registered codes keep syncing from the address that hit the limit.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sync(syncBody(codes[i], secret_)).status, 200) << i;
  // The refused code registers from another address, whose own count is untouched.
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
  // quiet and recent each register with one job.
  for (const std::string& code : {quiet, recent}) {
    ASSERT_EQ(sync(syncBody(code, secret_, json::array({job("j-" + code)}))).status, 200);
  }
  pairedShop(paired, secret_);
  ASSERT_EQ(sync(syncBody(paired, secret_, json::array({job("j-paired")}))).status, 200);
  // Gives quiet a settings row, so the sweep must remove kiosk_settings rows as well as kiosk and
  // job rows.
  ASSERT_EQ(server::changeKioskSetting(service_->db(), quiet, "maxItems", OrderedJson(7)).error,
            "");
  // Moves a kiosk's last sync back by ms from now, directly in the table.
  auto age = [&](const std::string& code, std::int64_t ms) {
    server::Database::Lease conn = service_->db().lease();
    ASSERT_TRUE(conn->run("UPDATE kiosks SET last_sync_at = $2 WHERE store_code = $1",
                          {code, server::nowMs() - ms})
                    .ok());
  };
  // One day in milliseconds: 24 × 60 × 60 × 1000 = 86,400,000.
  const std::int64_t day = 24LL * 60 * 60 * 1000;
  // 31 days is past the 30-day limit and 29 is within it. The paired kiosk at 400 days must
  // survive because it is paired.
  age(quiet, 31 * day);
  age(recent, 29 * day);
  age(paired, 400 * day);
  // Runs the sweep at once instead of waiting for its schedule.
  service_->service().sweepNow();
  auto count = [&](const char* table, const std::string& code) {
    server::Database::Lease conn = service_->db().lease();
    server::SqlResult r =
        conn->run(std::string("SELECT COUNT(*) FROM ") + table + " WHERE store_code = $1", {code});
    EXPECT_TRUE(r.ok()) << r.error;
    // -1 stands for a failed query, which the EXPECT above has already reported.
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

// Text of `depth` nested arrays.
std::string deepArrays(std::size_t depth) {
  // For depth 3 this gives "[[[]]]".
  return std::string(depth, '[') + std::string(depth, ']');
}

std::int64_t storedJobs(server::Database& db) {
  server::Database::Lease conn = db.lease();
  server::SqlResult r = conn->run("SELECT COUNT(*) FROM jobs", {});
  EXPECT_EQ(r.error, "");
  // -1 when the count query returned no row.
  return r.rows.empty() ? -1 : r.rows[0].integer(0);
}

TEST_P(SyncTest, DeeplyNestedBodiesAreRefusedAndTheServiceGoesOn) {
  ASSERT_EQ(sync(syncBody(store_, secret_)).status, 200);
  // 200,000 nested arrays, placed once inside a job and once inside the config.
  std::string deep = deepArrays(200000);
  std::string inJob = R"({"storeCode":")" + store_ + R"(","secret":")" + secret_ +
                      R"(","config":{},"configVersion":0,"jobs":[{"id":"j-1","extra":)" + deep +
                      "}]}";
  std::string inConfig = R"({"storeCode":")" + store_ + R"(","secret":")" + secret_ +
                         R"(","config":{"kioskName":)" + deep + R"(},"jobs":[]})";
  for (const std::string& body : {inJob, inConfig}) {
    HttpResult r = postJSON(service_->base() + "/api/kiosk/sync", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), "Pedido inválido.");
  }
  // 64 levels in all are still read; the job keeps only its own fields.
  json shallow = syncBody(store_, secret_, json::array({job("j-2")}));
  // jobs[0].extra sits three levels deep (root object, jobs array, job object), so 61 arrays there
  // make 64 levels in all.
  shallow["jobs"][0]["extra"] = json::parse(deepArrays(61));
  EXPECT_EQ(sync(shallow).status, 200);
  HttpResult after = sync(syncBody(store_, secret_, json::array({job("j-3")})));
  EXPECT_EQ(after.status, 200) << after.body;
  // Only j-2 and j-3 are stored; the registering exchange carried no jobs.
  EXPECT_EQ(storedJobs(service_->db()), 2);
}

// One field of one job, and whether the exchange is taken.
struct BoundCase {
  const char* key;
  json value;
  bool taken;
};

TEST_P(SyncTest, CountsAndAmountsOutsideTheirBoundsAreRefusedAtTheDoor) {
  ASSERT_EQ(sync(syncBody(store_, secret_)).status, 200);
  // Bounds traced by the cases: amountCents 0 to 1,000,000,000 or null; pages, copies and items up
  // to 100,000; totalPages and colorPages up to 10,000,000,000. Strings, booleans, arrays,
  // negatives and any float are refused, even 300.0, as is 18446744073709551615, the largest
  // unsigned 64-bit value.
  const std::vector<BoundCase> cases = {{"amountCents", 1000000000, true},
                                        {"amountCents", 1000000001, false},
                                        {"amountCents", 1000000000000000, false},
                                        {"amountCents", -1, false},
                                        {"amountCents", "300", false},
                                        {"amountCents", 300.0, false},
                                        {"amountCents", 1.5, false},
                                        {"amountCents", true, false},
                                        {"amountCents", nullptr, true},
                                        {"amountCents", 0, true},
                                        {"pages", 100000, true},
                                        {"pages", 100001, false},
                                        {"copies", 100000, true},
                                        {"copies", -1, false},
                                        {"items", 100000, true},
                                        {"items", json::array({1}), false},
                                        {"totalPages", 10000000000, true},
                                        {"totalPages", 10000000001, false},
                                        {"totalPages", 18446744073709551615u, false},
                                        {"colorPages", 10000000000, true},
                                        {"colorPages", 10000000001, false},
                                        {"colorPages", -1, false},
                                        {"grayPages", 0, true},
                                        {"grayPages", 2.5, false},
                                        {"grayPages", "3", false}};
  std::int64_t kept = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json one = job("bound-" + std::to_string(i));
    one[cases[i].key] = cases[i].value;
    // Each exchange pairs a good job with the tested one, so an accepted case adds 2 rows to kept
    // and a refused one adds none.
    HttpResult r =
        sync(syncBody(store_, secret_, json::array({job("fine-" + std::to_string(i)), one})));
    SCOPED_TRACE(std::string(cases[i].key) + " " + cases[i].value.dump());
    if (cases[i].taken) {
      EXPECT_EQ(r.status, 200) << r.body;
      kept += 2;
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), "Pedido inválido.");
    }
    // A refused exchange stores nothing, not even its good job.
    EXPECT_EQ(storedJobs(service_->db()), kept);
  }
  // configVersion is refused when negative, a string, 1,000,000,000,000,001, or fractional.
  for (const json& version : {json(-1), json("4"), json(1000000000000001), json(2.5)}) {
    json body = syncBody(store_, secret_);
    body["configVersion"] = version;
    EXPECT_EQ(sync(body).status, 400) << version;
  }
  // The wrong type for a known field of the exchange itself.
  for (const char* key : {"jobs", "config", "storeCode"}) {
    json body = syncBody(store_, secret_);
    // Setting jobs, config or storeCode to a number must be refused rather than ignored.
    body[key] = 7;
    EXPECT_EQ(sync(body).status, 400) << key;
  }
}

TEST_P(SyncTest, TenThousandJobsOfHugeAmountsAreRefusedAtTheDoor) {
  ASSERT_EQ(sync(syncBody(store_, secret_)).status, 200);
  json jobs = json::array();
  // Each job is within the 500-job limit's spirit only in count; every one carries
  // 1,000,000,000,000,000 cents, past the amount bound, so the exchange gets 400 and nothing is
  // stored.
  for (int i = 0; i < 10000; ++i)
    jobs.push_back(job("huge-" + std::to_string(i), 1000000000000000));
  HttpResult r = sync(syncBody(store_, secret_, jobs));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), "Pedido inválido.");
  EXPECT_EQ(storedJobs(service_->db()), 0);
}

TEST_P(SyncTest, AnExchangeCarriesAtMostFiveHundredJobsAndNoneIsDroppedSilently) {
  json jobs = json::array();
  // 501 jobs are refused outright with nothing stored, rather than trimmed to 500.
  for (int i = 0; i < 501; ++i) jobs.push_back(job("many-" + std::to_string(i)));
  EXPECT_EQ(sync(syncBody(store_, secret_, jobs)).status, 400);
  EXPECT_EQ(storedJobs(service_->db()), 0);
  // Removes the last element by index, leaving exactly 500, which are all stored.
  jobs.erase(jobs.size() - 1);
  EXPECT_EQ(sync(syncBody(store_, secret_, jobs)).status, 200);
  EXPECT_EQ(storedJobs(service_->db()), 500);
}

TEST_P(SyncTest, WronglyTypedJobFieldsAreKeptAsAbsent) {
  std::string shop = pairedShop(store_, secret_);
  json odd = job("odd");
  odd["paidWithPix"] = "x";
  odd["success"] = "yes";
  odd["paymentMethod"] = json::object({{"a", 1}});
  odd["pixPaymentId"] = 5;
  odd["printedAt"] = json::array();
  odd["unknown"] = "dropped";
  // A 300-character paymentId is accepted and kept cut to its first 100 characters.
  odd["paymentId"] = std::string(300, 'p');
  ASSERT_EQ(sync(syncBody(store_, secret_, json::array({odd, job("plain")}))).status, 200);
  std::string error;
  auto jobs = server::shopJobs(service_->db(), shop, &error);
  ASSERT_TRUE(jobs) << error;
  ASSERT_EQ(jobs->size(), 2u);
  // shopJobs' order is not assumed; the job is picked by its id.
  OrderedJson kept = (*jobs)[0]["id"] == "odd" ? (*jobs)[0] : (*jobs)[1];
  for (const char* gone :
       {"paidWithPix", "success", "paymentMethod", "pixPaymentId", "printedAt", "unknown"}) {
    EXPECT_FALSE(kept.contains(gone)) << gone;
  }
  EXPECT_EQ(kept["amountCents"], 300);
  EXPECT_EQ(kept["paymentId"], std::string(100, 'p'));
  // A kiosk's own job is kept exactly as it came.
  OrderedJson plain = (*jobs)[0]["id"] == "plain" ? (*jobs)[0] : (*jobs)[1];
  // shopJobs adds storeCode to each job; removing it leaves the job exactly as the kiosk sent it.
  plain.erase("storeCode");
  EXPECT_EQ(json::parse(dumpJSON(plain)), job("plain"));
  // The kiosk goes on syncing.
  EXPECT_EQ(sync(syncBody(store_, secret_, json::array({job("next")}))).status, 200);
}

TEST_P(SyncTest, NulCharactersInAKiosksTextsAreKeptAsReplacementCharacters) {
  std::string shop = pairedShop(store_, secret_);
  // Three bytes with a NUL in the middle; the explicit length keeps the NUL in the string.
  const std::string nul("a\0b", 3);
  // The NUL becomes U+FFFD, whose UTF-8 bytes are EF BF BD, between the a and the b.
  const std::string kept =
      "a\xEF\xBF\xBD"
      "b";
  json odd = job("id" + nul);
  for (const char* field : {"printedAt", "paymentMethod", "paymentId", "pixPaymentId"}) {
    odd[field] = nul;
  }
  json body = syncBody(store_, secret_, json::array({odd}));
  body["platform"] = nul;
  body["appVersion"] = nul;
  HttpResult synced = sync(body);
  ASSERT_EQ(synced.status, 200) << synced.body;
  std::string error;
  auto jobs = server::shopJobs(service_->db(), shop, &error);
  ASSERT_TRUE(jobs) << error;
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0]["id"], "id" + kept);
  for (const char* field : {"printedAt", "paymentMethod", "paymentId", "pixPaymentId"}) {
    EXPECT_EQ((*jobs)[0][field], kept) << field;
  }
  server::Database::Lease conn = service_->db().lease();
  server::SqlResult kiosk =
      conn->run("SELECT platform, app_version FROM kiosks WHERE store_code = $1", {store_});
  ASSERT_EQ(kiosk.rows.size(), 1u) << kiosk.error;
  EXPECT_EQ(kiosk.rows[0].text(0), kept);
  EXPECT_EQ(kiosk.rows[0].text(1), kept);
  // Sent again, the job is the same job.
  ASSERT_EQ(sync(body).status, 200);
  jobs = server::shopJobs(service_->db(), shop, &error);
  ASSERT_TRUE(jobs) << error;
  EXPECT_EQ(jobs->size(), 1u);
}

TEST_P(SyncTest, OldestJobsBeyondTheCapAreSummarisedByMonthNotDropped) {
  server::DashboardOptions options;
  // Each kiosk keeps 3 jobs; older ones are folded into monthly summaries.
  options.keepJobsPerKiosk = 3;
  start(options);
  std::string shop = pairedShop(store_, secret_);
  auto dated = [](const std::string& id, const std::string& printedAt, std::int64_t cents,
                  bool success, std::int64_t pages) {
    json j = job(id, cents);
    j["printedAt"] = printedAt;
    j["success"] = success;
    j["pages"] = pages;
    j["totalPages"] = pages;
    return j;
  };
  // After the third exchange there are 7 jobs. The 4 oldest (a, b, c and d) are folded and e, f
  // and g are kept.
  json first = json::array({dated("a", "2026-10-01T10:00:00.000Z", 300, true, 2),
                            dated("b", "2026-10-02T10:00:00.000Z", 500, false, 4)});
  json second = json::array({dated("c", "2026-11-05T10:00:00.000Z", 700, true, 3),
                             dated("d", "2026-0x-garbage", 100, true, 1)});
  json third = json::array({dated("e", "2026-12-01T10:00:00.000Z", 200, true, 1),
                            dated("f", "2026-12-02T10:00:00.000Z", 200, true, 1),
                            dated("g", "2026-12-03T10:00:00.000Z", 200, true, 1)});
  ASSERT_EQ(sync(syncBody(store_, secret_, first)).status, 200);
  ASSERT_EQ(sync(syncBody(store_, secret_, second)).status, 200);
  // A job without a readable time counts in the shop's month (Brasília) of its arrival.
  std::string arrivalMonth = formatUtcMillis(server::nowMs() + server::kShopOffsetMs).substr(0, 7);
  ASSERT_EQ(sync(syncBody(store_, secret_, third)).status, 200);
  // Delivered again (the kiosk lost the answer): nothing is counted twice.
  ASSERT_EQ(sync(syncBody(store_, secret_, third)).status, 200);

  std::string error;
  auto rows = server::shopJobs(service_->db(), shop, &error);
  ASSERT_TRUE(rows) << error;
  std::vector<std::string> ids;
  for (const OrderedJson& j : *rows) ids.push_back(j["id"].get<std::string>());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "f", "g"}));

  // month -> {jobs, printed, pages, revenue, failed, failed cents}
  std::map<std::string, std::vector<std::int64_t>> expected = {{"2026-10", {2, 1, 2, 300, 1, 500}},
                                                               {"2026-11", {1, 1, 3, 700, 0, 0}}};
  // operator[] makes an empty entry if the arrival month is new, resize gives it six zeros, and
  // d's 1 job, 1 printed, 1 page and 100 cents are added. This also works if the arrival month is
  // already October or November.
  std::vector<std::int64_t>& arrived = expected[arrivalMonth];
  arrived.resize(6);
  for (std::size_t i = 0; i < 6; ++i)
    arrived[i] += std::vector<std::int64_t>{1, 1, 1, 100, 0, 0}[i];
  auto summaries = server::shopJobSummaries(service_->db(), shop, &error);
  ASSERT_TRUE(summaries) << error;
  std::map<std::string, std::vector<std::int64_t>> seen;
  for (const server::JobSummary& m : *summaries) {
    EXPECT_EQ(m.storeCode, store_);
    seen[m.month] = {m.jobs,         m.printedJobs, m.printedPages,
                     m.revenueCents, m.failedJobs,  m.failedCents};
  }
  EXPECT_EQ(seen, expected);

  // One more job folds the oldest kept one.
  ASSERT_EQ(sync(syncBody(store_, secret_,
                          json::array({dated("h", "2026-12-04T10:00:00.000Z", 50, true, 1)})))
                .status,
            200);
  rows = server::shopJobs(service_->db(), shop, &error);
  ASSERT_TRUE(rows) << error;
  EXPECT_EQ(rows->size(), 3u);
  summaries = server::shopJobSummaries(service_->db(), shop, &error);
  ASSERT_TRUE(summaries) << error;
  std::int64_t jobs = 0;
  for (const server::JobSummary& m : *summaries) jobs += m.jobs;
  EXPECT_EQ(jobs, 5);
}

// Folded jobs keep their black-and-white pages in the month's summary (a job that does not tell
// them apart counts as colour), so a shop's split survives the cap.
TEST_P(SyncTest, FoldedJobsKeepTheirBlackAndWhitePages) {
  server::DashboardOptions options;
  // With 1 job kept, j4 stays and j1 to j3 are folded: 6 + 3 + 4 = 13 pages.
  options.keepJobsPerKiosk = 1;
  start(options);
  std::string shop = pairedShop(store_, secret_);
  auto split = [](const std::string& id, std::int64_t pages, std::int64_t gray) {
    json j = job(id, 100);
    // The id's digit picks the day, so "j1" prints on 2026-10-01 and the jobs are ordered by id.
    j["printedAt"] = "2026-10-0" + id.substr(1) + "T10:00:00.000Z";
    j["success"] = true;
    j["totalPages"] = pages;
    // A negative gray means the job sends neither colorPages nor grayPages, like j2.
    if (gray >= 0) {
      // Colour pages are clamped at 0 when gray exceeds the total: j3 sends 0 colour and 9 gray.
      j["colorPages"] = std::max<std::int64_t>(pages - gray, 0);
      j["grayPages"] = gray;
    }
    return j;
  };
  ASSERT_EQ(sync(syncBody(store_, secret_,
                          json::array({split("j1", 6, 2), split("j2", 3, -1), split("j3", 4, 9),
                                       split("j4", 1, 1)})))
                .status,
            200);
  std::string error;
  auto summaries = server::shopJobSummaries(service_->db(), shop, &error);
  ASSERT_TRUE(summaries) << error;
  ASSERT_EQ(summaries->size(), 1u);
  EXPECT_EQ(summaries->at(0).printedPages, 13);
  // 2 of j1, none of j2 (old: colour), j3's 9 bounded by its 4 pages.
  EXPECT_EQ(summaries->at(0).printedGrayPages, 6);
}

TEST_P(SyncTest, ThePairingCodeIsTheOneTheKioskShows) {
  // The kiosk's own derivation (common/store_codes) and a known value of it.
  ASSERT_EQ(sync(syncBody(store_, secret_)).status, 200);
  server::ShopResult shop = server::createShop(service_->db(), "Loja", 1);
  std::string shown = pairingCode(secret_);
  std::string lower = shown;
  // Both the pairing code and the store code are sent in lowercase, and the pairing is still
  // accepted.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(server::pairKiosk(service_->db(), shop.value, "aeba-gbaf", lower).error, "");
  // The right pairing code with an unregistered store code is refused.
  EXPECT_NE(server::pairKiosk(service_->db(), shop.value, "BBBB-BBBB", shown).error, "");
}

INSTANTIATE_TEST_SUITE_P(Backends, SyncTest, testing::Values(Backend::sqlite, Backend::postgres),
                         backendName);

}  // namespace
}  // namespace tamsel::test
