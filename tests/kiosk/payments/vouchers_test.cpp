/*
 * Tests voucher redemption through /api/voucher/redeem against a fake dashboard that keeps voucher
 * balances and records every request. A successful redemption sends the price to the dashboard and
 * records a payment that is paid but not done under the returned id. Bad orders are refused before
 * any request is made, and the dashboard's answer body alone decides the outcome.
 * UnknownRedemptionTest shortens the voucher timeout to cover redemptions whose outcome is lost:
 * the kiosk then sends a refund for the same reference, keeps it in PendingRefunds while the
 * dashboard is out of reach, and sends it on a later Sync or at service start. Background tasks
 * are awaited before refunds are counted, because a refund may still be in flight when the route
 * answers.
 */
#include "vouchers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud.h"
#include "fakes/fake_dashboard.h"
#include "payments.h"
#include "refunds.h"
#include "store_codes.h"
#include "support/kiosk_fixture.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

using test::DashboardAnswer;
using test::FakeDashboard;

class VouchersTest : public test::KioskFixture {
 protected:
  // The dashboard base is set before KioskFixture::SetUp. Every test starts at 150 cents a page
  // with a 2000-cent voucher.
  void SetUp() override {
    setDashboardBaseForTests(dashboard.baseURL());
    KioskFixture::SetUp();
    app().store.Update([](State& s) { s.Settings.PricePerPageCents = 150; });
    dashboard.setVoucherBalance("ABCDE-12345", 2000);
  }
  // Parses the body whatever the status, so error answers are read the same way as approvals.
  OrderedJson redeem(const std::string& body) {
    return *parseJSON(call("/api/voucher/redeem", body).body, true);
  }
  FakeDashboard dashboard;
};

TEST_F(VouchersTest, RedeemsThePriceAndRegistersAPaidPayment) {
  // 3 pages × 2 copies × 150 cents = 900, leaving 2000 − 900 = 1100 on the voucher, both in the
  // answer and in the fake.
  OrderedJson r = redeem(R"({"code":"ABCDE-12345","pages":3,"copies":2})");
  ASSERT_EQ(r["status"], "approved") << r.dump();
  EXPECT_EQ(r["balanceCents"], 1100);
  EXPECT_EQ(dashboard.voucherBalance("ABCDE-12345"), 1100);
  auto sent = dashboard.requests(test::kVoucherPath);
  ASSERT_EQ(sent.size(), 1u);
  State s = app().store.Read();
  // Compared as text, so field order counts: action, code, amount, the returned payment id as ref,
  // the store code, then the sync secret.
  EXPECT_EQ(dumpJSON(sent[0].json),
            R"({"action":"redeem","code":"ABCDE-12345","amountCents":900,"ref":")" +
                r["id"].get<std::string>() + R"(","storeCode":")" +
                storeCode(app().store.storeID()) + R"(","secret":")" + s.SyncSecret + R"("})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  std::lock_guard<std::mutex> lock(app().mu);
  auto p = app().payments.at(r["id"]);
  EXPECT_EQ(p->method, "voucher");
  EXPECT_EQ(p->cents, 900);
  // The voucher has paid, but printing is not yet marked finished.
  EXPECT_TRUE(p->paid);
  EXPECT_FALSE(p->done);
}

TEST_F(VouchersTest, TwoPricesTakeTheSplitAmount) {
  app().store.Update([](State& s) {
    s.Settings.PricePerPageCents = 200;
    s.Settings.GrayPricePerPageCents = 50;
  });
  // 3 colour pages at 200 plus 2 grey pages at 50 make 700 a copy, and 1400 for two copies. 2000 −
  // 1400 leaves 600.
  OrderedJson r = redeem(R"({"code":"ABCDE-12345","pages":5,"colorPages":3,"copies":2})");
  ASSERT_EQ(r["status"], "approved") << r.dump();
  EXPECT_EQ(dashboard.requests(test::kVoucherPath).at(0).json["amountCents"], 1400);
  EXPECT_EQ(r["balanceCents"], 600);
  std::lock_guard<std::mutex> lock(app().mu);
  EXPECT_EQ(app().payments.at(r["id"])->colorPages, 3);
}

