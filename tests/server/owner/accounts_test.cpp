// Owners' accounts over real HTTP on both databases: sign-up, sign-in, sign-out, password
// change, how passwords and sessions are kept, cookie flags, form tokens, the delays after
// wrong passwords and the pairing limits.
#include <strings.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts.h"
#include "password_hash.h"
#include "server/owner/owner_client.h"
#include "server/support/server_test_support.h"
#include "service_http.h"
#include "store_codes.h"

namespace tamsel::test {
namespace {

// Fixture that runs the whole server for one database backend. start() may be called again inside
// a test to replace service_ with a server built from other owner limits or cookie settings; the
// old service is destroyed when the pointer is reassigned.
class AccountsTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { start(); }
  // secureCookies defaults to true. Only the cookie test turns it off, to check that the Secure
  // flag goes away.
  void start(server::OwnerOptions owner = {}, bool secureCookies = true) {
    server::ServerOptions options;
    options.secureCookies = secureCookies;
    service_ = std::make_unique<TestService>(GetParam(), server::RelayOptions{},
                                             server::DashboardOptions{}, options, owner);
    ASSERT_EQ(service_->error(), "");
  }
  OwnerClient client() { return OwnerClient(service_->base()); }
  // Sends `request` again while it is asked to wait after a wrong password (429), for up to
  // a minute; returns the first other answer.
  static HttpResult afterWaiting(const std::function<HttpResult()>& request) {
    // The deadline uses steady_clock so changes to the wall clock cannot cut the wait short or
    // stretch it. If the minute runs out, the last 429 is returned and the caller's status check
    // fails.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    HttpResult r = request();
    while (r.status == 429 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = request();
    }
    return r;
  }

  std::unique_ptr<TestService> service_;
};

// Looks for a Set-Cookie header, ignoring case in the header name, whose value begins with
// tamsel_sessao= (rfind at position 0 tests for a prefix). It returns an empty string when there
// is none, so every flag check on it then fails.
std::string sessionCookieOf(const HttpResult& r) {
  for (const auto& [name, value] : r.headers) {
    if (strcasecmp(name.c_str(), "Set-Cookie") == 0 && value.rfind("tamsel_sessao=", 0) == 0) {
      return value;
    }
  }
  return "";
}

TEST_P(AccountsTest, SignUpSignsInAndSignOutEndsTheSession) {
  OwnerClient ana = client();
  HttpResult made = ana.signUp("Ana@Example.com ", "segredo-forte-1", "Copiadora <b>Ana</b>");
  ASSERT_EQ(made.status, 303) << made.body;
  EXPECT_EQ(made.header("Location"), "/");
  std::string shop = ana.shopPath();
  ASSERT_EQ(shop.rfind("/lojas/", 0), 0u) << shop;
  HttpResult page = ana.get(shop);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("ana@example.com"), std::string::npos);
  // The shop's name is shown as text, never as markup.
  EXPECT_NE(page.body.find("Copiadora &lt;b&gt;Ana&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>Ana"), std::string::npos);
  EXPECT_NE(page.header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);

  // After sign-out the shop, the shop list and the root all redirect to the sign-in page.
  HttpResult out = ana.post("/sair", {});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(ana.get(shop).header("Location"), "/entrar");
  EXPECT_EQ(ana.get("/lojas").header("Location"), "/entrar");
  EXPECT_EQ(ana.get("/").header("Location"), "/entrar");

  OwnerClient again = client();
  // A wrong password and an unknown e-mail get the same status and the same message, so the answer
  // does not tell which of the two happened.
  HttpResult wrong = again.signIn("ana@example.com", "segredo-errado");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("E-mail ou senha incorretos."), std::string::npos);
  HttpResult unknown = again.signIn("ninguem@example.com", "segredo-forte-1");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_NE(unknown.body.find("E-mail ou senha incorretos."), std::string::npos);
  // After a wrong password the e-mail waits a moment here before the next check.
  HttpResult right =
      afterWaiting([&] { return again.signIn("ANA@example.com", "segredo-forte-1"); });
  ASSERT_EQ(right.status, 303) << right.body;
  EXPECT_EQ(again.get(shop).status, 200);
}

