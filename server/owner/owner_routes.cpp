/*
 * Routes the owner web area: sign-in, sign-up, sign-out, password change, the shop list, every
 * page under /lojas/<id>, and the embedded stylesheet and script. Protected routes first call
 * authorise, which resolves the session cookie and, for POST, reads the form and checks its csrf
 * field against the session's token. Sign-in and sign-up have no session yet, so they compare the
 * field with a form cookie issued each time the form is drawn. The rate limiters are members of
 * OwnerRoutes, so their counts span requests: sign-in and password change share two, sign-up has
 * its own, and pairing uses two more.
 */
#include "owner_routes.h"

#include "crypto.h"
#include "encoding.h"
#include "owner_html.h"
#include "owner_pages.h"
#include "service_http.h"
#include "shop_data.h"
#include "shops.h"

namespace tamsel::server {
namespace {

// Read by cookieOf and written by sessionCookie.
constexpr char kSessionCookie[] = "tamsel_sessao";
// Holds the random token issued with the sign-in and sign-up forms; their POST handlers compare it
// with the form's csrf field.
constexpr char kFormCookie[] = "tamsel_form";
// Both a declared Content-Length and the bytes actually read are held to this size (64 KiB).
constexpr std::size_t kFormLimit = 65536;
constexpr char kTooMany[] = "Muitas tentativas. Aguarde alguns minutos e tente de novo.";
constexpr char kExpiredForm[] =
    "O formulário expirou ou não veio desta página. Recarregue a página e tente de novo.";

// Returns the value of cookie `name` in the request's Cookie headers, or "".
std::string cookieOf(const http::Request& req, std::string_view name) {
  // Scans every Cookie header and returns the first match. Pairs are split on ';' and leading
  // spaces trimmed, and a pair matches only when the name is followed directly by '=', so
  // "tamsel_sessao2=x" does not match. Example: "a=1; tamsel_sessao=xyz" yields "xyz", returned as
  // sent without decoding.
  for (const auto& [header, value] : req.headers) {
    if (!http::equalsIgnoreCase(header, "Cookie")) continue;
    std::size_t start = 0;
    while (start < value.size()) {
      std::size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string_view pair(value.data() + start, end - start);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // pair.size() > name.size() keeps pair[name.size()] in range; "tamsel_sessao=" with nothing
      // after it matches and yields "".
      if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
          pair[name.size()] == '=') {
        return std::string(pair.substr(name.size() + 1));
      }
      start = end + 1;
    }
  }
  return "";
}

// Reads a urlencoded form body of at most kFormLimit bytes; nullopt when too long or broken.
std::optional<std::string> readForm(http::Request& req) {
  // A declared length over the limit is refused before reading; the running size check in the loop
  // still applies when no length is declared.
  if (req.contentLength && *req.contentLength > kFormLimit) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    std::optional<std::size_t> got = req.readBody(buf, sizeof buf);
    // nullopt from readBody is treated as a broken body, and a read of zero bytes as the end.
    if (!got) return std::nullopt;
    if (*got == 0) return text;
    text.append(buf, *got);
    if (text.size() > kFormLimit) return std::nullopt;
  }
}

bool tokensMatch(const std::string& sent, const std::string& expected) {
  // An empty expected token never matches, so a missing form cookie or session token cannot be
  // satisfied by an empty field; lengths are compared before crypto::equalConstantTime.
  return !expected.empty() && sent.size() == expected.size() &&
         crypto::equalConstantTime(sent, expected);
}

std::string newFormToken() {
  // 24 random bytes encode to 32 base64url characters.
  return base64Url(crypto::randomBytes(24));
}

// Returns `res` telling the client to wait `seconds` before trying again.
http::Response retryLater(http::Response res, std::int64_t seconds) {
  res.setHeader("Retry-After", std::to_string(seconds));
  return res;
}

// Splits "/lojas/<id>/rest" into the id and "rest" (without leading "/").
std::pair<std::string, std::string> splitShopPath(const std::string& path) {
  // Precondition: path starts with "/lojas/", since the first seven characters are cut unchecked
  // and a shorter path makes substr throw std::out_of_range. Example: "/lojas/abc/vouchers/X"
  // gives {"abc", "vouchers/X"}; "/lojas/abc" gives {"abc", ""}.
  std::string tail = path.substr(std::string("/lojas/").size());
  std::size_t slash = tail.find('/');
  if (slash == std::string::npos) return {tail, ""};
  return {tail.substr(0, slash), tail.substr(slash + 1)};
}

}  // namespace