TEST_F(VouchersTest, OutOfRangeOrdersNeverReachTheDashboard) {
  // Eleven copies, zero pages, a body that is not JSON, more colour pages than pages, and a huge
  // page count all get the same refusal before any request is made.
  for (const char* body : {R"({"code":"ABCDE-12345","pages":1,"copies":11})",
                           R"({"code":"ABCDE-12345","pages":0,"copies":1})", "garbage",
                           R"({"code":"ABCDE-12345","pages":2,"colorPages":3,"copies":1})",
                           R"({"code":"ABCDE-12345","pages":100000000,"copies":1})"}) {
    EXPECT_EQ(call("/api/voucher/redeem", body).body, "{\"error\":\"Nada para imprimir.\"}\n");
  }
  EXPECT_TRUE(dashboard.requests().empty());
}

TEST_F(VouchersTest, TheBodyAloneDecides) {
  struct Case {
    DashboardAnswer answer;
    std::string expected;
  };
  // A plain false ok gets the generic message unless the body carries its own error text. An ok
  // given as the text "true" is not an approval. An HTML page, a JSON array and approvals nested
  // 64 or 30000 levels deep are all unexpected answers.
  const Case cases[] = {
      {DashboardAnswer::json(200, {{"ok", false}}),
       R"({"error":"Não foi possível usar o voucher."})"},
      {DashboardAnswer::json(200, {{"ok", false}, {"error", "Voucher sem saldo."}}),
       R"({"error":"Voucher sem saldo."})"},
      {DashboardAnswer::json(200, {{"ok", "true"}}),
       R"({"error":"Não foi possível usar o voucher."})"},
      {DashboardAnswer::html(502), R"({"error":"Resposta inesperada do painel. Tente de novo."})"},
      {DashboardAnswer::json(200, nlohmann::ordered_json::array({1})),
       R"({"error":"Resposta inesperada do painel. Tente de novo."})"},
      // An approval carrying a value nested deeper than the kiosk reads.
      {DashboardAnswer{200, R"({"ok":true,"balanceCents":5,"x":)" + std::string(64, '[') +
                                std::string(64, ']') + "}"},
       R"({"error":"Resposta inesperada do painel. Tente de novo."})"},
      {DashboardAnswer{200, R"({"ok":true,"balanceCents":5,"x":)" + std::string(30000, '[') +
                                std::string(30000, ']') + "}"},
       R"({"error":"Resposta inesperada do painel. Tente de novo."})"},
  };
  for (const Case& c : cases) {
    dashboard.queueVoucherAnswer(c.answer);
    EXPECT_EQ(call("/api/voucher/redeem", R"({"code":"X","pages":1,"copies":1})").body,
              c.expected + "\n");
    app().waitForBackgroundTasks();  // the void of an unusable answer, before the next script
  }
  std::lock_guard<std::mutex> lock(app().mu);
  // No case, approved or not, leaves a payment behind.
  EXPECT_TRUE(app().payments.empty());
}

TEST_F(VouchersTest, BalanceIsReadLeniently) {
  // Numbers are cut to whole cents (99.9 gives 99), while a missing balance or one sent as text
  // reads as 0.
  const std::pair<nlohmann::ordered_json, std::int64_t> cases[] = {
      {{{"ok", true}, {"balanceCents", 350}}, 350},
      {{{"ok", true}, {"balanceCents", 1250.0}}, 1250},
      {{{"ok", true}, {"balanceCents", 99.9}}, 99},
      {{{"ok", true}}, 0},
      {{{"ok", true}, {"balanceCents", "12"}}, 0},
  };
  for (const auto& [body, balance] : cases) {
    dashboard.queueVoucherAnswer(DashboardAnswer::json(500, body));  // the status is not consulted
    OrderedJson r = redeem(R"({"code":"X","pages":1,"copies":1})");
    EXPECT_EQ(r["status"], "approved") << body.dump();
    EXPECT_EQ(r["balanceCents"], balance) << body.dump();
  }
}