TEST_P(AccountsTest, SignUpRefusesBadInputAndATakenEmail) {
  struct Case {
    const char* email;
    const char* password;
    const char* error;
  };
  // Each bad input must be refused with 400 and its own message, using a fresh client each time.
  const Case cases[] = {
      {"sem-arroba.example.com", "segredo-forte-1", "Informe um e-mail válido."},
      {"a b@example.com", "segredo-forte-1", "Informe um e-mail válido."},
      {"ana@example", "segredo-forte-1", "Informe um e-mail válido."},
      {"ana@example.com", "curta", "A senha precisa ter pelo menos 8 caracteres."},
  };
  for (const Case& c : cases) {
    OwnerClient who = client();
    HttpResult r = who.signUp(c.email, c.password);
    EXPECT_EQ(r.status, 400) << c.email;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.email << "\n" << r.body;
  }
  ASSERT_EQ(client().signUp("ana@example.com", "segredo-forte-1").status, 303);
  // The e-mail differs from the taken one only in case, and that is enough for it to count as
  // already used.
  HttpResult taken = client().signUp("ANA@example.com", "outro-segredo-2");
  EXPECT_EQ(taken.status, 400);
  EXPECT_NE(taken.body.find("Já existe uma conta com este e-mail."), std::string::npos);
}

TEST_P(AccountsTest, PasswordsAndSessionsAreKeptOnlyAsHashes) {
  OwnerClient ana = client();
  HttpResult made = ana.signUp("ana@example.com", "mesma-senha-123");
  ASSERT_EQ(made.status, 303);
  // Both accounts use the same password so that different stored hashes prove a per-account salt.
  ASSERT_EQ(client().signUp("bia@example.com", "mesma-senha-123").status, 303);
  server::Database::Lease conn = service_->db().lease();
  server::SqlResult rows = conn->run("SELECT password_hash FROM accounts ORDER BY email", {});
  ASSERT_EQ(rows.rows.size(), 2u);
  for (const server::SqlRow& row : rows.rows) {
    // Each hash begins with the scrypt scheme and its cost parameters and never contains the
    // password text.
    EXPECT_EQ(row.text(0).rfind("scrypt$15$8$1$", 0), 0u) << row.text(0);
    EXPECT_EQ(row.text(0).find("mesma-senha"), std::string::npos);
  }
  EXPECT_NE(rows.rows[0].text(0), rows.rows[1].text(0));  // salted
  std::string token = ana.cookies()["tamsel_sessao"];
  // The cookie carries a token of at least 40 characters. Neither of the two session rows, one per
  // sign-up, stores that token as it is.
  ASSERT_GE(token.size(), 40u);
  server::SqlResult sessions = conn->run("SELECT token_hash FROM owner_sessions", {});
  ASSERT_EQ(sessions.rows.size(), 2u);
  for (const server::SqlRow& row : sessions.rows) EXPECT_NE(row.text(0), token);
}