// signInByAddress_ and signUps_ use options.window; passwordDelays_ also gets a one-hour span;
// pairingByKiosk_ has its own window. pairingFailures_ counts both account and address keys under
// one limit.
OwnerRoutes::OwnerRoutes(Database& db, OwnerOptions options)
    : db_(db),
      options_(options),
      signInByAddress_(options.signInFailuresPerAddress, options.window),
      passwordDelays_(options.passwordDelay, options.passwordDelayCap, std::chrono::hours(1)),
      signUps_(options.signUpsPerAddress, options.window),
      pairingFailures_(options.pairingFailuresPerAccount, options.window),
      pairingByKiosk_(options.pairingFailuresPerKiosk, options.pairingKioskWindow) {}

// Max-Age is in seconds; signOut passes an empty token with 0 to drop the cookie. Secure is added
// only when the options ask for it.
std::string OwnerRoutes::sessionCookie(const std::string& token, std::int64_t maxAgeSeconds) const {
  return std::string(kSessionCookie) + "=" + token +
         "; Path=/; Max-Age=" + std::to_string(maxAgeSeconds) + "; HttpOnly; SameSite=Lax" +
         (options_.secureCookies ? "; Secure" : "");
}

std::string OwnerRoutes::formCookie(const std::string& token) const {
  // A two-hour lifetime (7200 s): a sign-in or sign-up page left open longer posts without the
  // cookie, fails tokensMatch and is redrawn with kExpiredForm.
  return std::string(kFormCookie) + "=" + token + "; Path=/; Max-Age=7200; HttpOnly;" +
         " SameSite=Strict" + (options_.secureCookies ? "; Secure" : "");
}

// Returns the request's owner, or nullopt with *refusal set; refusal is written only on the
// nullopt paths.
std::optional<OwnerRequest> OwnerRoutes::authorise(http::Request& req, http::Response* refusal) {
  std::string token = cookieOf(req, kSessionCookie);
  std::string error;
  std::optional<OwnerSession> session = sessionOf(db_, token, nowMs(), &error);
  // A storage error is answered before the missing-session case, so a lookup failure does not send
  // the owner to sign-in.
  if (!error.empty()) {
    *refusal = internalProblem(error);
    return std::nullopt;
  }
  if (!session) {
    *refusal = seeOther("/entrar");
    return std::nullopt;
  }
  OwnerRequest who{*session, token, ""};
  // GET and HEAD skip the body and the CSRF check, leaving who.form empty.
  if (req.method == "GET" || req.method == "HEAD") return who;
  if (req.method != "POST") {
    *refusal = methodNotAllowed();
    return std::nullopt;
  }
  std::optional<std::string> form = readForm(req);
  if (!form) {
    *refusal = messagePage(413, "Pedido recusado", "Pedido grande demais ou interrompido.");
    return std::nullopt;
  }
  // The form's csrf field must equal the token stored with the session.
  if (!tokensMatch(formField(*form, "csrf"), session->csrf)) {
    *refusal = messagePage(403, "Pedido recusado", kExpiredForm);
    return std::nullopt;
  }
  who.form = std::move(*form);
  return who;
}

http::Response OwnerRoutes::home(http::Request& req) {
  // Only the exact root path; an owner with exactly one shop goes straight to it, any other count
  // goes to the list.
  if (req.path != "/") return notFoundPage();
  http::Response refusal;
  std::optional<OwnerRequest> who = authorise(req, &refusal);
  if (!who) return refusal;
  std::string storage;
  std::optional<std::vector<OwnedShop>> list = ownedShops(db_, who->session.accountId, &storage);
  if (!list) return internalProblem(storage);
  return seeOther(list->size() == 1 ? "/lojas/" + list->front().id : "/lojas");
}

http::Response OwnerRoutes::signInAnswer(int status, const std::string& email,
                                         const std::string& error) {
  // Each drawing issues a new token both in the page and in the form cookie, replacing the cookie
  // sent before.
  std::string formToken = newFormToken();
  http::Response res = signInPage(status, email, error, formToken);
  res.headers.emplace_back("Set-Cookie", formCookie(formToken));
  return res;
}

