// Pairing kiosks with a shop and the shop's list of kiosks, over real HTTP on both databases.
#include "server/owner/owner_fixture.h"

namespace tamsel::test {
namespace {

using KiosksTest = OwnerTest;

TEST_P(KiosksTest, PairingTakesTheKioskCodesAndSaysWhatIsWrongInPlainWords) {
  std::string shop;
  OwnerClient ana = owner("ana@example.com", &shop);
  json jobs = json::array({job("j1", "2026-12-15T10:00:00.000Z", 100, 1, true),
                           job("j2", "2026-12-15T10:01:00.000Z", 100, 1, true)});
  ASSERT_EQ(
      sync(store_, secret_, {{"kioskName", "<img src=x onerror=alert(1)>Centro"}}, jobs).status,
      200);
  // This picks a pairing code that is certain to differ from the real one, whatever `pairingCode`
  // derives from the secret.
  std::string wrongPairing = pairingCode(secret_) == "AAA-AAA" ? "BBB-BBB" : "AAA-AAA";
  struct Case {
    std::string store;
    std::string pairing;
    std::string error;
  };
  // The store code is checked first. A well-formed store code with no synced kiosk, a wrong
  // pairing code, a store code one character short ("AEBA-GBA" has 7), and a too-short pairing
  // code each give their own message. Quote-laden text in both fields fails the store-code format
  // check like any malformed code.
  const Case cases[] = {
      {otherStore_, pairingCode(secret_), "Nenhum quiosque com este código da loja."},
      {store_, wrongPairing, "O código de pareamento não confere."},
      {"AEBA-GBA", pairingCode(secret_), "O código da loja tem 8 letras e números"},
      {store_, "AB-CD", "O código de pareamento tem 6 letras e números"},
      {"' OR 1=1 --", "' OR 1=1", "O código da loja tem 8 letras e números"},
  };
  for (const Case& c : cases) {
    // `post` puts the form token from the last page in front of these two fields.
    HttpResult r = ana.post(shop + "/parear", {{"loja", c.store}, {"pareamento", c.pairing}});
    EXPECT_EQ(r.status, 400) << c.store;
    EXPECT_TRUE(shows(r.body, c.error)) << c.store << "\n" << r.body;
  }
  // Typed in lower case without the dashes still pairs.
  std::string typedStore = "aebagbaf";
  // The pairing code has the form XXX-XXX, so dropping index 3 removes the dash. "aebagbaf" is
  // `store_` lower-cased without its dash, so both codes are normalized before lookup.
  std::string typedPairing = pairingCode(secret_).substr(0, 3) + pairingCode(secret_).substr(4);
  for (char& ch : typedPairing) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  HttpResult paired =
      ana.post(shop + "/parear", {{"loja", typedStore}, {"pareamento", typedPairing}});
  // A successful pairing redirects (303), and the confirmation appears on the page named by
  // Location.
  ASSERT_EQ(paired.status, 303) << paired.body;
  HttpResult page = ana.get(paired.header("Location"));
  EXPECT_TRUE(shows(page.body, "Quiosque vinculado à loja."));
  EXPECT_TRUE(shows(page.body, "&lt;img src=x onerror=alert(1)&gt;Centro"));
  EXPECT_FALSE(shows(page.body, "<img src=x"));

  // Another account with both codes cannot take it.
  std::string bShop;
  OwnerClient bia = owner("bia@example.com", &bShop);
  // Bia holds the right store and pairing codes, yet the kiosk stays with Ana's shop, and Bia's
  // shop page never lists it.
  HttpResult taken = pair(bia, bShop, store_, secret_);
  EXPECT_EQ(taken.status, 400);
  EXPECT_TRUE(shows(taken.body, "Este quiosque já está vinculado a outra loja."));
  EXPECT_FALSE(shows(bia.get(bShop).body, "Centro"));
  // Pairing it again with its own shop is harmless.
  EXPECT_EQ(pair(ana, shop, store_, secret_).status, 303);
}

// The Shopping kiosk is set to 61 minutes since its last sync and Centro to 59 minutes. This puts
// them on either side of the one-hour line between "Conectado" and the offline notice.
TEST_P(KiosksTest, TheListShowsWhatEachKioskLastReportedAndWhichLookOffline) {
  std::string shop;
  OwnerClient ana = owner("ana@example.com", &shop);
  json three = json::array({job("a", "2026-12-15T10:00:00.000Z", 0, 1, true),
                            job("b", "2026-12-15T10:00:01.000Z", 0, 1, true),
                            job("c", "2026-12-15T10:00:02.000Z", 0, 1, true)});
  ASSERT_EQ(sync(store_, secret_, {{"kioskName", "Centro"}}, three).status, 200);
  ASSERT_EQ(sync(otherStore_, otherSecret_, {{"kioskName", "Shopping"}}).status, 200);
  ASSERT_EQ(pair(ana, shop, store_, secret_).status, 303);
  ASSERT_EQ(pair(ana, shop, otherStore_, otherSecret_).status, 303);
  setLastSync(otherStore_, server::nowMs() - 61 * 60 * 1000);
  setLastSync(store_, server::nowMs() - 59 * 60 * 1000);
  std::string page = ana.get(shop).body;
  // Each kiosk card is found by its `data-quiosque` attribute, which holds the store code.
  std::size_t centro = page.find("data-quiosque=\"" + store_ + "\"");
  std::size_t shopping = page.find("data-quiosque=\"" + otherStore_ + "\"");
  ASSERT_NE(centro, std::string::npos);
  ASSERT_NE(shopping, std::string::npos);
  EXPECT_LT(centro, shopping);  // by name
  std::string centroCard = page.substr(centro, shopping - centro);
  std::string shoppingCard = page.substr(shopping, page.find("</article>", shopping) - shopping);
  EXPECT_TRUE(shows(centroCard, "Conectado"));
  // The pending count is 3 because three jobs went with Centro's last sync. Shopping synced with
  // none, so it reads 0.
  EXPECT_TRUE(shows(centroCard, "<dt>Pendentes na última sincronização</dt><dd>3</dd>"));
  // The version and platform come from the fixed fields that every fixture sync sends.
  EXPECT_TRUE(shows(centroCard, "<dd>1.0.0</dd>"));
  EXPECT_TRUE(shows(centroCard, "<dd>Windows</dd>"));
  EXPECT_TRUE(shows(shoppingCard, "Sem contato há mais de 1 hora"));
  EXPECT_TRUE(shows(shoppingCard, "<dt>Pendentes na última sincronização</dt><dd>0</dd>"));
}

// The dashboard pages, the account page and the sign-in page all link the same icon.
TEST_P(KiosksTest, EveryPageNamesTheProductIconWhichTheServiceServes) {
  std::string shop;
  OwnerClient ana = owner("ana@example.com", &shop);
  for (const std::string& path : {shop, shop + "/trabalhos", std::string("/conta")}) {
    EXPECT_TRUE(shows(ana.get(path).body,
                      "<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">"))
        << path;
  }
  EXPECT_TRUE(shows(get(service_->base() + "/entrar").body, "href=\"/favicon.svg\""));
  for (const char* path : {"/favicon.svg", "/favicon.ico"}) {
    HttpResult icon = get(service_->base() + path);
    EXPECT_EQ(icon.status, 200) << path;
    EXPECT_EQ(icon.header("Content-Type"), "image/svg+xml") << path;
    EXPECT_EQ(icon.body.rfind("<svg", 0), 0u) << path;
  }
}

// Every test runs once on SQLite and once on PostgreSQL, named by `backendName`.
INSTANTIATE_TEST_SUITE_P(Backends, KiosksTest, testing::Values(Backend::sqlite, Backend::postgres),
                         backendName);

}  // namespace
}  // namespace tamsel::test