TEST_P(AccountsTest, SessionCookieIsHttpOnlyLaxAndSecureUnlessTurnedOff) {
  HttpResult made = client().signUp("ana@example.com", "segredo-forte-1");
  std::string cookie = sessionCookieOf(made);
  for (const char* flag : {"; HttpOnly", "; SameSite=Lax", "; Secure", "; Path=/"}) {
    EXPECT_NE(cookie.find(flag), std::string::npos) << flag << " missing in " << cookie;
  }
  // Restarting with secureCookies off drops Secure but keeps HttpOnly.
  start({}, false);
  std::string plain = sessionCookieOf(client().signUp("ana@example.com", "segredo-forte-1"));
  EXPECT_NE(plain.find("; HttpOnly"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("Secure"), std::string::npos) << plain;
}

TEST_P(AccountsTest, FormsWithoutTheirTokenAreRefused) {
  // Before sign-in: the token must match the form cookie of the page.
  OwnerClient eve = client();
  // Fetching the form first gives the client its form cookie; the posts that follow must be
  // refused even with that cookie.
  eve.get("/cadastro");
  HttpResult none =
      eve.post("/cadastro", {{"email", "eve@example.com"}, {"senha", "12345678x"}}, false);
  EXPECT_EQ(none.status, 403);
  HttpResult wrong = eve.post("/cadastro",
                              {{"csrf", "forjado-000000000000000000000000"},
                               {"email", "eve@example.com"},
                               {"senha", "12345678x"}},
                              false);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_NE(wrong.body.find("O formulário expirou"), std::string::npos);
  OwnerClient noCookie = client();
  // The right token but no form cookie is refused too, so the token only counts together with the
  // cookie it was issued with.
  noCookie.setCsrf(eve.csrf());
  EXPECT_EQ(noCookie.post("/entrar", {{"email", "eve@example.com"}, {"senha", "x"}}).status, 403);

  // Signed in: every form needs the session's token.
  OwnerClient ana = client();
  ASSERT_EQ(ana.signUp("ana@example.com", "segredo-forte-1").status, 303);
  std::string shop = ana.shopPath();
  ana.get(shop);
  std::string good = ana.csrf();
  struct Form {
    std::string path;
    Fields fields;
  };
  // One form of each kind that needs a signed-in session: sign out, password change, new shop and
  // pairing.
  const Form forms[] = {
      {"/sair", {}},
      {"/conta", {{"atual", "segredo-forte-1"}, {"nova", "outra-senha-99"}}},
      {"/lojas", {{"loja", "Filial"}}},
      {shop + "/parear", {{"loja", "AEBA-GBAF"}, {"pareamento", "ABC-DEF"}}},
  };
  for (const Form& f : forms) {
    EXPECT_EQ(ana.post(f.path, f.fields, false).status, 403) << f.path;
    Fields forged = f.fields;
    // The forged token drops the first character of the real one and adds "A", so it has the same
    // length but a different value.
    forged.insert(forged.begin(), {"csrf", good.substr(1) + "A"});
    EXPECT_EQ(ana.post(f.path, forged, false).status, 403) << f.path;
  }
  // Nothing happened: still signed in, old password still good, no second shop.
  ana.setCsrf(good);
  EXPECT_EQ(ana.get(shop).status, 200);
  EXPECT_EQ(client().signIn("ana@example.com", "segredo-forte-1").status, 303);
  // An account with a single shop is sent from the root straight to that shop, so this also shows
  // no second shop was created.
  EXPECT_EQ(ana.get("/").header("Location"), shop);  // one shop: straight to it
}

TEST_P(AccountsTest, PasswordChangeNeedsTheCurrentOneAndEndsOtherSessions) {
  OwnerClient ana = client();
  ASSERT_EQ(ana.signUp("ana@example.com", "senha-antiga-1").status, 303);
  OwnerClient phone = client();
  ASSERT_EQ(phone.signIn("ana@example.com", "senha-antiga-1").status, 303);
  std::string shop = ana.shopPath();
  ana.get("/conta");
  // A wrong current password is refused with 400 and counts as a wrong password for this e-mail.
  HttpResult wrong = ana.post("/conta", {{"atual", "errada-123"}, {"nova", "senha-nova-22"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("A senha atual não confere."), std::string::npos);
  // A new password that is too short is also refused with 400.
  HttpResult shortOne = ana.post("/conta", {{"atual", "senha-antiga-1"}, {"nova", "curta"}});
  EXPECT_EQ(shortOne.status, 400);
  // The wrong current password above starts a wait, so the change is retried until it is checked.
  HttpResult changed = afterWaiting([&] {
    return ana.post("/conta", {{"atual", "senha-antiga-1"}, {"nova", "senha-nova-22"}});
  });
  ASSERT_EQ(changed.status, 303) << changed.body;
  EXPECT_NE(ana.get("/conta?aviso=senha").body.find("Senha trocada."), std::string::npos);
  // The session that made the change stays signed in; the phone's session ends.
  EXPECT_EQ(ana.get(shop).status, 200);                      // this session stays
  EXPECT_EQ(phone.get(shop).header("Location"), "/entrar");  // the other one ended
  // The old password now fails, and the new one works once the wait from the failed attempt has
  // passed.
  EXPECT_EQ(client().signIn("ana@example.com", "senha-antiga-1").status, 401);
  EXPECT_EQ(
      afterWaiting([&] { return client().signIn("ana@example.com", "senha-nova-22"); }).status,
      303);
}

// A wrong password slows down that e-mail from that address: the next attempt there waits
// (429 with Retry-After), while the owner signs in from elsewhere and other e-mails sign in
// from there. Failures on many e-mails still use up the address.
TEST_P(AccountsTest, WrongPasswordsSlowDownThatEmailFromThatAddressOnly) {
  server::OwnerOptions limits;
  // Each wrong password makes that e-mail wait one minute from that address, and four failures
  // from one address use up the address.
  limits.passwordDelay = std::chrono::minutes(1);
  limits.signInFailuresPerAddress = 4;
  start(limits);
  ASSERT_EQ(client().signUp("ana@example.com", "segredo-forte-1").status, 303);
  ASSERT_EQ(client().signUp("bia@example.com", "segredo-forte-2").status, 303);
  EXPECT_EQ(client().signIn("ana@example.com", "errada").status, 401);
  // This e-mail from this address waits, even with the right password...
  HttpResult held = client().signIn("ana@example.com", "segredo-forte-1");
  EXPECT_EQ(held.status, 429);
  EXPECT_NE(held.body.find("Muitas tentativas."), std::string::npos);
  // Retry-After must be between 30 and 60 seconds, a range that holds for the one-minute delay set
  // above.
  int wait = std::atoi(held.header("Retry-After").c_str());
  EXPECT_GE(wait, 30) << held.header("Retry-After");
  EXPECT_LE(wait, 60) << held.header("Retry-After");
  // ...while the owner signs in from another address, and another e-mail from this one.
  OwnerClient elsewhere = client();
  // sendFrom makes this client's requests come from another address, which has its own limits.
  elsewhere.sendFrom("127.0.0.2");
  EXPECT_EQ(elsewhere.signIn("ana@example.com", "segredo-forte-1").status, 303);
  EXPECT_EQ(client().signIn("bia@example.com", "segredo-forte-2").status, 303);
  // Three more failures on other e-mails use up the address (four in all).
  EXPECT_EQ(client().signIn("x@example.com", "errada").status, 401);
  EXPECT_EQ(client().signIn("y@example.com", "errada").status, 401);
  EXPECT_EQ(client().signIn("z@example.com", "errada").status, 401);
  EXPECT_EQ(client().signIn("bia@example.com", "segredo-forte-2").status, 429);
  EXPECT_EQ(elsewhere.signIn("bia@example.com", "segredo-forte-2").status, 303);
}

// A neighbour's eight wrong passwords for the owner's e-mail (each after its delay) leave the
// owner signing in from another address at once.
TEST_P(AccountsTest, ANeighboursWrongPasswordsLeaveTheOwnerSigningIn) {
  server::OwnerOptions limits;
  // With a 1 ms delay the neighbour can run through all eight failures within the 60-second
  // deadline.
  limits.passwordDelay = std::chrono::milliseconds(1);  // short waits: the test waits them out
  start(limits);
  ASSERT_EQ(client().signUp("ana@example.com", "segredo-forte-1").status, 303);
  OwnerClient neighbour = client();
  neighbour.get("/entrar");
  int wrong = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (wrong < 8 && std::chrono::steady_clock::now() < deadline) {
    long status =
        neighbour.post("/entrar", {{"email", "ana@example.com"}, {"senha", "errada"}}).status;
    ASSERT_TRUE(status == 401 || status == 429) << status;
    // Only 401 answers count as checked wrong passwords; a 429 means a wait, so the loop sleeps 20
    // ms and tries again.
    wrong += status == 401;
    if (status == 429) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(wrong, 8);
  OwnerClient owner = client();
  owner.sendFrom("127.0.0.2");
  // Eight failures for this e-mail from one address do not stop the owner from signing in from
  // another address.
  EXPECT_EQ(owner.signIn("ana@example.com", "segredo-forte-1").status, 303);
}

TEST_P(AccountsTest, WrongPasswordsSentAllAtOnceStillStopAtTheLimit) {
  server::OwnerOptions limits;
  limits.passwordDelay = std::chrono::minutes(1);
  start(limits);
  ASSERT_EQ(client().signUp("ana@example.com", "segredo-forte-1").status, 303);
  // Every guess leaves together, so that all are being checked at the same time.
  std::vector<OwnerClient> guessers;
  for (int i = 0; i < 16; ++i) {
    guessers.push_back(client());
    // Each guesser fetches the sign-in page first so that it has its own form token.
    guessers.back().get("/entrar");
  }
  std::atomic<bool> go{false};
  std::vector<int> statuses(guessers.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < guessers.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      statuses[i] =
          guessers[i].post("/entrar", {{"email", "ana@example.com"}, {"senha", "errada"}}).status;
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  int checked = 0;
  for (int status : statuses) {
    EXPECT_TRUE(status == 401 || status == 429) << status;
    checked += status == 401;
  }
  // One guess at a time is checked, and after it the e-mail waits a minute here.
  EXPECT_EQ(checked, 1);
  // Only one guess is checked. Its failure starts a one-minute wait, so even the right password is
  // held.
  EXPECT_EQ(client().signIn("ana@example.com", "segredo-forte-1").status, 429);
}

TEST_P(AccountsTest, WrongCurrentPasswordsOnPasswordChangeCountAsWrongSignIns) {
  server::OwnerOptions limits;
  limits.passwordDelay = std::chrono::minutes(1);
  start(limits);
  OwnerClient ana = client();
  ASSERT_EQ(ana.signUp("ana@example.com", "segredo-forte-1").status, 303);
  ana.get("/conta");
  // A short new password is no guess at the current one.
  EXPECT_EQ(ana.post("/conta", {{"atual", "errada-0"}, {"nova", "curta"}}).status, 400);
  EXPECT_EQ(ana.post("/conta", {{"atual", "errada-1"}, {"nova", "senha-nova-22"}}).status, 400);
  // The e-mail waits here: neither a second guess nor the right password gets checked...
  HttpResult held = ana.post("/conta", {{"atual", "segredo-forte-1"}, {"nova", "senha-nova-22"}});
  EXPECT_EQ(held.status, 429);
  EXPECT_NE(held.body.find("Muitas tentativas."), std::string::npos);
  EXPECT_NE(held.header("Retry-After"), "");
  // The wait started by the password change also holds sign-ins for this e-mail from this address.
  EXPECT_EQ(client().signIn("ana@example.com", "segredo-forte-1").status, 429);
  // ...while from another address the owner signs in with the unchanged password.
  OwnerClient elsewhere = client();
  elsewhere.sendFrom("127.0.0.2");
  EXPECT_EQ(elsewhere.signIn("ana@example.com", "segredo-forte-1").status, 303);
}

TEST_P(AccountsTest, SessionsEndAfterAWeekUnusedOrAMonthAfterSignIn) {
  struct Case {
    const char* column;
    std::int64_t ageMs;
    bool alive;
  };
  // Each limit is tested one minute either side: a session last used just under the idle limit, or
  // created just under the lifetime limit, must still work, and one just over must not.
  const Case cases[] = {
      {"last_seen_at", server::kSessionIdleMs - 60000, true},
      {"last_seen_at", server::kSessionIdleMs + 60000, false},
      {"created_at", server::kSessionLifeMs - 60000, true},
      {"created_at", server::kSessionLifeMs + 60000, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    OwnerClient who = client();
    // Each case uses its own account, so the SQL update changes only that account's session.
    std::string email = "dono" + std::to_string(n++) + "@example.com";
    ASSERT_EQ(who.signUp(email, "segredo-forte-1").status, 303);
    std::string shop = who.shopPath();
    {
      // The lease is held only inside this block, so the connection is released before the HTTP
      // request below is sent.
      server::Database::Lease conn = service_->db().lease();
      ASSERT_TRUE(
          conn->run(std::string("UPDATE owner_sessions SET ") + c.column +
                        " = $1 WHERE account_id = (SELECT id FROM accounts WHERE email = $2)",
                    {server::nowMs() - c.ageMs, email})
              .ok());
    }
    HttpResult r = who.get(shop);
    // A live session gets the shop page; an expired one is redirected with 303.
    EXPECT_EQ(r.status, c.alive ? 200 : 303) << c.column << " " << c.ageMs;
  }
}

TEST_P(AccountsTest, WrongPairingCodesAreLimitedPerAccount) {
  server::OwnerOptions limits;
  limits.pairingFailuresPerAccount = 3;
  start(limits);
  OwnerClient ana = client();
  ASSERT_EQ(ana.signUp("ana@example.com", "segredo-forte-1").status, 303);
  std::string shop = ana.shopPath();
  ana.get(shop);
  // Three wrong pairing codes get 400, and the fourth is refused with 429.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ana.post(shop + "/parear", {{"loja", "AEBA-GBAF"}, {"pareamento", "ABC-DEF"}}).status,
              400);
  }
  HttpResult held = ana.post(shop + "/parear", {{"loja", "AEBA-GBAF"}, {"pareamento", "ABC-DEF"}});
  EXPECT_EQ(held.status, 429);
  EXPECT_NE(held.body.find("Muitas tentativas."), std::string::npos);
}

// Sixty guesses at one kiosk's pairing code, spread over three accounts and three addresses
// (each within its own limits), stop at the kiosk's own limit of ten wrong codes an hour; a
// right code then waits too, so a lucky guess past the limit cannot pair.
TEST_P(AccountsTest, PairingGuessesStopAtTheKiosksOwnLimit) {
  start();
  const std::string secret = "kiosk-secret-0123456789abcdef";
  // A sync from the kiosk registers it, so pairing codes for AEBA-GBAF can then be checked against
  // the code derived from its secret.
  ASSERT_EQ(postJSON(service_->base() + "/api/kiosk/sync",
                     nlohmann::json{{"storeCode", "AEBA-GBAF"},
                                    {"secret", secret},
                                    {"config", nlohmann::json::object()},
                                    {"jobs", nlohmann::json::array()}}
                         .dump())
                .status,
            200);
  std::string right = pairingCode(secret);
  struct Guesser {
    OwnerClient client;
    std::string shop;
  };
  std::vector<Guesser> accounts;
  for (int a = 0; a < 3; ++a) {
    Guesser g{client(), ""};
    ASSERT_EQ(
        g.client.signUp("dono" + std::to_string(a) + "@example.com", "segredo-forte-1").status,
        303);
    g.shop = g.client.shopPath();
    g.client.get(g.shop);
    accounts.push_back(std::move(g));
  }
  const char* addresses[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::map<long, int> statuses;
  for (int i = 0; i < 60; ++i) {
    // Guess i comes from account i % 3 at address (i / 3) % 3, so each account sends 20 guesses
    // spread over the three addresses.
    Guesser& g = accounts[i % 3];
    g.client.sendFrom(addresses[(i / 3) % 3]);
    // The guess is always one that differs from the right code.
    std::string guess = right == "AAA-AAA" ? "BBB-BBB" : "AAA-AAA";
    ++statuses[g.client.post(g.shop + "/parear", {{"loja", "AEBA-GBAF"}, {"pareamento", guess}})
                   .status];
  }
  // Only ten guesses are checked and the other fifty get 429, even though no single account or
  // address sent that many.
  EXPECT_EQ(statuses, (std::map<long, int>{{400, 10}, {429, 50}}));
  // The right code, sent once the kiosk's limit is reached, is held with 429 like the wrong ones.
  HttpResult lucky = accounts[0].client.post(accounts[0].shop + "/parear",
                                             {{"loja", "AEBA-GBAF"}, {"pareamento", right}});
  EXPECT_EQ(lucky.status, 429);
  EXPECT_NE(lucky.body.find("Muitas tentativas."), std::string::npos);
}

TEST_P(AccountsTest, AnAccountOwnsSeveralShopsEachWithItsOwnPages) {
  OwnerClient ana = client();
  ASSERT_EQ(ana.signUp("ana@example.com", "segredo-forte-1", "Matriz").status, 303);
  std::string first = ana.shopPath();
  ana.get("/lojas");
  // A new shop redirects to its own page, under /lojas/ and different from the first shop's page.
  HttpResult made = ana.post("/lojas", {{"loja", "Filial <Norte>"}});
  ASSERT_EQ(made.status, 303) << made.body;
  std::string second = made.header("Location");
  ASSERT_EQ(second.rfind("/lojas/", 0), 0u);
  EXPECT_NE(second, first);
  // With more than one shop, the root leads to the shop list instead of to a single shop.
  EXPECT_EQ(ana.get("/").header("Location"), "/lojas");  // several: the list
  std::string list = ana.get("/lojas").body;
  EXPECT_NE(list.find("<a href=\"" + first + "\">Matriz</a>"), std::string::npos) << list;
  // Both shops are listed as links, and the name is escaped.
  EXPECT_NE(list.find("<a href=\"" + second + "\">Filial &lt;Norte&gt;</a>"), std::string::npos);
  EXPECT_EQ(ana.get(second).status, 200);
  OwnerClient bia = client();
  ASSERT_EQ(bia.signUp("bia@example.com", "segredo-forte-2").status, 303);
  // Another account gets 404 for this shop, and the shop does not appear in its list.
  EXPECT_EQ(bia.get(second).status, 404);
  EXPECT_EQ(bia.get("/lojas").body.find("Filial"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountsTest,
                         testing::Values(Backend::sqlite, Backend::postgres), backendName);

// A stored hash string, and whether passwordMatches should accept it for the right password.
struct HashCase {
  std::string stored;
  bool matches;
};

TEST(PasswordHash, MatchesOnlyTheRightPasswordAndRefusesMalformedValues) {
  // The three numbers become part of the stored prefix. A second hash of the same password must
  // differ, because each call draws a new salt.
  std::string hash = server::hashPassword("senha certa", {10, 8, 1});
  ASSERT_EQ(hash.rfind("scrypt$10$8$1$", 0), 0u);
  EXPECT_TRUE(server::passwordMatches("senha certa", hash));
  EXPECT_FALSE(server::passwordMatches("senha certA", hash));
  EXPECT_FALSE(server::passwordMatches("", hash));
  EXPECT_NE(server::hashPassword("senha certa", {10, 8, 1}), hash);  // a new salt each time
  // The prefix "scrypt$10$8$1$" is 14 characters long, so the salt runs from position 14 to the
  // last '$' and the digest follows that '$'.
  std::string salt = hash.substr(14, hash.rfind('$') - 14);
  std::string digest = hash.substr(hash.rfind('$') + 1);
  // Each case breaks one part of a valid hash: empty, no digest, another scheme, another cost, a
  // very large cost, a shortened digest, or an invalid salt. Only the exact reassembly matches,
  // which also shows the salt and digest were split correctly.
  const HashCase cases[] = {
      {"", false},
      {"scrypt$10$8$1$" + salt, false},
      {"bcrypt$10$8$1$" + salt + "$" + digest, false},
      {"scrypt$11$8$1$" + salt + "$" + digest, false},  // another cost, another hash
      {"scrypt$40$8$1$" + salt + "$" + digest, false},  // a cost nobody should pay
      {"scrypt$10$8$1$" + salt + "$" + digest.substr(4), false},
      {"scrypt$10$8$1$!!!$" + digest, false},
      {"scrypt$10$8$1$" + salt + "$" + digest, true},
  };
  for (const HashCase& c : cases) {
    EXPECT_EQ(server::passwordMatches("senha certa", c.stored), c.matches) << c.stored;
  }
}

}  // namespace
}  // namespace tamsel::test