http::Response OwnerRoutes::signIn(http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") {
    std::string error;
    // An existing session skips the form; a storage error from this lookup is ignored and the form
    // is shown.
    if (sessionOf(db_, cookieOf(req, kSessionCookie), nowMs(), &error)) return seeOther("/");
    return signInAnswer(200, "", "");
  }
  if (req.method != "POST") return methodNotAllowed();
  std::optional<std::string> form = readForm(req);
  if (!form) return messagePage(413, "Pedido recusado", "Pedido grande demais ou interrompido.");
  std::string email = formField(*form, "email");
  // Double-submit check: the csrf field must equal the form cookie set when the form was drawn.
  if (!tokensMatch(formField(*form, "csrf"), cookieOf(req, kFormCookie))) {
    return signInAnswer(403, email, kExpiredForm);
  }
  std::string byAddress = clientAddress(req, options_.trustProxy);
  std::string byAccount = normaliseEmail(email);
  // An e-mail that normalises to empty becomes "?", so it still gets a per-account key.
  if (byAccount.empty()) byAccount = "?";
  // The attempt takes its place as a failure before the check, so that attempts sent at the
  // same time cannot all pass the limit; a right password gives the place back. Wrong
  // passwords slow down this e-mail from this address only: the owner elsewhere signs in.
  AccountResult checked;
  {
    Attempt fromAddress(signInByAddress_, byAddress);
    if (!fromAddress.taken()) return signInAnswer(429, email, kTooMany);
    // The key joins the normalised e-mail and the client address with a space.
    DelayedAttempt forAccount(passwordDelays_, byAccount + " " + byAddress);
    if (forAccount.waitSeconds() > 0) {
      return retryLater(signInAnswer(429, email, kTooMany), forAccount.waitSeconds());
    }
    checked = checkSignIn(db_, email, formField(*form, "senha"));
    if (checked.ok()) forAccount.succeeded();
    // Only a refused password counts as a failure; storage errors and busy results leave both
    // attempts unmarked.
    if (!checked.ok() && checked.storageError.empty() && !checked.busy) {
      fromAddress.failed();
      forAccount.failed();
    }
  }
  if (!checked.storageError.empty()) return internalProblem(checked.storageError);
  // Busy maps to 503; any other refusal is 401 with the message from checkSignIn and the typed
  // e-mail kept.
  if (!checked.ok()) return signInAnswer(checked.busy ? 503 : 401, email, checked.error);
  AccountResult session = openSession(db_, checked.value, nowMs());
  if (!session.ok()) return internalProblem(session.storageError);
  http::Response res = seeOther("/");
  // The cookie lifetime is kSessionLifeMs converted to seconds.
  res.headers.emplace_back("Set-Cookie", sessionCookie(session.value, kSessionLifeMs / 1000));
  return res;
}

http::Response OwnerRoutes::signUpAnswer(int status, const std::string& email,
                                         const std::string& shopName, const std::string& error) {
  std::string formToken = newFormToken();
  http::Response res = signUpPage(status, email, shopName, error, formToken);
  res.headers.emplace_back("Set-Cookie", formCookie(formToken));
  return res;
}

http::Response OwnerRoutes::signUp(http::Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return signUpAnswer(200, "", "", "");
  if (req.method != "POST") return methodNotAllowed();
  std::optional<std::string> form = readForm(req);
  if (!form) return messagePage(413, "Pedido recusado", "Pedido grande demais ou interrompido.");
  std::string email = formField(*form, "email");
  std::string shopName = formField(*form, "loja");
  // Same double-submit check as signIn.
  if (!tokensMatch(formField(*form, "csrf"), cookieOf(req, kFormCookie))) {
    return signUpAnswer(403, email, shopName, kExpiredForm);
  }
  // Every sign-up that passes the form check takes a place from the address, whether the account
  // is created or not.
  if (!signUps_.take(clientAddress(req, options_.trustProxy))) {
    return signUpAnswer(429, email, shopName, kTooMany);
  }
  AccountResult made = createAccount(db_, email, formField(*form, "senha"), shopName, nowMs());
  if (!made.storageError.empty()) return internalProblem(made.storageError);
  // Busy maps to 503; other refusals are 400, redrawn with the typed e-mail and shop name.
  if (!made.ok()) return signUpAnswer(made.busy ? 503 : 400, email, shopName, made.error);
  // A new account is signed in at once with a fresh session cookie.
  AccountResult session = openSession(db_, made.value, nowMs());
  if (!session.ok()) return internalProblem(session.storageError);
  http::Response res = seeOther("/");
  res.headers.emplace_back("Set-Cookie", sessionCookie(session.value, kSessionLifeMs / 1000));
  return res;
}

