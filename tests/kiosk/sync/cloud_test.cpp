/*
 * Tests the dashboard sync. Sync posts the store identity, settings, applied config version and
 * queued print jobs as one JSON body. The answer then decides whether the sent jobs leave the
 * queue, whether the sync error changes, whether LastSyncMs is stamped, and whether a newer config
 * is applied. SyncTest points the service at a fake dashboard that replays scripted answers,
 * records requests and can run code mid-exchange; store checks also compare the state file on disk
 * with memory. Applying a newer config triggers a follow-up exchange that reports it, and
 * startSync and startSyncLoop run exchanges in the background one at a time, with stopSyncTasks
 * waiting for them.
 */
#include "cloud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_dashboard.h"
#include "platform.h"
#include "state.h"
#include "store_codes.h"
#include "support/kiosk_fixture.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

using test::DashboardAnswer;
using test::DashboardRequest;
using test::FakeDashboard;
using test::kSyncPath;
using test::RawDashboard;
using Json = nlohmann::ordered_json;

// Every test job carries the same fields; only the ID differs.
PrintJob makeJob(const std::string& id) {
  PrintJob j;
  j.ID = id;
  j.PrintedAt = "2025-03-07T14:35:09.120Z";
  j.Items = 2;
  j.Pages = 3;
  j.Copies = 2;
  j.TotalPages = 6;
  return j;
}

// The 1000 offset keeps IDs the same width for n below 9000, e.g. jobId(5) is "job-1005".
std::string jobId(int n) {
  return "job-" + std::to_string(1000 + n);
}

class SyncTest : public test::KioskFixture {
 protected:
  void SetUp() override {
    KioskFixture::SetUp();
    setDashboardBaseForTests(dashboard.baseURL());
  }
  // Also restores the 20-second sync timeout that some tests shorten.
  void TearDown() override {
    KioskFixture::TearDown();  // waits for every background sync of the service
    setDashboardBaseForTests("");
    setSyncTimeoutForTests(std::chrono::seconds(20));
  }

  // Appends jobs from through to − 1 in one Update, the same half-open range idRange builds.
  void queueJobs(int from, int to) {
    app().store.Update([&](State& s) {
      for (int n = from; n < to; ++n) s.Queue.push_back(makeJob(jobId(n)));
    });
  }
  std::vector<std::string> queuedIds() {
    std::vector<std::string> ids;
    for (const PrintJob& j : app().store.Read().Queue) ids.push_back(j.ID);
    return ids;
  }
  std::string syncError() {
    // syncError is guarded by app().mu, not by the store.
    std::lock_guard<std::mutex> lock(app().mu);
    return app().syncError;
  }
  void setSyncError(const std::string& text) {
    std::lock_guard<std::mutex> lock(app().mu);
    app().syncError = text;
  }
  // The file on disk must always be the state in memory.
  void expectStateFileCurrent() {
    EXPECT_EQ(test::readFile(app().store.path()), encodeState(app().store.Read()));
  }

  FakeDashboard dashboard;
};

std::vector<std::string> idsOf(const Json& jobs) {
  std::vector<std::string> ids;
  for (const Json& j : jobs) ids.push_back(j.at("id").get<std::string>());
  return ids;
}

std::vector<std::string> idRange(int from, int to) {
  std::vector<std::string> ids;
  for (int n = from; n < to; ++n) ids.push_back(jobId(n));
  return ids;
}

