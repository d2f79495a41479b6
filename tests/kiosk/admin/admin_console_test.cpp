/*
 * Tests the admin console's JSON routes on a running kiosk. SetUp points the user configuration
 * folder at a temp dir, puts fake dashboard and Mercado Pago servers in place, and opens the admin
 * window for ten minutes. The config home and dashboard base are set before KioskFixture::SetUp,
 * and the Mercado Pago base after it. Tests post JSON through call or the json helper, then check
 * the answer against what the store and the fakes recorded.
 */
#include "admin_console.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <regex>

#include "fakes/fake_dashboard.h"
#include "fakes/fake_mercado_pago.h"
#include "mercado_pago.h"
#include "support/kiosk_fixture.h"
#include "support/upload_client.h"
#include "token.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

using test::HttpResult;

// A kiosk with the admin window open, its own user configuration folder, and fakes in place
// of the dashboard and Mercado Pago.
class AdminConsoleTest : public test::KioskFixture {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setDashboardBaseForTests(dashboard.baseURL());
    KioskFixture::SetUp();
    setMercadoPagoBaseForTests(mp.baseUrl());
    // adminUntil is guarded by app().mu. Setting it ten minutes ahead opens the staff window;
    // StaffRoutesNeedTheWindow clears it to show the routes depend on it.
    std::lock_guard<std::mutex> lock(app().mu);
    app().adminUntil = Clock::now() + std::chrono::minutes(10);
  }
  void TearDown() override {
    KioskFixture::TearDown();
    ::unsetenv("XDG_CONFIG_HOME");
  }
  OrderedJson json(const std::string& path, const std::string& body = "{}") {
    // Fails the test on any status other than 200, and returns an empty OrderedJson when the body
    // does not parse.
    HttpResult r = call(path, body);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return parseJSON(r.body, true).value_or(OrderedJson());
  }
  test::TempDir config;
  test::FakeDashboard dashboard;
  test::FakeMercadoPago mp;
};

TEST_F(AdminConsoleTest, InfoShowsTheKioskAtAGlance) {
  app().store.Update([](State& s) {
    s.StoreID = "AQIDBAU=";
    s.Queue.resize(3);
    s.PointTerminal = "PAX_1";
  });
  OrderedJson info = json("/api/admin/info");
  std::vector<std::string> keys;
  for (const auto& [k, v] : info.items()) keys.push_back(k);
  // The keys are listed alphabetically, and the comparison covers their order as well as their
  // names.
  std::vector<std::string> expected = {
      "autostart", "dashboard",     "dataDir",      "lastSync",     "pairingCode", "pending",
      "platform",  "pointTerminal", "printFailure", "printerState", "printers",    "settings",
      "storeCode", "syncError",     "tokenSuffix",  "updateStatus", "version"};
  // printerError is optional. Inserted at index 9 it falls between printFailure and printerState,
  // keeping the alphabetical order.
  if (info.contains("printerError")) expected.insert(expected.begin() + 9, "printerError");
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(info["storeCode"], "AEBA-GBAF");
  // Two groups of three characters from A-Z and 2-7, joined by a hyphen.
  EXPECT_TRUE(std::regex_match(info["pairingCode"].get<std::string>(),
                               std::regex("[A-Z2-7]{3}-[A-Z2-7]{3}")));
  EXPECT_EQ(info["pending"], 3);
  EXPECT_EQ(info["platform"], "Linux");
  EXPECT_EQ(info["version"], "1.0.0");
  EXPECT_EQ(info["dataDir"], data.path());
  EXPECT_EQ(info["dashboard"], dashboard.baseURL());
  // With no sync yet lastSync is empty, and with no token saved the suffix is empty.
  EXPECT_EQ(info["lastSync"], "");
  EXPECT_EQ(info["tokenSuffix"], "");
  EXPECT_EQ(info["pointTerminal"], "PAX_1");
  EXPECT_EQ(info["settings"], settingsToJSON(Settings()));
  EXPECT_TRUE(info["printers"].is_null() || info["printers"].is_array());
  app().store.Update([](State& s) {
    s.DashboardURL = "https://painel.example/loja";
    s.LastSyncMs = 1767204300000;  // 2025-12-31 18:05 UTC
  });
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  info = json("/api/admin/info");
  EXPECT_EQ(info["dashboard"], "https://painel.example/loja");
  // lastSync reads day/month/year hour:minute.
  EXPECT_EQ(info["lastSync"], "31/12/2025 18:05");
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(AdminConsoleTest, SettingsAreNormalisedStoredAndSynced) {
  OrderedJson r =
      json("/api/admin/settings", R"({"kioskName":"  Gráfica Boa Vista  ","maxCopies":70})");
  EXPECT_EQ(r["ok"], true);
  Settings expected;
  expected.KioskName = "Gráfica Boa Vista";
  EXPECT_EQ(r["settings"], settingsToJSON(expected));
  EXPECT_EQ(app().store.Read().Settings, expected);
  // A save also sends the settings to the dashboard; this waits for one answered call on the sync
  // path.
  EXPECT_TRUE(dashboard.waitForAnswered(test::kSyncPath, 1));
  // Text that is not JSON, an empty body and a string where a number belongs are all refused with
  // the same message, and the stored settings stay as they were.
  for (const char* bad : {"not json", "", R"({"maxCopies":"3"})"}) {
    HttpResult refused = call("/api/admin/settings", std::string(bad));
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, "{\"error\":\"Dados inválidos.\"}\n");
  }
  EXPECT_EQ(app().store.Read().Settings, expected);
}