http::Response OwnerRoutes::signOut(http::Request& req) {
  // POST only, so sign-out always passes through authorise's CSRF check.
  if (req.method != "POST") return methodNotAllowed();
  http::Response refusal;
  std::optional<OwnerRequest> who = authorise(req, &refusal);
  if (!who) return refusal;
  // The session is ended in storage before the cookie is cleared; if that fails, the cookie is
  // left in place.
  if (std::string error = endSession(db_, who->sessionToken); !error.empty()) {
    return internalProblem(error);
  }
  http::Response res = seeOther("/entrar");
  res.headers.emplace_back("Set-Cookie", sessionCookie("", 0));
  return res;
}

http::Response OwnerRoutes::account(http::Request& req) {
  http::Response refusal;
  std::optional<OwnerRequest> who = authorise(req, &refusal);
  if (!who) return refusal;
  // Only GET or HEAD reach here, since authorise refuses other methods; aviso=senha is set by the
  // redirect at the end of this method.
  if (req.method != "POST") {
    bool changed = req.query("aviso").value_or("") == "senha";
    return accountPage(*who, 200, "", changed ? "Senha trocada." : "");
  }
  std::string next = formField(who->form, "nova");
  // The new password's rules are checked before the limiters, so a rejected new password costs no
  // attempt.
  if (std::string problem = passwordProblem(next); !problem.empty()) {
    return accountPage(*who, 400, problem, "");
  }
  // A wrong current password is a wrong guess at the account's password, as at sign-in.
  AccountResult r;
  {
    std::string client = clientAddress(req, options_.trustProxy);
    // Same limiters and key format as signIn, so wrong current passwords and wrong sign-in
    // passwords for one e-mail from one address count together.
    Attempt fromAddress(signInByAddress_, client);
    if (!fromAddress.taken()) return accountPage(*who, 429, kTooMany, "");
    DelayedAttempt forAccount(passwordDelays_, normaliseEmail(who->session.email) + " " + client);
    if (forAccount.waitSeconds() > 0) {
      return retryLater(accountPage(*who, 429, kTooMany, ""), forAccount.waitSeconds());
    }
    r = changePassword(db_, who->session.accountId, formField(who->form, "atual"), next,
                       who->sessionToken);
    if (r.ok()) forAccount.succeeded();
    if (!r.ok() && r.storageError.empty() && !r.busy) {
      fromAddress.failed();
      forAccount.failed();
    }
  }
  if (!r.storageError.empty()) return internalProblem(r.storageError);
  if (!r.ok()) return accountPage(*who, r.busy ? 503 : 400, r.error, "");
  return seeOther("/conta?aviso=senha");
}

http::Response OwnerRoutes::shops(http::Request& req) {
  http::Response refusal;
  std::optional<OwnerRequest> who = authorise(req, &refusal);
  if (!who) return refusal;
  if (req.method == "POST") {
    // Any failure from addOwnedShop is answered as a storage error.
    AccountResult made =
        addOwnedShop(db_, who->session.accountId, formField(who->form, "loja"), nowMs());
    if (!made.ok()) return internalProblem(made.storageError);
    return seeOther("/lojas/" + made.value);
  }
  return shopsPage(db_, *who, "");
}

http::Response OwnerRoutes::pairKioskForm(const OwnerRequest& who, const OwnedShop& shop,
                                          const std::string& client) {
  // Each attempt takes its place before the check (see signIn); only a refused pairing keeps it.
  Attempt forAccount(pairingFailures_, "account:" + who.session.accountId);
  // Account and address share pairingFailures_, kept apart by the "account:" and "addr:" prefixes.
  if (!forAccount.taken()) return kiosksPage(db_, who, shop, 429, kTooMany, "");
  Attempt fromAddress(pairingFailures_, "addr:" + client);
  if (!fromAddress.taken()) return kiosksPage(db_, who, shop, 429, kTooMany, "");
  // Group sizes 4 and 3 match the XXXX-XXXX and XXX-XXX formats in the messages; an empty result
  // means the input did not fit.
  std::string store = normaliseDashedCode(formField(who.form, "loja"), 4);
  std::string pairing = normaliseDashedCode(formField(who.form, "pareamento"), 3);
  // These malformed-input answers return before the kiosk limiter is taken and without calling
  // failed().
  if (store.empty()) {
    return kiosksPage(db_, who, shop, 400, "O código da loja tem 8 letras e números (XXXX-XXXX).",
                      "");
  }
  if (pairing.empty()) {
    return kiosksPage(db_, who, shop, 400,
                      "O código de pareamento tem 6 letras e números (XXX-XXX).", "");
  }
  // Guesses at one kiosk's code from many accounts and addresses stop here together.
  Attempt forKiosk(pairingByKiosk_, store);
  // Keyed by the normalised store code alone, so it holds across every account and address.
  if (!forKiosk.taken()) return kiosksPage(db_, who, shop, 429, kTooMany, "");
  ShopResult paired = pairKiosk(db_, shop.id, store, pairing);
  // Any error from pairKiosk marks a failure on all three keys and is shown to the owner with
  // status 400.
  if (!paired.error.empty()) {
    forAccount.failed();
    fromAddress.failed();
    forKiosk.failed();
    return kiosksPage(db_, who, shop, 400, paired.error, "");
  }
  // aviso=pareado is turned into the "Quiosque vinculado à loja." note by shop().
  return seeOther("/lojas/" + shop.id + "?aviso=pareado");
}