TEST_F(SyncTest, SendsIdentitySettingsVersionAndJobsInOrder) {
  PrintJob pix = makeJob("job-pix");
  pix.AmountCents = 900;
  pix.PaidWithPix = true;
  pix.PixPaymentID = "1234567";
  pix.PaymentMethod = "pix";
  pix.PaymentID = "1234567";
  pix.Success = true;
  app().store.Update([&](State& s) {
    s.StoreID = "AQIDBAU=";  // bytes 01 02 03 04 05
    s.Settings.KioskName = "Copiadora Sol";
    s.Settings.PricePerPageCents = 150;
    s.Settings.WifiName = "LojaWifi";
    s.AppliedConfigVersion = 4;
    s.Queue = {pix, makeJob("job-free")};
  });
  // Read before Sync, so the expected body uses the secret and settings the request was built
  // from.
  State before = app().store.Read();

  Sync(app());

  std::vector<DashboardRequest> sent = dashboard.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, kSyncPath);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  Json expected = Json::object();
  expected["storeCode"] = "AEBA-GBAF";
  expected["secret"] = before.SyncSecret;
  expected["platform"] = "Windows";
  expected["appVersion"] = "1.0.0";
  expected["config"] = settingsToJSON(before.Settings);
  expected["configVersion"] = 4;
  expected["jobs"] = Json::array({printJobToJSON(pix), printJobToJSON(makeJob("job-free"))});
  expected["system"] = platform::platformName();
  // Compared as text: key order is part of what the dashboard receives.
  EXPECT_EQ(sent[0].json.dump(), expected.dump());
}

TEST_F(SyncTest, SendsAnEmptyJobArrayWhenNothingWaits) {
  Sync(app());
  std::vector<DashboardRequest> sent = dashboard.requests(kSyncPath);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].json.contains("jobs"));
  EXPECT_TRUE(sent[0].json["jobs"].is_array());
  EXPECT_TRUE(sent[0].json["jobs"].empty());
}

TEST_F(SyncTest, AcknowledgedExchangeRemovesTheJobsAndRecordsTheTime) {
  queueJobs(0, 3);
  // A prior error shows that an acknowledged answer clears it, and `before` is taken first so
  // LastSyncMs must be no earlier than the exchange.
  setSyncError("401 Unauthorized");
  dashboard.queueSyncAnswer(
      DashboardAnswer::json(200, {{"ok", true}, {"dashboardUrl", "https://painel.example/l/7"}}));
  std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();

  Sync(app());

  State s = app().store.Read();
  EXPECT_TRUE(s.Queue.empty());
  EXPECT_EQ(syncError(), "");
  EXPECT_GE(s.LastSyncMs, before);
  EXPECT_EQ(s.DashboardURL, "https://painel.example/l/7");
  expectStateFileCurrent();
}

TEST_F(SyncTest, DashboardUrlChangesOnlyForANonEmptyText) {
  app().store.Update([](State& s) { s.DashboardURL = "https://painel.example/l/7"; });
  // An empty text, a number and a missing key each leave the stored URL as it was.
  dashboard.queueSyncAnswer(DashboardAnswer::json(200, {{"dashboardUrl", ""}}));
  dashboard.queueSyncAnswer(DashboardAnswer::json(200, {{"dashboardUrl", 7}}));
  dashboard.queueSyncAnswer(DashboardAnswer::json(200, Json::object()));
  for (int i = 0; i < 3; ++i) Sync(app());
  EXPECT_EQ(app().store.Read().DashboardURL, "https://painel.example/l/7");
}

