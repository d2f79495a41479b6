// A kiosk's settings edited on the dashboard, over real HTTP on both databases: the bounds
// the kiosk applies, one new version per save, what the kiosk receives and whether it has
// applied it.
#include "server/owner/owner_fixture.h"

namespace tamsel::test {
namespace {

class SettingsTest : public OwnerTest {
 protected:
  // The kiosk reports `reported_` with configVersion 3, so the page begins with version 3 applied.
  // It is paired before any settings page exists for it.
  void SetUp() override {
    OwnerTest::SetUp();
    ana_ = std::make_unique<OwnerClient>(owner("ana@example.com", &shop_));
    ASSERT_EQ(sync(store_, secret_, reported_, json::array(), 3).status, 200);
    ASSERT_EQ(pair(*ana_, shop_, store_, secret_).status, 303);
    page_ = shop_ + "/quiosques/" + store_;
  }

  // The form as the page fills it, with `changes` applied.
  Fields form(const Fields& changes = {}) {
    // The defaults match `reported_` as the page renders it. For example, 150 cents shows as
    // "1,50", and an empty black-and-white price means one price.
    Fields f = {{"kioskName", "Centro"},
                {"pricePerPageCents", "1,50"},
                {"grayPricePerPageCents", ""},
                {"maxCopies", "10"},
                {"maxItems", "20"},
                {"idleTimeoutSeconds", "90"},
                {"paymentTimeoutSeconds", "300"},
                {"payerEmail", "caixa@loja.com"},
                {"wifiName", "Loja"},
                {"wifiPassword", "senha wifi"}};
    // Only fields already in the form are replaced. A change whose name is not listed is silently
    // dropped.
    for (const auto& [name, value] : changes) {
      for (auto& [n, v] : f) {
        if (n == name) v = value;
      }
    }
    return f;
  }

  // `applied` is the config version the kiosk claims to run. The answer holds "config" and
  // "configVersion" only when a newer saved version is waiting.
  json syncAnswer(std::int64_t applied, const json& config) {
    HttpResult r = sync(store_, secret_, config, json::array(), applied);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }

