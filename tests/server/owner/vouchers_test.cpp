// A shop's vouchers on the dashboard, over real HTTP on both databases: one or a batch,
// balances and history after kiosks redeem them, disabling, the printable cards, and other
// accounts kept out.
#include <regex>

#include "server/owner/owner_fixture.h"

namespace tamsel::test {
namespace {

class VouchersTest : public OwnerTest {
 protected:
  // The kiosk syncs once so it can be paired. The vouchers page is then loaded so the client holds
  // a form token before the first post.
  void SetUp() override {
    OwnerTest::SetUp();
    ana_ = std::make_unique<OwnerClient>(owner("ana@example.com", &shop_));
    ASSERT_EQ(sync(store_, secret_, {{"kioskName", "Centro"}}).status, 200);
    ASSERT_EQ(pair(*ana_, shop_, store_, secret_).status, 303);
    ana_->get(shop_ + "/vouchers");
  }

  // Creates `count` vouchers of `value`; returns their codes.
  std::vector<std::string> create(const std::string& value, int count) {
    HttpResult r =
        ana_->post(shop_ + "/vouchers", {{"valor", value}, {"quantidade", std::to_string(count)}});
    EXPECT_EQ(r.status, 303) << r.body;
    std::string location = r.header("Location");
    // The redirect lists the new codes after "criados=", which is 8 characters long. The regex
    // below picks them out of that query.
    std::string list = location.substr(location.find("criados=") + 8);
    std::vector<std::string> codes;
    // A code is two groups of five characters joined by a dash. The allowed characters omit I, L,
    // O, 0 and 1.
    static const std::regex code("[A-HJKMNP-Z2-9]{5}-[A-HJKMNP-Z2-9]{5}");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), code);
         it != std::sregex_iterator(); ++it) {
      codes.push_back(it->str());
    }
    EXPECT_EQ(codes.size(), std::size_t(count)) << location;
    // The redirect is followed so later posts use a token from a fresh page.
    ana_->get(location);
    return codes;
  }

  // A redeem call carries the code and amount. Other actions, such as refund, name only the `ref`
  // of an earlier redemption.
  json voucherCall(const std::string& action, const std::string& code, std::int64_t cents,
                   const std::string& ref) {
    json body = {{"action", action}, {"storeCode", store_}, {"secret", secret_}, {"ref", ref}};
    if (action == "redeem") {
      body["code"] = code;
      body["amountCents"] = cents;
    }
    return json::parse(postJSON(service_->base() + "/api/kiosk/voucher", body.dump()).body);
  }

  std::string saldo(const std::string& page) {
    std::size_t at = page.find("id=\"saldo\">");
    // 11 is the length of `id="saldo">`. The result is the text up to the next tag, or "" when the
    // page has no balance.
    return at == std::string::npos ? "" : page.substr(at + 11, page.find('<', at) - at - 11);
  }

  std::unique_ptr<OwnerClient> ana_;
  std::string shop_;
};

TEST_P(VouchersTest, OneOrABatchAppearInTheListWithTheirBalance) {
  std::vector<std::string> one = create("10,00", 1);
  HttpResult page = ana_->get(shop_ + "/vouchers?criados=" + one[0]);
  EXPECT_TRUE(shows(page.body, "Voucher criado."));
  EXPECT_TRUE(shows(page.body, "cartoes?codigos=" + one[0]));
  // A whole number such as "5" is taken as R$ 5,00.
  std::vector<std::string> batch = create("5", 3);
  page = ana_->get(shop_ + "/vouchers");
  for (const std::string& code : batch) {
    std::size_t row = page.body.find("data-voucher=\"" + code + "\"");
    ASSERT_NE(row, std::string::npos) << code;
    std::string cells = page.body.substr(row, page.body.find("</tr>", row) - row);
    EXPECT_TRUE(shows(cells, "<td data-rotulo=\"Saldo\" class=\"num saldo\">R$ 5,00</td>"));
    EXPECT_TRUE(shows(cells, "Ativo"));
  }
  EXPECT_TRUE(shows(page.body, "data-voucher=\"" + one[0] + "\""));
  struct Bad {
    std::string value;
    std::string count;
    std::string error;
  };
  // The value runs from R$ 0,01 to R$ 10.000,00 and the count from 1 to 100. An empty count is
  // refused.
  const Bad bad[] = {
      {"0", "1", "O valor vai de R$ 0,01 a R$ 10.000,00."},
      {"dez", "1", "O valor vai de R$ 0,01 a R$ 10.000,00."},
      {"10000,01", "1", "O valor vai de R$ 0,01 a R$ 10.000,00."},
      {"10", "0", "A quantidade vai de 1 a 100."},
      {"10", "101", "A quantidade vai de 1 a 100."},
      {"10", "", "A quantidade vai de 1 a 100."},
  };
  for (const Bad& b : bad) {
    HttpResult r = ana_->post(shop_ + "/vouchers", {{"valor", b.value}, {"quantidade", b.count}});
    EXPECT_EQ(r.status, 400) << b.value << " " << b.count;
    EXPECT_TRUE(shows(r.body, b.error)) << b.value << " " << b.count;
  }
  server::Database::Lease conn = service_->db().lease();
  // There are 4 rows, one plus the batch of three: no refused post created anything.
  EXPECT_EQ(conn->run("SELECT code FROM vouchers", {}).rows.size(), 4u);
}