TEST_F(SyncTest, DrainsTwoHundredJobsPerExchange) {
  // 250 jobs need two exchanges: the first 200, then the remaining 50.
  queueJobs(0, 250);

  Sync(app());
  EXPECT_EQ(queuedIds(), idRange(200, 250));
  Sync(app());
  EXPECT_TRUE(queuedIds().empty());

  std::vector<DashboardRequest> sent = dashboard.requests(kSyncPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(idsOf(sent[0].json["jobs"]), idRange(0, 200));
  EXPECT_EQ(idsOf(sent[1].json["jobs"]), idRange(200, 250));
  expectStateFileCurrent();
}

TEST_F(SyncTest, JobQueuedDuringTheExchangeIsNeitherSentNorRemoved) {
  queueJobs(0, 2);
  // The job added while the first exchange is in flight was not in its body, so it must stay
  // queued; only jobs that were sent are dropped.
  dashboard.duringNextSync([this] { queueJobs(2, 3); });

  Sync(app());

  std::vector<DashboardRequest> sent = dashboard.requests(kSyncPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(idsOf(sent[0].json["jobs"]), idRange(0, 2));
  EXPECT_EQ(queuedIds(), idRange(2, 3));
  expectStateFileCurrent();
}

TEST_F(SyncTest, ExchangesDoNotOverlap) {
  queueJobs(0, 1);
  // A sync triggered while an exchange is in flight waits for it, then sends the queue as it
  // then stands: the job is not delivered twice.
  dashboard.duringNextSync([this] { startSync(app()); });
  Sync(app());
  // Waits for the background sync started mid-exchange, so its request is counted.
  stopSyncTasks(app());

  std::vector<DashboardRequest> sent = dashboard.requests(kSyncPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(idsOf(sent[0].json["jobs"]), idRange(0, 1));
  EXPECT_TRUE(sent[1].json["jobs"].empty());
}

struct AnswerCase {
  const char* what;
  DashboardAnswer answer;
  // A value replaces the error after the exchange; "" means the error is cleared.
  std::optional<std::string> error;  // nullopt: the previous error stays
  bool delivered;
};

// Names each case by its description in gtest output.
void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.what;
}

class SyncAnswerTest : public SyncTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SyncAnswerTest, LeavesTheStateAsTheAnswerSays) {
  queueJobs(0, 2);
  setSyncError("erro anterior");
  dashboard.queueSyncAnswer(GetParam().answer);

  Sync(app());

  State s = app().store.Read();
  // Cases with nullopt must keep the error set before the exchange.
  EXPECT_EQ(syncError(), GetParam().error.value_or("erro anterior"));
  if (GetParam().delivered) {
    EXPECT_TRUE(s.Queue.empty());
    EXPECT_NE(s.LastSyncMs, 0);
  } else {
    EXPECT_EQ(queuedIds(), idRange(0, 2));
    EXPECT_EQ(s.LastSyncMs, 0);
  }
  expectStateFileCurrent();
}

// A 200 answer delivers even with ok false and clears the error. A 4xx or 5xx answer with an error
// text sets that text, and otherwise its status line. HTML, an array, an empty body or an
// over-limit body neither deliver nor touch the error.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncAnswerTest,
    ::testing::Values(
        AnswerCase{"200 ok false still delivers",
                   DashboardAnswer::json(200, {{"ok", false}, {"error", "ignorado"}}), "", true},
        AnswerCase{"401 with error", DashboardAnswer::json(401, {{"error", "Loja não pareada."}}),
                   "Loja não pareada.", false},
        AnswerCase{"403 without error", DashboardAnswer::json(403, {{"ok", false}}),
                   "403 Forbidden", false},
        AnswerCase{"502 with empty error", DashboardAnswer::json(502, {{"error", ""}}),
                   "502 Bad Gateway", false},
        AnswerCase{"429 with error not a text", DashboardAnswer::json(429, {{"error", 7}}),
                   "429 Too Many Requests", false},
        AnswerCase{"500 with HTML", DashboardAnswer::html(500), std::nullopt, false},
        AnswerCase{"200 with HTML", DashboardAnswer::html(200), std::nullopt, false},
        AnswerCase{"200 with an array", DashboardAnswer::json(200, Json::array()), std::nullopt,
                   false},
        AnswerCase{"401 with an array", DashboardAnswer::json(401, Json::array({"x"})),
                   std::nullopt, false},
        AnswerCase{"200 with an empty body",
                   [] {
                     DashboardAnswer a;
                     a.body = "";
                     return a;
                   }(),
                   std::nullopt, false},
        AnswerCase{"200 longer than 1 MiB",
                   [] {
                     DashboardAnswer a;
                     // The {"pad":"…"} wrapper adds 10 characters, so this body is
                     // kSyncAnswerLimit + 10 long, over the limit.
                     a.body = "{\"pad\":\"" + std::string(kSyncAnswerLimit, 'x') + "\"}";
                     return a;
                   }(),
                   std::nullopt, false},
        AnswerCase{"200 of exactly 1 MiB delivers",
                   [] {
                     DashboardAnswer a;
                     // kSyncAnswerLimit − 10 characters of padding plus the 10-character wrapper
                     // make exactly kSyncAnswerLimit, which is still accepted.
                     a.body = "{\"pad\":\"" + std::string(kSyncAnswerLimit - 10, 'x') + "\"}";
                     return a;
                   }(),
                   "", true}));