  const json reported_ = {{"kioskName", "Centro"},
                          {"pricePerPageCents", 150},
                          {"maxCopies", 10},
                          {"maxItems", 20},
                          {"idleTimeoutSeconds", 90},
                          {"paymentTimeoutSeconds", 300},
                          {"payerEmail", "caixa@loja.com"},
                          {"wifiName", "Loja"},
                          {"wifiPassword", "senha wifi"}};
  std::unique_ptr<OwnerClient> ana_;
  std::string shop_;
  std::string page_;
};

// The price and idle timeout render from the kiosk's report. The price shows in comma-decimal
// reais, and the timeout is a selected option from a fixed list.
TEST_P(SettingsTest, SavingRaisesTheVersionOnceAndThePageShowsWhenTheKioskAppliedIt) {
  HttpResult before = ana_->get(page_);
  ASSERT_EQ(before.status, 200);
  EXPECT_TRUE(shows(before.body, "Aplicado pelo quiosque (versão 3)."));
  EXPECT_TRUE(shows(before.body, "name=\"pricePerPageCents\" type=\"text\" value=\"1,50\""));
  EXPECT_TRUE(shows(before.body, "<option value=\"90\" selected>"));

  HttpResult saved = ana_->post(page_, form({{"pricePerPageCents", "2,50"}, {"maxCopies", "20"}}));
  ASSERT_EQ(saved.status, 303) << saved.body;
  HttpResult waiting = ana_->get(saved.header("Location"));
  EXPECT_TRUE(shows(waiting.body, "Configurações salvas."));
  EXPECT_TRUE(shows(waiting.body, "ele aplica a versão 4 na próxima sincronização"));
  EXPECT_TRUE(shows(waiting.body, "value=\"2,50\""));  // the value waiting for the kiosk

  // A kiosk still on version 3 gets version 4 with only the two changed keys, in cents: "2,50"
  // becomes 250.
  json answer = syncAnswer(3, reported_);
  EXPECT_EQ(answer["configVersion"], 4);
  EXPECT_EQ(answer["config"], (json{{"maxCopies", 20}, {"pricePerPageCents", 250}}));
  json merged = reported_;
  merged["pricePerPageCents"] = 250;
  merged["maxCopies"] = 20;
  // Once the kiosk reports version 4 with the merged values, the server has nothing more to send.
  // The page then shows version 4 as applied.
  EXPECT_FALSE(syncAnswer(4, merged).contains("config"));
  EXPECT_TRUE(shows(ana_->get(page_).body, "Aplicado pelo quiosque (versão 4)."));

  // Saving the same values again changes nothing.
  HttpResult same = ana_->post(page_, form({{"pricePerPageCents", "2,50"}, {"maxCopies", "20"}}));
  // Resubmitting identical values creates no version 5 and reports "Nada mudou.".
  ASSERT_EQ(same.status, 303);
  EXPECT_TRUE(shows(ana_->get(same.header("Location")).body, "Nada mudou."));
  EXPECT_FALSE(syncAnswer(4, merged).contains("config"));
}

// `sent` is compared with the field's entry in the kiosk's config. It is null for rejected input.
struct Bound {
  std::string field;
  std::string typed;
  std::string error;    // "" when taken
  nlohmann::json sent;  // what the kiosk receives when taken
};

TEST_P(SettingsTest, EveryFieldKeepsTheBoundsTheKioskApplies) {
  // Accepted prices convert to cents ("50,00" becomes 5000). "1,505" is refused even though it is
  // under the maximum, and the P&B message appears HTML-escaped. Text fields are cut to a length:
  // kioskName keeps 40 characters (38 'a' plus "çã", so whole accented letters are kept). wifiName
  // keeps its leading space and 31 'w', 32 in total. wifiPassword keeps 63. Only kioskName is
  // trimmed.
  const Bound bounds[] = {
      {"pricePerPageCents", "50,00", "", 5000},
      {"pricePerPageCents", "0", "", 0},
      {"pricePerPageCents", "50,01", "O preço por página vai de R$ 0,00 a R$ 50,00.", nullptr},
      {"pricePerPageCents", "-1", "O preço por página vai de R$ 0,00 a R$ 50,00.", nullptr},
      {"pricePerPageCents", "1,505", "O preço por página vai de R$ 0,00 a R$ 50,00.", nullptr},
      {"grayPricePerPageCents", "0,50", "", 50},
      {"grayPricePerPageCents", "0", "", 0},
      {"grayPricePerPageCents", "50,00", "", 5000},
      {"grayPricePerPageCents", "50,01",
       "O preço por página P&amp;B vai de R$ 0,00 a R$ 50,00 (vazio: um só preço).", nullptr},
      {"grayPricePerPageCents", "-1",
       "O preço por página P&amp;B vai de R$ 0,00 a R$ 50,00 (vazio: um só preço).", nullptr},
      {"maxCopies", "50", "", 50},
      {"maxCopies", "0", "O máximo de cópias vai de 1 a 50.", nullptr},
      {"maxCopies", "51", "O máximo de cópias vai de 1 a 50.", nullptr},
      {"maxItems", "1", "", 1},
      {"maxItems", "2.5", "O máximo de arquivos vai de 1 a 50.", nullptr},
      {"idleTimeoutSeconds", "300", "", 300},
      {"idleTimeoutSeconds", "45", "Escolha um tempo de inatividade da lista.", nullptr},
      {"paymentTimeoutSeconds", "600", "", 600},
      {"paymentTimeoutSeconds", "240", "Escolha um tempo de pagamento da lista.", nullptr},
      {"kioskName", "   ", "Informe o nome do quiosque.", nullptr},
      {"kioskName", "  Loja Sol  ", "", "Loja Sol"},
      {"kioskName", std::string(38, 'a') + "ção", "", std::string(38, 'a') + "çã"},
      {"payerEmail", "sem-arroba", "O e-mail do pagador do PIX precisa ter @ (ou fique vazio).",
       nullptr},
      {"payerEmail", "", "", ""},
      {"wifiName", "", "", ""},
      {"wifiName", " " + std::string(40, 'w'), "", " " + std::string(31, 'w')},
      {"wifiPassword", std::string(70, 'p'), "", std::string(63, 'p')},
  };
  // `applied` and `version` track what the simulated kiosk runs, so each sync reports the true
  // state.
  json applied = reported_;
  std::int64_t version = 3;
  for (const Bound& b : bounds) {
    HttpResult r = ana_->post(page_, form({{b.field, b.typed}}));
    if (!b.error.empty()) {
      EXPECT_EQ(r.status, 400) << b.field << "=" << b.typed;
      EXPECT_TRUE(shows(r.body, b.error)) << b.field << "=" << b.typed;
      // A refused save must not queue anything for the kiosk.
      EXPECT_FALSE(syncAnswer(version, applied).contains("config")) << b.field << "=" << b.typed;
      continue;
    }
    ASSERT_EQ(r.status, 303) << b.field << "=" << b.typed << "\n" << r.body;
    json answer = syncAnswer(version, applied);
    ASSERT_TRUE(answer.contains("config")) << b.field << "=" << b.typed;
    EXPECT_EQ(answer["config"][b.field], b.sent) << b.field << "=" << b.typed;
    // The kiosk applies it and reports back; the next case starts from the form's values.
    version = answer["configVersion"];
    for (auto& [k, v] : answer["config"].items()) applied[k] = v;
    syncAnswer(version, applied);
    // Back to the starting values for the next case.
    ASSERT_EQ(ana_->post(page_, form()).status, 303);
    answer = syncAnswer(version, applied);
    if (answer.contains("config")) {
      version = answer["configVersion"];
      for (auto& [k, v] : answer["config"].items()) applied[k] = v;
      syncAnswer(version, applied);
    }
  }
}

// The black-and-white price: shown as the kiosk reports it, empty when it has one price (or
// does not know the setting), and emptied on the form to give the kiosk one price again.
TEST_P(SettingsTest, TheBlackAndWhitePriceIsShownAndEmptiedBackToOnePrice) {
  std::string field = "name=\"grayPricePerPageCents\" type=\"text\" value=\"";
  // `reported_` has no black-and-white price, so the field is empty.
  EXPECT_TRUE(shows(ana_->get(page_).body, field + "\""));
  json two = reported_;
  two["grayPricePerPageCents"] = 50;
  // The kiosk now reports 50 cents, which the page shows as "0,50".
  ASSERT_EQ(sync(store_, secret_, two, json::array(), 3).status, 200);
  EXPECT_TRUE(shows(ana_->get(page_).body, field + "0,50\""));
  // Saving the form as shown changes nothing.
  HttpResult same = ana_->post(page_, form({{"grayPricePerPageCents", "0,50"}}));
  ASSERT_EQ(same.status, 303);
  EXPECT_FALSE(syncAnswer(3, two).contains("config"));
  // An emptied field sends null: the kiosk has one price again.
  ASSERT_EQ(ana_->post(page_, form()).status, 303);
  json answer = syncAnswer(3, two);
  EXPECT_EQ(answer["config"], (json{{"grayPricePerPageCents", nullptr}}));
}

// A value far outside any range, reported by the kiosk, makes the page show the value in `shown`
// instead.
TEST_P(SettingsTest, NumbersOutOfAnyRangeFromTheKioskShowAsTheDefaults) {
  struct Case {
    const char* key;
    double reported;
    const char* shown;  // the input's value on the page
  };
  const Case cases[] = {
      {"maxCopies", 1e300, "value=\"10\""},
      {"maxItems", -1e300, "value=\"20\""},
      {"pricePerPageCents", 1e300, "value=\"0,00\""},
  };
  for (const Case& c : cases) {
    json config = reported_;
    config[c.key] = c.reported;
    ASSERT_EQ(sync(store_, secret_, config, json::array(), 3).status, 200) << c.key;
    HttpResult page = ana_->get(page_);
    ASSERT_EQ(page.status, 200) << c.key;
    // The input is found by its id. It runs to its first '>', so `shown` is checked only inside
    // that tag.
    std::size_t field = page.body.find("id=\"" + std::string(c.key) + "\"");
    ASSERT_NE(field, std::string::npos) << c.key;
    std::string input = page.body.substr(field, page.body.find('>', field) - field);
    EXPECT_TRUE(shows(input, c.shown)) << c.key << ": " << input;
  }
}

TEST_P(SettingsTest, AnotherAccountCannotReadOrChangeTheSettings) {
  std::string biaShop;
  OwnerClient bia = owner("bia@example.com", &biaShop);
  for (const std::string& path : {page_, biaShop + "/quiosques/" + store_}) {
    HttpResult seen = bia.get(path);
    EXPECT_EQ(seen.status, 404) << path;
    EXPECT_FALSE(shows(seen.body, "senha wifi")) << path;
    EXPECT_EQ(bia.post(path, form({{"pricePerPageCents", "0"}})).status, 404) << path;
  }
  EXPECT_FALSE(syncAnswer(3, reported_).contains("config"));
}

INSTANTIATE_TEST_SUITE_P(Backends, SettingsTest,
                         testing::Values(Backend::sqlite, Backend::postgres), backendName);

}  // namespace
}  // namespace tamsel::test
