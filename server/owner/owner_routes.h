// The shop owners' dashboard over HTTP: sign-up, sign-in and out, password change, and the
// pages of each shop the account owns, each drawn by its own unit (owner_pages.h); this is
// who may ask and which page answers. Server-rendered HTML; every form carries a token
// (the session's, or before sign-in one tied to a cookie); wrong passwords slow down that
// e-mail from that address and are limited per address, never locking the account for all.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "accounts.h"
#include "database.h"
#include "http_types.h"
#include "owner_pages.h"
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
  // The sign-in and sign-up pages with a new form token and its cookie.
  http::Response signInAnswer(int status, const std::string& email, const std::string& error);
  http::Response signUpAnswer(int status, const std::string& email, const std::string& shopName,
                              const std::string& error);
  // Handles the pairing form, limited per account and per client address.
  http::Response pairKioskForm(const OwnerRequest& who, const OwnedShop& shop,
                               const std::string& client);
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