class SyncNoAnswerTest : public SyncTest {
 protected:
  // Nothing changed means the previous error, both jobs still queued and LastSyncMs still 0.
  void expectNothingChanged() {
    EXPECT_EQ(syncError(), "erro anterior");
    EXPECT_EQ(queuedIds(), idRange(0, 2));
    EXPECT_EQ(app().store.Read().LastSyncMs, 0);
  }
  void prepare() {
    queueJobs(0, 2);
    setSyncError("erro anterior");
  }
};

TEST_F(SyncNoAnswerTest, AnswerPastTheTimeLimitChangesNothing) {
  prepare();
  // With a 300 ms limit the held-back answer never arrives in time; exactly one request is sent,
  // with no retry.
  setSyncTimeoutForTests(std::chrono::milliseconds(300));
  dashboard.queueSyncAnswer(DashboardAnswer::heldBack());
  Sync(app());
  EXPECT_EQ(dashboard.requests(kSyncPath).size(), 1u);
  expectNothingChanged();
}

TEST_F(SyncNoAnswerTest, RefusedConnectionChangesNothing) {
  prepare();
  dashboard.stopListening();
  Sync(app());
  expectNothingChanged();
}

TEST_F(SyncNoAnswerTest, HangUpWithoutAnswerChangesNothing) {
  prepare();
  // This server accepts the request and closes without a reply.
  RawDashboard silent("");
  setDashboardBaseForTests(silent.baseURL());
  Sync(app());
  EXPECT_EQ(silent.requestCount(), 1u);
  expectNothingChanged();
}