TEST_F(VouchersTest, NoAnswerMeansNoConnection) {
  // With nothing listening, the connection fails, and that maps to the no-connection message.
  dashboard.stopListening();
  EXPECT_EQ(call("/api/voucher/redeem", R"({"code":"X","pages":1,"copies":1})").body,
            "{\"error\":\"Sem conexão com o painel. Verifique a internet e tente de novo.\"}\n");
}

// Even a free order goes to the dashboard, with amountCents 0.
TEST_F(VouchersTest, ZeroPriceStillAsksTheDashboard) {
  app().store.Update([](State& s) { s.Settings.PricePerPageCents = 0; });
  EXPECT_EQ(redeem(R"({"code":"ABCDE-12345","pages":2,"copies":1})")["status"], "approved");
  EXPECT_EQ(dashboard.requests(test::kVoucherPath).at(0).json["amountCents"], 0);
}

// Redemptions whose outcome the kiosk never learns: the dashboard may have taken the amount.
class UnknownRedemptionTest : public VouchersTest {
 protected:
  // A one-second limit lets the three-second late answer below count as lost without slowing the
  // suite.
  void SetUp() override {
    VouchersTest::SetUp();
    setVoucherTimeoutForTests(std::chrono::milliseconds(1000));
  }
  // Restores the 15-second limit and clears the dashboard base after the fixture is torn down.
  void TearDown() override {
    VouchersTest::TearDown();
    setVoucherTimeoutForTests(std::chrono::seconds(15));
    setDashboardBaseForTests("");
  }
  // Redeems 1 page at 150 cents; returns the reference the kiosk sent and checks the message.
  std::string redeemUnknown(const std::string& message) {
    // Counting the requests beforehand picks out this redemption's reference among earlier ones.
    // An empty result means no redemption request arrived.
    std::size_t before = dashboard.requests(test::kVoucherPath).size();
    OrderedJson r = redeem(R"({"code":"ABCDE-12345","pages":1,"copies":1})");
    EXPECT_EQ(r, OrderedJson({{"error", message}}));
    app().waitForBackgroundTasks();
    auto sent = dashboard.requests(test::kVoucherPath);
    return sent.size() > before ? sent[before].json["ref"].get<std::string>() : "";
  }
  // Counts refund requests for one reference, so a refund sent twice shows as 2.
  std::size_t refundsOf(const std::string& ref) {
    std::size_t n = 0;
    for (const auto& r : dashboard.requests(test::kVoucherPath))
      n += r.json["action"] == "refund" && r.json["ref"] == ref;
    return n;
  }
  bool hasPayment(const std::string& ref) {
    std::lock_guard<std::mutex> lock(app().mu);
    return app().payments.count(ref) > 0;
  }
};

TEST_F(UnknownRedemptionTest, ARedemptionWhoseAnswerWasLostIsGivenBackOnce) {
  struct Case {
    const char* what;
    DashboardAnswer answer;
    const char* message;
  };
  // In both cases the fake has taken the amount, yet the kiosk gets no usable answer, so it cannot
  // know whether the voucher paid.
  const Case cases[] = {
      {"answer held past the limit", DashboardAnswer::late(std::chrono::seconds(3)),
       "Sem conexão com o painel. Verifique a internet e tente de novo."},
      {"answer not JSON", DashboardAnswer::afterHandling(DashboardAnswer::html(502)),
       "Resposta inesperada do painel. Tente de novo."},
  };
  for (const Case& c : cases) {
    dashboard.queueVoucherAnswer(c.answer);
    std::string ref = redeemUnknown(c.message);
    ASSERT_FALSE(ref.empty()) << c.what;
    EXPECT_EQ(refundsOf(ref), 1u) << c.what;
    // The refund returns the 150 cents taken, bringing the balance back to 2000.
    EXPECT_EQ(dashboard.voucherBalance("ABCDE-12345"), 2000) << c.what << ": the credit is back";
    EXPECT_TRUE(app().store.Read().PendingRefunds.empty()) << c.what;
    EXPECT_FALSE(hasPayment(ref)) << c.what << ": nothing to print with";
    Sync(app());
    EXPECT_EQ(refundsOf(ref), 1u) << c.what << ": acknowledged, never sent again";
  }
}