TEST_P(VouchersTest, RedemptionsAtTheKioskLowerTheBalanceAndShowInTheHistory) {
  std::string code = create("10,00", 1)[0];
  // 10,00 minus 3,00, then minus 2,00 and refunded 2,00, leaves R$ 7,00. The job j-1 uses "ref-1"
  // as its paymentId, which ties the print to the first redemption in the history.
  ASSERT_EQ(voucherCall("redeem", code, 300, "ref-1")["ok"], true);
  json printed = job("j-1", "2026-12-15T10:00:00.000Z", 300, 2, true, "voucher");
  printed["paymentId"] = "ref-1";
  ASSERT_EQ(sync(store_, secret_, {{"kioskName", "Centro"}}, json::array({printed})).status, 200);
  ASSERT_EQ(voucherCall("redeem", code, 200, "ref-2")["ok"], true);
  ASSERT_EQ(voucherCall("refund", "", 0, "ref-2")["ok"], true);
  HttpResult page = ana_->get(shop_ + "/vouchers/" + code);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(saldo(page.body), "R$ 7,00");
  std::string history = page.body.substr(page.body.find("id=\"historico\""));
  EXPECT_TRUE(shows(history, "Centro"));
  EXPECT_TRUE(shows(history, "-R$ 3,00"));
  EXPECT_TRUE(shows(history, "j-1"));
  EXPECT_TRUE(shows(history, "Uso devolvido (impressão falhou)"));
  EXPECT_TRUE(shows(history, "+R$ 2,00"));
  // Lower case and without the dash reach the same voucher.
  std::string typed = code.substr(0, 5) + code.substr(6);
  for (char& ch : typed) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(saldo(ana_->get(shop_ + "/vouchers/" + typed).body), "R$ 7,00");
}

TEST_P(VouchersTest, ADisabledVoucherIsRefusedAtTheKiosk) {
  std::vector<std::string> codes = create("10,00", 2);
  // The voucher's page is loaded first so the disable form posts with a token from it.
  ana_->get(shop_ + "/vouchers/" + codes[0]);
  HttpResult off = ana_->post(shop_ + "/vouchers/" + codes[0] + "/desativar", {});
  ASSERT_EQ(off.status, 303) << off.body;
  HttpResult page = ana_->get(off.header("Location"));
  EXPECT_TRUE(shows(page.body, "Voucher desativado."));
  EXPECT_TRUE(shows(page.body, "Desativado em "));
  json refused = voucherCall("redeem", codes[0], 100, "ref-off");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "Este voucher foi desativado.");
  // Only the disabled voucher is refused. Its sibling from the same batch still redeems.
  EXPECT_EQ(voucherCall("redeem", codes[1], 100, "ref-on")["ok"], true);
  std::string list = ana_->get(shop_ + "/vouchers").body;
  std::size_t row = list.find("data-voucher=\"" + codes[0] + "\"");
  EXPECT_TRUE(shows(list.substr(row, list.find("</tr>", row) - row), "Desativado"));
}

TEST_P(VouchersTest, CardsShowTheCodeOfThisShopOnly) {
  std::vector<std::string> codes = create("12,50", 2);
  HttpResult cards =
      ana_->get(shop_ + "/vouchers/cartoes?codigos=" + codes[0] + "," + codes[1] + ",AAAAA-AAAAA");
  ASSERT_EQ(cards.status, 200);
  std::size_t count = 0;
  // Searching again from `at + 1` counts each card once. The unknown code AAAAA-AAAAA adds no
  // card.
  for (std::size_t at = cards.body.find("<article class=\"voucher\">"); at != std::string::npos;
       at = cards.body.find("<article class=\"voucher\">", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  for (const std::string& code : codes) {
    EXPECT_TRUE(shows(cards.body, "<p class=\"codigo\">" + code + "</p>"));
  }
  EXPECT_TRUE(shows(cards.body, "Voucher de impressão: R$ 12,50"));
  // A request naming only codes that the shop does not have is 404, not an empty sheet.
  EXPECT_EQ(ana_->get(shop_ + "/vouchers/cartoes?codigos=AAAAA-AAAAA").status, 404);
}

TEST_P(VouchersTest, AnotherAccountCannotSeeOrDisableTheVouchers) {
  std::string code = create("10,00", 1)[0];
  std::string biaShop;
  OwnerClient bia = owner("bia@example.com", &biaShop);
  // Every path, under Ana's shop or Bia's own, answers 404 and never prints the code.
  for (const std::string& path :
       {shop_ + "/vouchers", shop_ + "/vouchers/" + code, biaShop + "/vouchers/" + code,
        shop_ + "/vouchers/cartoes?codigos=" + code,
        biaShop + "/vouchers/cartoes?codigos=" + code}) {
    HttpResult r = bia.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_FALSE(shows(r.body, code)) << path;
  }
  EXPECT_FALSE(shows(bia.get(biaShop + "/vouchers").body, code));
  for (const std::string& path :
       {shop_ + "/vouchers/" + code + "/desativar", biaShop + "/vouchers/" + code + "/desativar"}) {
    EXPECT_EQ(bia.post(path, {}).status, 404) << path;
  }
  EXPECT_EQ(bia.post(shop_ + "/vouchers", {{"valor", "10"}, {"quantidade", "1"}}).status, 404);
  // Bia's refused disable left the voucher active. Her refused create added no row, so only one
  // voucher exists.
  EXPECT_EQ(voucherCall("redeem", code, 100, "still-on")["ok"], true);
  server::Database::Lease conn = service_->db().lease();
  EXPECT_EQ(conn->run("SELECT code FROM vouchers", {}).rows.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, VouchersTest,
                         testing::Values(Backend::sqlite, Backend::postgres), backendName);

}  // namespace
}  // namespace tamsel::test