// The black-and-white price is stored within the colour price's bounds; left out, null or out
// of them, the shop has one price; 0 is a price of its own.
TEST_F(AdminConsoleTest, TheBlackAndWhitePriceIsStoredWithinItsBounds) {
  // Request body and expected stored value. With a colour price of 200, 0 and 5000 are kept, while
  // 5001, -1, null and a missing field all store kOnePrice.
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"pricePerPageCents":200,"grayPricePerPageCents":50})", 50},
      {R"({"pricePerPageCents":200,"grayPricePerPageCents":0})", 0},
      {R"({"pricePerPageCents":200,"grayPricePerPageCents":5000})", 5000},
      {R"({"pricePerPageCents":200,"grayPricePerPageCents":5001})", kOnePrice},
      {R"({"pricePerPageCents":200,"grayPricePerPageCents":-1})", kOnePrice},
      {R"({"pricePerPageCents":200,"grayPricePerPageCents":null})", kOnePrice},
      {R"({"pricePerPageCents":200})", kOnePrice},
  };
  for (const auto& [body, stored] : cases) {
    OrderedJson r = json("/api/admin/settings", body);
    EXPECT_EQ(app().store.Read().Settings.GrayPricePerPageCents, stored) << body;
    // When kOnePrice is stored, the field is left out of the settings answer. /api/state omits it
    // too, so value() falls back to kOnePrice.
    EXPECT_EQ(r["settings"].contains("grayPricePerPageCents"), stored != kOnePrice) << body;
    OrderedJson state = json("/api/state");
    EXPECT_EQ(state["settings"].value("grayPricePerPageCents", kOnePrice), stored) << body;
  }
  // A price given as a string is refused outright, not stored as kOnePrice.
  EXPECT_EQ(call("/api/admin/settings", R"({"grayPricePerPageCents":"50"})").status, 400);
}

TEST_F(AdminConsoleTest, TokenIsCleanedSealedAndShownOnlyByItsSuffix) {
  // Pasted text and the token expected after cleaning: a leading "Bearer" word is removed and
  // whitespace anywhere is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"Bearer APP_USR-123456-abcdef", "APP_USR-123456-abcdef"},
      {"APP_USR-12\n3456-ab\tcdef ", "APP_USR-123456-abcdef"},
      {"bearer xyz1234", "bearerxyz1234"},  // only the exact word is dropped
  };
  for (const auto& [pasted, stored] : cases) {
    EXPECT_EQ(json("/api/admin/token", OrderedJson{{"token", pasted}}.dump())["ok"], true);
    EXPECT_EQ(app().token(), stored) << pasted;
    // The suffix shown is the last six characters of the stored token.
    EXPECT_EQ(json("/api/admin/info")["tokenSuffix"], stored.substr(stored.size() - 6));
    // The sealed form kept in the state must not contain the token as plain text.
    EXPECT_EQ(app().store.Read().SealedToken.find(stored), std::string::npos);
  }
  // A six-character token shows an empty suffix rather than the whole token.
  json("/api/admin/token", R"({"token":"abcdef"})");
  EXPECT_EQ(json("/api/admin/info")["tokenSuffix"], "");
  // A token made only of blanks and a newline clears the sealed token.
  json("/api/admin/token", "{\"token\":\" \\n \"}");
  EXPECT_EQ(app().store.Read().SealedToken, "");
}