TEST_F(SyncTest, StatusLineKeepsTheReasonPhraseAsReceived) {
  // An HTTP/1.1 reply with a non-standard reason phrase; the error keeps it as received.
  RawDashboard proxy(
      "HTTP/1.1 502 Proxy Trouble\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  setDashboardBaseForTests(proxy.baseURL());
  Sync(app());
  EXPECT_EQ(syncError(), "502 Proxy Trouble");
}

struct StatusLineCase {
  int status;
  const char* reason;
  const char* line;
};

class StatusLineTest : public ::testing::TestWithParam<StatusLineCase> {};

// An HTTP/2 answer carries no reason phrase: the standard one stands in.
TEST_P(StatusLineTest, UsesTheStandardPhraseOnlyWhenNoneCame) {
  EXPECT_EQ(statusLine(GetParam().status, GetParam().reason), GetParam().line);
}

// 599 has no standard phrase, so only the number is shown; a received phrase always wins.
INSTANTIATE_TEST_SUITE_P(Table, StatusLineTest,
                         ::testing::Values(StatusLineCase{403, "", "403 Forbidden"},
                                           StatusLineCase{401, "", "401 Unauthorized"},
                                           StatusLineCase{502, "", "502 Bad Gateway"},
                                           StatusLineCase{503, "", "503 Service Unavailable"},
                                           StatusLineCase{429, "", "429 Too Many Requests"},
                                           StatusLineCase{404, "Nope", "404 Nope"},
                                           StatusLineCase{502, "Proxy Trouble",
                                                          "502 Proxy Trouble"},
                                           StatusLineCase{599, "", "599"}));

struct ConfigCase {
  const char* what;
  Json answer;
  bool applied;                 // the price became 900
  std::int64_t appliedVersion;  // AppliedConfigVersion afterwards
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
  *os << c.what;
}

class SyncConfigTest : public SyncTest, public ::testing::WithParamInterface<ConfigCase> {};

// When a newer version is applied, a second exchange reports the new price and version back.
TEST_P(SyncConfigTest, AppliesOnlyANewerVersionAndThenReportsIt) {
  app().store.Update([](State& s) {
    s.Settings.PricePerPageCents = 150;
    s.AppliedConfigVersion = 3;
  });
  dashboard.queueSyncAnswer(DashboardAnswer::json(200, GetParam().answer));

  Sync(app());

  State s = app().store.Read();
  EXPECT_EQ(s.Settings.PricePerPageCents, GetParam().applied ? 900 : 150);
  EXPECT_EQ(s.AppliedConfigVersion, GetParam().appliedVersion);
  std::vector<DashboardRequest> sent = dashboard.requests(kSyncPath);
  ASSERT_EQ(sent.size(), GetParam().applied ? 2u : 1u);
  if (GetParam().applied) {
    EXPECT_EQ(sent[1].json["config"]["pricePerPageCents"], 900);
    EXPECT_EQ(sent[1].json["configVersion"], GetParam().appliedVersion);
  }
  expectStateFileCurrent();
}

const Json kNewPrice = {{"pricePerPageCents", 900}};

INSTANTIATE_TEST_SUITE_P(
    Table, SyncConfigTest,
    ::testing::Values(
        ConfigCase{"one higher", {{"config", kNewPrice}, {"configVersion", 4}}, true, 4},
        ConfigCase{"much higher", {{"config", kNewPrice}, {"configVersion", 90}}, true, 90},
        ConfigCase{"fraction cut", {{"config", kNewPrice}, {"configVersion", 4.9}}, true, 4},
        ConfigCase{"same version", {{"config", kNewPrice}, {"configVersion", 3}}, false, 3},
        ConfigCase{"lower version", {{"config", kNewPrice}, {"configVersion", 2}}, false, 3},
        ConfigCase{"3.9 cut to 3", {{"config", kNewPrice}, {"configVersion", 3.9}}, false, 3},
        ConfigCase{"no version", {{"config", kNewPrice}}, false, 3},
        ConfigCase{"version as text", {{"config", kNewPrice}, {"configVersion", "9"}}, false, 3},
        ConfigCase{"config not an object", {{"config", "x"}, {"configVersion", 9}}, false, 3},
        ConfigCase{"version without config", {{"configVersion", 9}}, false, 3}));

// Zero copies and a price given as text are both rejected, so the settings stay. Version 5 is
// still recorded and reported in a follow-up, hence two requests.
TEST_F(SyncTest, NewerVersionIsTakenEvenWhenNoValuePasses) {
  app().store.Update([](State& s) { s.AppliedConfigVersion = 3; });
  Settings before = app().store.Read().Settings;
  dashboard.queueSyncAnswer(
      DashboardAnswer::withConfig({{"maxCopies", 0}, {"pricePerPageCents", "1"}}, Json(5)));
  Sync(app());
  EXPECT_TRUE(app().store.Read().Settings == before);
  EXPECT_EQ(app().store.Read().AppliedConfigVersion, 5);
  EXPECT_EQ(dashboard.requests(kSyncPath).size(), 2u);
}

// The black-and-white price travels both ways: set on the dashboard, reported back with the
// colour price, and dropped again by null (the report then leaves the key out).
TEST_F(SyncTest, TheBlackAndWhitePriceIsAppliedAndReportedBack) {
  // The first Sync applies both prices and its follow-up reports them, making two requests.
  dashboard.queueSyncAnswer(DashboardAnswer::withConfig(
      {{"pricePerPageCents", 200}, {"grayPricePerPageCents", 50}}, Json(1)));
  Sync(app());
  EXPECT_EQ(app().store.Read().Settings.GrayPricePerPageCents, 50);
  std::vector<DashboardRequest> sent = dashboard.requests(kSyncPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json["config"]["grayPricePerPageCents"], 50);
  EXPECT_EQ(sent[1].json["config"]["pricePerPageCents"], 200);
  expectStateFileCurrent();

  // Null resets the grey price to kOnePrice. The second Sync adds two more requests, and the
  // fourth omits the key.
  dashboard.queueSyncAnswer(
      DashboardAnswer::withConfig({{"grayPricePerPageCents", nullptr}}, Json(2)));
  Sync(app());
  EXPECT_EQ(app().store.Read().Settings.GrayPricePerPageCents, kOnePrice);
  sent = dashboard.requests(kSyncPath);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_FALSE(sent[3].json["config"].contains("grayPricePerPageCents"));
}

// The first Sync applies 900 at version 1, and its follow-up answer repeats version 1, which is
// not newer, so the chain stops. The second Sync's price of 10 also carries version 1 and is
// ignored: three requests, price 900.
TEST_F(SyncTest, SameConfigTwiceAppliesOnce) {
  dashboard.queueSyncAnswer(DashboardAnswer::withConfig(kNewPrice, Json(1)));
  dashboard.queueSyncAnswer(DashboardAnswer::withConfig(kNewPrice, Json(1)));  // the follow-up
  dashboard.queueSyncAnswer(DashboardAnswer::withConfig({{"pricePerPageCents", 10}}, Json(1)));
  Sync(app());
  Sync(app());
  EXPECT_EQ(dashboard.requests(kSyncPath).size(), 3u);
  EXPECT_EQ(app().store.Read().Settings.PricePerPageCents, 900);
}

// The 401 answers the follow-up exchange, so the error stays empty.
TEST_F(SyncTest, FollowUpExchangeDoesNotSetTheSyncError) {
  dashboard.queueSyncAnswer(DashboardAnswer::withConfig(kNewPrice, Json(1)));
  dashboard.queueSyncAnswer(DashboardAnswer::json(401, {{"error", "Loja não pareada."}}));
  Sync(app());
  EXPECT_EQ(dashboard.requests(kSyncPath).size(), 2u);
  EXPECT_EQ(syncError(), "");
}

TEST_F(SyncTest, StartSyncReturnsBeforeTheExchangeEnds) {
  queueJobs(0, 1);
  // The mid-exchange hook blocks until release is set, for up to 30 s. startSync must return
  // first, or heldUntilRelease would end false.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> heldUntilRelease{false};
  dashboard.duringNextSync([&] {
    heldUntilRelease = released.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  });

  startSync(app());  // a synchronous sync would block here until the guard above gave up
  release.set_value();
  stopSyncTasks(app());

  EXPECT_TRUE(heldUntilRelease);
  EXPECT_TRUE(queuedIds().empty());
}

TEST_F(SyncTest, LoopSyncsAtOnceAndStopsWhileWaiting) {
  queueJobs(0, 1);
  startSyncLoop(app());
  // Only one loop runs, so one exchange is sent however often the loop is started.
  startSyncLoop(app());  // a second loop would send a second exchange
  ASSERT_TRUE(dashboard.waitForAnswered(kSyncPath, 1));
  stopSyncTasks(app());  // returns although the next turn is 30 minutes away
  EXPECT_EQ(dashboard.requests(kSyncPath).size(), 1u);
  EXPECT_TRUE(queuedIds().empty());
}

TEST(SyncLoopTest, RunsTurnsUntilStopped) {
  std::mutex mu;
  std::condition_variable turned;
  int turns = 0;
  {
    // A 1 ms interval makes turns come quickly. Leaving the block destroys the loop, and the test
    // goes on only once that returns.
    SyncLoop loop(
        [&] {
          std::lock_guard<std::mutex> lock(mu);
          ++turns;
          turned.notify_all();
        },
        std::chrono::milliseconds(1));
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(turned.wait_for(lock, std::chrono::seconds(30), [&] { return turns >= 3; }));
  }
  std::lock_guard<std::mutex> lock(mu);
  int atStop = turns;
  EXPECT_GE(atStop, 3);
}

TEST_F(SyncTest, SecretNeverReachesTheLog) {
  std::string secret = app().store.Read().SyncSecret;
  // A 401 with an error text and an HTML 500 both take the failing path; neither may write the
  // secret to tamsel.log.
  dashboard.queueSyncAnswer(DashboardAnswer::json(401, {{"error", "Segredo errado"}}));
  Sync(app());
  dashboard.queueSyncAnswer(DashboardAnswer::html(500));
  Sync(app());
  EXPECT_EQ(test::readFile(data.file("tamsel.log")).find(secret), std::string::npos);
}

}  // namespace
}  // namespace tamsel