TEST_F(UnknownRedemptionTest, AConnectionCutAfterTheRequestIsVoidedOnceTheDashboardAnswers) {
  std::string ref;
  {
    // An empty reply makes this server close each connection unanswered, so neither the redemption
    // nor its refund learns an outcome.
    test::RawDashboard hangsUp("");
    setDashboardBaseForTests(hangsUp.baseURL());
    OrderedJson r = redeem(R"({"code":"ABCDE-12345","pages":1,"copies":1})");
    EXPECT_EQ(r["error"], "Sem conexão com o painel. Verifique a internet e tente de novo.");
    app().waitForBackgroundTasks();
    EXPECT_GE(hangsUp.requestCount(), 2u) << "the redemption, then its refund";
    std::vector<std::string> owed = app().store.Read().PendingRefunds;
    ASSERT_EQ(owed.size(), 1u);
    ref = owed[0];
    Sync(app());  // still out of reach: kept
    EXPECT_EQ(app().store.Read().PendingRefunds, owed);
  }
  // Once the dashboard is reachable again, the next Sync sends the owed refund. The fake never saw
  // the redemption, so the refund changes nothing.
  setDashboardBaseForTests(dashboard.baseURL());
  Sync(app());
  EXPECT_EQ(refundsOf(ref), 1u);
  EXPECT_TRUE(app().store.Read().PendingRefunds.empty());
  EXPECT_EQ(dashboard.voucherBalance("ABCDE-12345"), 2000) << "a refund of nothing changes nothing";
}

TEST_F(UnknownRedemptionTest, AVoidedRedemptionOwedAtARestartIsSentAtStart) {
  // Answers are used in order: the first for the redemption, the second for its refund.
  dashboard.queueVoucherAnswer(DashboardAnswer::late(std::chrono::seconds(3)));
  dashboard.queueVoucherAnswer(DashboardAnswer::heldBack());  // the refund gets no answer
  std::string ref =
      redeemUnknown("Sem conexão com o painel. Verifique a internet e tente de novo.");
  EXPECT_EQ(app().store.Read().PendingRefunds, std::vector<std::string>{ref});
  // 2000 − 150 = 1850: the late redemption was taken, and the unanswered refund has not been
  // applied.
  EXPECT_EQ(dashboard.voucherBalance("ABCDE-12345"), 1850);
  // The service is stopped and started again over the same data directory with sync on, so the
  // owed refund can only come from the stored state.
  service->stop();
  service.reset();
  ServiceOptions options;
  options.dataDir = data.path();
  options.port = 0;
  options.startBrowser = false;
  options.startSync = true;
  auto started = KioskService::start(options);
  ASSERT_TRUE(started.service) << started.error;
  service = std::move(started.service);
  // The start-up sync runs in the background, so the test polls every 20 ms for up to 30 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!app().store.Read().PendingRefunds.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(app().store.Read().PendingRefunds.empty());
  EXPECT_EQ(dashboard.voucherBalance("ABCDE-12345"), 2000);
  EXPECT_EQ(refundsOf(ref), 2u) << "the unanswered one, then the one at start";
}

TEST_F(UnknownRedemptionTest, ARefusedRedemptionQueuesNothing) {
  // A refusal is a definite answer: nothing was taken, so no refund is owed and only redeem
  // requests are ever sent.
  OrderedJson r = redeem(R"({"code":"NADA0-00000","pages":1,"copies":1})");
  EXPECT_EQ(r["error"], "Voucher não encontrado.");
  // 10 cents is less than the 150 a single page costs.
  dashboard.setVoucherBalance("POUCO-00000", 10);
  EXPECT_EQ(redeem(R"({"code":"POUCO-00000","pages":1,"copies":1})")["error"],
            "Saldo insuficiente.");
  app().waitForBackgroundTasks();
  EXPECT_TRUE(app().store.Read().PendingRefunds.empty());
  for (const auto& sent : dashboard.requests(test::kVoucherPath))
    EXPECT_EQ(sent.json["action"], "redeem");
}

}  // namespace
}  // namespace tamsel
