#include "vouchers.h"

#include <gtest/gtest.h>

#include "fakes/fake_dashboard.h"
#include "payments.h"
#include "store_codes.h"
#include "support/kiosk_fixture.h"
#include "vendor_service.h"

namespace tamsel {
namespace {

using test::DashboardAnswer;
using test::FakeDashboard;

class VouchersTest : public test::KioskFixture {
 protected:
  void SetUp() override {
    setDashboardBaseForTests(dashboard.baseURL());
    KioskFixture::SetUp();
    app().store.Update([](State& s) { s.Settings.PricePerPageCents = 150; });
    dashboard.setVoucherBalance("ABCDE-12345", 2000);
  }
  OrderedJson redeem(const std::string& body) {
    return *parseJSON(call("/api/voucher/redeem", body).body, true);
  }
  FakeDashboard dashboard;
};

TEST_F(VouchersTest, RedeemsThePriceAndRegistersAPaidPayment) {
  OrderedJson r = redeem(R"({"code":"ABCDE-12345","pages":3,"copies":2})");
  ASSERT_EQ(r["status"], "approved") << r.dump();
  EXPECT_EQ(r["balanceCents"], 1100);
  EXPECT_EQ(dashboard.voucherBalance("ABCDE-12345"), 1100);
  auto sent = dashboard.requests(test::kVoucherPath);
  ASSERT_EQ(sent.size(), 1u);
  State s = app().store.Read();
  EXPECT_EQ(dumpJSON(sent[0].json),
            R"({"action":"redeem","code":"ABCDE-12345","amountCents":900,"ref":")" +
                r["id"].get<std::string>() + R"(","storeCode":")" +
                storeCode(app().store.storeID()) + R"(","secret":")" + s.SyncSecret + R"("})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  std::lock_guard<std::mutex> lock(app().mu);
  auto p = app().payments.at(r["id"]);
  EXPECT_EQ(p->method, "voucher");
  EXPECT_EQ(p->cents, 900);
  EXPECT_TRUE(p->paid);
  EXPECT_FALSE(p->done);
}

TEST_F(VouchersTest, OutOfRangeOrdersNeverReachTheDashboard) {
  for (const char* body : {R"({"code":"ABCDE-12345","pages":1,"copies":11})",
                           R"({"code":"ABCDE-12345","pages":0,"copies":1})", "garbage"}) {
    EXPECT_EQ(call("/api/voucher/redeem", body).body, "{\"error\":\"Nada para imprimir.\"}\n");
  }
  EXPECT_TRUE(dashboard.requests().empty());
}

TEST_F(VouchersTest, TheBodyAloneDecides) {
  struct Case {
    DashboardAnswer answer;
    std::string expected;
  };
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
  };
  for (const Case& c : cases) {
    dashboard.queueVoucherAnswer(c.answer);
    EXPECT_EQ(call("/api/voucher/redeem", R"({"code":"X","pages":1,"copies":1})").body,
              c.expected + "\n");
  }
  std::lock_guard<std::mutex> lock(app().mu);
  EXPECT_TRUE(app().payments.empty());
}

TEST_F(VouchersTest, BalanceIsReadLeniently) {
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
  dashboard.stopListening();
  EXPECT_EQ(call("/api/voucher/redeem", R"({"code":"X","pages":1,"copies":1})").body,
            "{\"error\":\"Sem conexão com o painel. Verifique a internet e tente de novo.\"}\n");
}

TEST_F(VouchersTest, ZeroPriceStillAsksTheDashboard) {
  app().store.Update([](State& s) { s.Settings.PricePerPageCents = 0; });
  EXPECT_EQ(redeem(R"({"code":"ABCDE-12345","pages":2,"copies":1})")["status"], "approved");
  EXPECT_EQ(dashboard.requests(test::kVoucherPath).at(0).json["amountCents"], 0);
}

}  // namespace
}  // namespace tamsel