TEST_F(AdminConsoleTest, TestMpNamesTheAccount) {
  // Without a saved token the route still answers 200, with the reason in error.
  EXPECT_EQ(json("/api/admin/test-mp")["error"], "Salve o token primeiro.");
  json("/api/admin/token", R"({"token":"APP_USR-TEST-TOKEN"})");
  OrderedJson r = json("/api/admin/test-mp");
  EXPECT_EQ(r["message"].get<std::string>().rfind("Conectado à conta ", 0), 0u) << r.dump();
  // The fake recorded the saved token, sent as a Bearer credential.
  EXPECT_EQ(mp.lastRequest().header("Authorization"), "Bearer APP_USR-TEST-TOKEN");
}

TEST_F(AdminConsoleTest, PointTerminalIsListedChosenAndSwitchedOff) {
  EXPECT_EQ(json("/api/admin/point/list")["error"],
            "Salve o Access Token do Mercado Pago primeiro.");
  json("/api/admin/token", R"({"token":"APP_USR-TEST-TOKEN"})");
  OrderedJson list = json("/api/admin/point/list");
  ASSERT_TRUE(list["terminals"].is_array()) << list.dump();
  std::string id = list["terminals"][0]["id"];
  std::size_t before = mp.requests().size();
  // The chosen id is trimmed before it is stored, and choosing it makes exactly one Mercado Pago
  // request.
  OrderedJson info = json("/api/admin/point/set", OrderedJson{{"id", " " + id + " "}}.dump());
  EXPECT_EQ(info["pointTerminal"], id);
  EXPECT_EQ(mp.requests().size(), before + 1);
  before = mp.requests().size();
  EXPECT_EQ(json("/api/admin/point/set", R"({"id":"   "})")["pointTerminal"], "");
  EXPECT_EQ(mp.requests().size(), before) << "switching off must not call Mercado Pago";
}

TEST_F(AdminConsoleTest, SyncNowWaitsAndShowsTheOutcome) {
  // The fake answers the first sync with 401 and this error. The route waits for the outcome, so
  // the message comes back in the same answer, and the following sync clears it.
  dashboard.queueSyncAnswer(test::DashboardAnswer::json(401, {{"error", "Loja não encontrada."}}));
  EXPECT_EQ(json("/api/admin/sync")["syncError"], "Loja não encontrada.");
  EXPECT_EQ(json("/api/admin/sync")["syncError"], "");
}

TEST_F(AdminConsoleTest, AutostartIsSwitchedAndReadBack) {
  EXPECT_EQ(json("/api/admin/autostart", R"({"on":true})")["autostart"], true);
  EXPECT_EQ(json("/api/admin/autostart", R"({"on":false})")["autostart"], false);
  // Switching off an autostart that is already off still answers false.
  EXPECT_EQ(json("/api/admin/autostart", R"({"on":false})")["autostart"], false);
}

TEST_F(AdminConsoleTest, QuitAnswersFirstThenEndsTheService) {
  std::promise<int> exited;
  // Quit ends in this promise instead of ending the test process.
  app().exitProcess = [&exited](int status) { exited.set_value(status); };
  // Adds a job first, so the test can check that quit empties both the item list and the jobs
  // folder.
  ASSERT_EQ(
      test::postFile(url("/api/local/add"), "a.pdf", "application/pdf", test::kTinyPdf, app().key)
          .status,
      200);
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("/api/admin/quit", "{}").body, "{\"ok\":true}\n");
  std::future<int> status = exited.get_future();
  ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  // The exit comes at least 300 ms after the request, so it follows the ok answer rather than
  // cutting it off.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
  EXPECT_EQ(app().itemCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(app().jobsDir));
  std::lock_guard<std::mutex> lock(app().mu);
  EXPECT_TRUE(app().quitting);
}

TEST_F(AdminConsoleTest, StaffRoutesNeedTheWindow) {
  {
    std::lock_guard<std::mutex> lock(app().mu);
    // A default time_point lies in the past, which closes the window; every route listed must then
    // answer 401.
    app().adminUntil = Clock::time_point();
  }
  for (const char* path :
       {"/api/admin/info", "/api/admin/settings", "/api/admin/token", "/api/admin/test-mp",
        "/api/admin/sync", "/api/admin/printer", "/api/admin/autostart", "/api/admin/point/list",
        "/api/admin/point/set", "/api/admin/quit"}) {
    EXPECT_EQ(call(path, "{}").status, 401) << path;
  }
}

}  // namespace
}  // namespace tamsel