http::Response OwnerRoutes::shop(http::Request& req) {
  http::Response refusal;
  std::optional<OwnerRequest> who = authorise(req, &refusal);
  if (!who) return refusal;
  auto [shopId, rest] = splitShopPath(req.path);
  std::string storage;
  // A shop that does not belong to this account gets the same 404 as an unknown id.
  std::optional<OwnedShop> shop = ownedShop(db_, who->session.accountId, shopId, &storage);
  if (!storage.empty()) return internalProblem(storage);
  if (!shop) return notFoundPage();
  bool post = req.method == "POST";
  std::string aviso = req.query("aviso").value_or("");
  if (rest.empty() && !post) {
    return kiosksPage(db_, *who, *shop, 200, "",
                      aviso == "pareado" ? "Quiosque vinculado à loja." : "");
  }
  if (rest == "parear" && post) {
    return pairKioskForm(*who, *shop, clientAddress(req, options_.trustProxy));
  }
  if (rest == "trabalhos" && !post) return jobsPage(db_, *who, *shop, req);
  if (rest == "trabalhos.csv" && !post) return jobsCsvAnswer(db_, *shop, req);
  if (rest == "trabalhos/devolvido" && post) return markHandledForm(db_, *who, *shop);
  if (rest == "vouchers" && post) return createVouchersForm(db_, *who, *shop, req);
  if (rest == "vouchers") return vouchersPage(db_, *who, *shop, req, 200, "");
  // "vouchers/cartoes" is tested before the generic "vouchers/" prefix; a POST to it falls into
  // the prefix branch and ends in a 404.
  if (rest == "vouchers/cartoes" && !post) return voucherCards(db_, *shop, req);
  if (rest.rfind("vouchers/", 0) == 0) {
    // 9 is the length of "vouchers/". Example: "vouchers/AB12/desativar" gives code
    // "AB12/desativar", which ends in the 10-character "/desativar" and leaves "AB12"; size > 10
    // keeps that code non-empty.
    std::string code = rest.substr(9);
    bool disabling = code.size() > 10 && code.substr(code.size() - 10) == "/desativar";
    if (disabling && post) return disableVoucherForm(db_, *shop, code.substr(0, code.size() - 10));
    if (!post && !disabling) return voucherPage(db_, *who, *shop, code, req);
    return notFoundPage();
  }
  if (rest.rfind("quiosques/", 0) == 0) {
    // 10 is the length of "quiosques/"; the rest is normalised in groups of 4 before the lookup.
    std::string storeCode = normaliseDashedCode(rest.substr(10), 4);
    std::string note = aviso == "salvo" ? "Configurações salvas. O quiosque as recebe na próxima"
                                          " sincronização."
                       : aviso == "igual" ? "Nada mudou."
                                          : "";
    // On POST the note is dropped, since settingsPage reports the outcome by redirect or by an
    // error.
    return settingsPage(db_, *who, *shop, storeCode, post, post ? "" : note);
  }
  return notFoundPage();
}

http::Response OwnerRoutes::stylesheet(http::Request&) {
  http::Response res;
  res.setHeader("Content-Type", "text/css; charset=utf-8");
  // no-cache makes browsers revalidate the embedded kOwnerCss, and nosniff holds them to the
  // declared type.
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = kOwnerCss;
  return res;
}

http::Response OwnerRoutes::script(http::Request&) {
  http::Response res;
  // Same headers as the stylesheet, serving the embedded kOwnerJs.
  res.setHeader("Content-Type", "text/javascript; charset=utf-8");
  res.setHeader("Cache-Control", "no-cache");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = kOwnerJs;
  return res;
}

}  // namespace tamsel::server
