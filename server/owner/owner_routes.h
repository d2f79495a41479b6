// The shop owners' dashboard over HTTP: sign-up, sign-in and out, password change, and the
// pages of each shop the account owns. Server-rendered HTML; every form carries a token
// (the session's, or before sign-in one tied to a cookie); wrong passwords slow down that
// e-mail from that address and are limited per address, never locking the account for all.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "accounts.h"
#include "database.h"
#include "http_types.h"
#include "rate_limit.h"
#include "trusted_proxies.h"

namespace tamsel::server {

struct OwnerOptions {
  bool secureCookies = true;                   // cookies only over HTTPS (off: plain-http testing)
  ProxyTrust trustProxy;                       // proxies whose X-Forwarded-For names the client
  std::size_t signInFailuresPerAddress = 20;   // wrong passwords per client address per window
  std::size_t signUpsPerAddress = 10;          // accounts made per client address per window
  std::size_t pairingFailuresPerAccount = 20;  // wrong pairing codes per account (and per client
                                               // address) per window
  std::chrono::seconds window{900};
  // Wrong passwords for one e-mail from one address: waits of 1, 2, 4, ... s up to the cap
  // before the next attempt, forgotten after a right password or an hour without failure.
  std::chrono::milliseconds passwordDelay{1000};
  std::chrono::milliseconds passwordDelayCap{300000};
  std::size_t pairingFailuresPerKiosk = 10;  // wrong pairing codes per store code per hour
  std::chrono::seconds pairingKioskWindow{3600};
};

// A signed-in request: its session and, for a POST, its form body.
struct OwnerRequest {
  OwnerSession session;
  std::string sessionToken;
  std::string form;  // the urlencoded body of a POST, "" for a GET
};

class OwnerRoutes {
 public:
  OwnerRoutes(Database& db, OwnerOptions options);

  // "/": the shop of a signed-in owner (the list when there are several), else sign-in.
  http::Response home(http::Request& req);
  // /entrar: the sign-in form and its POST.
  http::Response signIn(http::Request& req);
  // /cadastro: the sign-up form and its POST.
  http::Response signUp(http::Request& req);
  // /sair: POST ends the session.
  http::Response signOut(http::Request& req);
  // /conta: the password change form and its POST.
  http::Response account(http::Request& req);
  // /lojas: the account's shops, and POST for a new one.
  http::Response shops(http::Request& req);
  // /lojas/<id>/...: a shop's pages.
  http::Response shop(http::Request& req);
  // /painel.css and /painel.js.
  http::Response stylesheet(http::Request& req);
  http::Response script(http::Request& req);

 private:
  // Returns the signed-in request, or the answer to give instead (sign-in page, refused
  // form token, storage failure).
  std::optional<OwnerRequest> authorise(http::Request& req, http::Response* refusal);
  http::Response signInPage(int status, const std::string& email, const std::string& error,
                            std::string formToken);
  http::Response signUpPage(int status, const std::string& email, const std::string& shopName,
                            const std::string& error, std::string formToken);
  http::Response accountPage(const OwnerRequest& who, int status, const std::string& error,
                             const std::string& note);
  http::Response shopsPage(const OwnerRequest& who, const std::string& error);
  http::Response kiosksPage(const OwnerRequest& who, const OwnedShop& shop, int status,
                            const std::string& error, const std::string& note);
  http::Response pairKioskForm(const OwnerRequest& who, const OwnedShop& shop,
                               const std::string& client);
  http::Response jobsPage(const OwnerRequest& who, const OwnedShop& shop, const http::Request& req);
  http::Response jobsCsvAnswer(const OwnedShop& shop, const http::Request& req);
  http::Response markHandledForm(const OwnerRequest& who, const OwnedShop& shop);
  http::Response settingsPage(const OwnerRequest& who, const OwnedShop& shop,
                              const std::string& storeCode, bool post, const std::string& note);
  http::Response vouchersPage(const OwnerRequest& who, const OwnedShop& shop,
                              const http::Request& req, int status, const std::string& error);
  http::Response createVouchersForm(const OwnerRequest& who, const OwnedShop& shop,
                                    const http::Request& req);
  http::Response voucherPage(const OwnerRequest& who, const OwnedShop& shop,
                             const std::string& code, const http::Request& req);
  http::Response voucherCards(const OwnedShop& shop, const http::Request& req);
  std::string sessionCookie(const std::string& token, std::int64_t maxAgeSeconds) const;
  std::string formCookie(const std::string& token) const;

  Database& db_;
  OwnerOptions options_;
  RateLimiter signInByAddress_;
  Backoff passwordDelays_;
  RateLimiter signUps_;
  RateLimiter pairingFailures_;
  RateLimiter pairingByKiosk_;
};

}  // namespace tamsel::server
