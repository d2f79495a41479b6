/*
 * Owner accounts are created, checked and changed here against the accounts, shops and
 * owner_sessions tables, with each call leasing its own database connection. Password hashing and
 * checking go through the queued scrypt helpers, which can report busy; the account operations
 * turn that, a refusal meant for the owner, or a storage failure into an AccountResult. After
 * sign-in, openSession issues a random token and stores only secretHash of it. sessionOf later
 * finds the session by that hash and marks it used, and endSession or changePassword remove
 * sessions.
 */
#include "accounts.h"

#include <cctype>

#include "crypto.h"
#include "encoding.h"
#include "password_hash.h"
#include "secrets.h"
#include "utf8.h"

namespace tamsel::server {
namespace {

// Each token takes 32 random bytes; this holds for session tokens and for their csrf values.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kShopNameChars = 60;

AccountResult storageProblem(std::string cause) {
  AccountResult out;
  out.storageError = std::move(cause);
  return out;
}

AccountResult refusal(std::string text) {
  AccountResult out;
  out.error = std::move(text);
  return out;
}

// busy lets callers tell a crowded hash queue, which is worth retrying, apart from a real refusal.
AccountResult hashingBusy() {
  AccountResult out;
  out.error = kHashingBusy;
  out.busy = true;
  return out;
}

AccountResult success(std::string value) {
  AccountResult out;
  out.value = std::move(value);
  return out;
}

std::string trimmed(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

// Input that is blank, or empty after trimming and cutting to kShopNameChars, falls back to "Minha
// loja".
std::string shopNameOf(const std::string& typed) {
  std::string name = utf8::cut(trimmed(typed), kShopNameChars);
  return name.empty() ? "Minha loja" : name;
}

std::string newToken() {
  return base64Url(crypto::randomBytes(kTokenBytes));
}

// A hash with the default cost, computed once: an unknown e-mail is checked against it so
// that it takes as long as a known one.
const std::string& decoyHash() {
  // The hash is built on first use, exactly once even with concurrent callers, as the language
  // guarantees for function-local statics. The first unknown e-mail therefore pays for one extra
  // hash.
  static const std::string hash = hashPassword("decoy password");
  return hash;
}

}  // namespace

std::string normaliseEmail(const std::string& typed) {
  std::string email = trimmed(typed);
  if (email.empty() || email.size() > 254) return "";
  for (char& c : email) {
    unsigned char u = static_cast<unsigned char>(c);
    // Any inner space or control byte rejects the whole address; it is not removed.
    if (std::isspace(u) || std::iscntrl(u)) return "";
    c = char(std::tolower(u));
  }
  std::size_t at = email.find('@');
  if (at == 0 || at == std::string::npos || email.find('@', at + 1) != std::string::npos) {
    return "";
  }
  std::size_t dot = email.find('.', at + 2);
  if (dot == std::string::npos || dot + 1 == email.size()) return "";
  return email;
}

std::string passwordProblem(const std::string& password) {
  // Both limits count bytes, so a password made of multibyte characters reaches them with fewer
  // characters.
  if (password.size() < 8) return "A senha precisa ter pelo menos 8 caracteres.";
  if (password.size() > 200) return "A senha pode ter no máximo 200 caracteres.";
  return "";
}

AccountResult createAccount(Database& db, const std::string& email, const std::string& password,
                            const std::string& shopName, std::int64_t now) {
  std::string address = normaliseEmail(email);
  if (address.empty()) return refusal("Informe um e-mail válido.");
  if (std::string problem = passwordProblem(password); !problem.empty()) return refusal(problem);
  // nullopt means the hash queue is busy, and "" means scrypt failed. Hashing happens before the
  // lease, so no connection is held while it runs.
  std::optional<std::string> queued = hashPasswordQueued(password);
  if (!queued) return hashingBusy();
  std::string hash = *queued;
  if (hash.empty()) return storageProblem("scrypt refused its parameters");
  Database::Lease conn = db.lease();
  if (!conn) return storageProblem(conn.error());
  // The account and its first shop are both inserted inside tx and committed together by the
  // commit at the end.
  Transaction tx(*conn);
  if (!tx.error().empty()) return storageProblem(tx.error());
  std::string id = randomCode(12);
  SqlResult added = conn->run(
      "INSERT INTO accounts (id, email, password_hash, created_at) VALUES ($1, $2, $3, $4)"
      " ON CONFLICT (email) DO NOTHING",
      {id, address, hash, now});
  if (!added.ok()) return storageProblem(added.error);
  if (added.changed == 0) return refusal("Já existe uma conta com este e-mail.");
  SqlResult shop =
      conn->run("INSERT INTO shops (id, name, created_at, account_id) VALUES ($1, $2, $3, $4)",
                {randomCode(10), shopNameOf(shopName), now, id});
  if (!shop.ok()) return storageProblem(shop.error);
  if (std::string e = tx.commit(); !e.empty()) return storageProblem(e);
  return success(id);
}

AccountResult checkSignIn(Database& db, const std::string& email, const std::string& password) {
  std::string address = normaliseEmail(email);
  std::string stored;
  std::string id;
  // An address that does not normalise skips the database but still goes through the hash check
  // below.
  if (!address.empty()) {
    Database::Lease conn = db.lease();
    if (!conn) return storageProblem(conn.error());
    SqlResult r = conn->run("SELECT id, password_hash FROM accounts WHERE email = $1", {address});
    if (!r.ok()) return storageProblem(r.error);
    if (!r.rows.empty()) {
      id = r.rows[0].text(0);
      stored = r.rows[0].text(1);
    }
  }
  // An unknown or malformed e-mail is checked against decoyHash, so it costs one hash computation,
  // just like a known one.
  std::optional<bool> matches = passwordMatchesQueued(password, id.empty() ? decoyHash() : stored);
  // Busy is answered before anything depends on id, so known and unknown e-mails get the same
  // result.
  if (!matches) return hashingBusy();
  if (id.empty() || !*matches) return refusal("E-mail ou senha incorretos.");
  return success(id);
}

AccountResult changePassword(Database& db, const std::string& accountId, const std::string& current,
                             const std::string& next, const std::string& keepToken) {
  Database::Lease conn = db.lease();
  if (!conn) return storageProblem(conn.error());
  SqlResult r = conn->run("SELECT password_hash FROM accounts WHERE id = $1", {accountId});
  if (!r.ok()) return storageProblem(r.error);
  // A missing account gets the same text as a wrong password.
  if (r.rows.empty()) return refusal("A senha atual não confere.");
  std::optional<bool> matches = passwordMatchesQueued(current, r.rows[0].text(0));
  if (!matches) return hashingBusy();
  if (!*matches) return refusal("A senha atual não confere.");
  // The new password is validated only after the current one matches, so a wrong current password
  // is reported first.
  if (std::string problem = passwordProblem(next); !problem.empty()) return refusal(problem);
  std::optional<std::string> queued = hashPasswordQueued(next);
  if (!queued) return hashingBusy();
  std::string hash = *queued;
  if (hash.empty()) return storageProblem("scrypt refused its parameters");
  // The new hash and the removal of the other sessions commit together in tx.
  Transaction tx(*conn);
  if (!tx.error().empty()) return storageProblem(tx.error());
  SqlResult set =
      conn->run("UPDATE accounts SET password_hash = $2 WHERE id = $1", {accountId, hash});
  if (!set.ok()) return storageProblem(set.error);
  SqlResult others =
      conn->run("DELETE FROM owner_sessions WHERE account_id = $1 AND token_hash <> $2",
                {accountId, secretHash(keepToken)});
  if (!others.ok()) return storageProblem(others.error);
  if (std::string e = tx.commit(); !e.empty()) return storageProblem(e);
  return success(accountId);
}

AccountResult openSession(Database& db, const std::string& accountId, std::int64_t now) {
  Database::Lease conn = db.lease();
  if (!conn) return storageProblem(conn.error());
  // Sessions of anyone that ran out are cleared as new ones open.
  SqlResult swept =
      conn->run("DELETE FROM owner_sessions WHERE last_seen_at < $1 OR created_at < $2",
                {now - kSessionIdleMs, now - kSessionLifeMs});
  if (!swept.ok()) return storageProblem(swept.error);
  std::string token = newToken();
  // Both timestamps start at now. The csrf value is a second, independent token stored as it is,
  // while the session token is stored only as its hash.
  SqlResult r = conn->run(
      "INSERT INTO owner_sessions (token_hash, account_id, csrf, created_at, last_seen_at)"
      " VALUES ($1, $2, $3, $4, $4)",
      {secretHash(token), accountId, newToken(), now});
  if (!r.ok()) return storageProblem(r.error);
  return success(token);
}

std::optional<OwnerSession> sessionOf(Database& db, const std::string& token, std::int64_t now,
                                      std::string* error) {
  error->clear();
  // An empty or overly long token is refused without touching the database; error stays cleared,
  // so the caller sees a plain unknown session.
  if (token.empty() || token.size() > 100) return std::nullopt;
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  // One UPDATE both checks that the session is live and records its use. Example: a session last
  // seen eight days ago fails last_seen_at >= now - 7 days, returns no row, and is treated as
  // unknown.
  SqlResult r = conn->run(
      "UPDATE owner_sessions SET last_seen_at = $2 WHERE token_hash = $1"
      " AND last_seen_at >= $3 AND created_at >= $4 RETURNING account_id, csrf",
      {secretHash(token), now, now - kSessionIdleMs, now - kSessionLifeMs});
  if (!r.ok()) {
    *error = r.error;
    return std::nullopt;
  }
  if (r.rows.empty()) return std::nullopt;
  OwnerSession session{r.rows[0].text(0), "", r.rows[0].text(1)};
  SqlResult who = conn->run("SELECT email FROM accounts WHERE id = $1", {session.accountId});
  if (!who.ok()) {
    *error = who.error;
    return std::nullopt;
  }
  // A session whose account row is gone reads as unknown, with no error set.
  if (who.rows.empty()) return std::nullopt;
  session.email = who.rows[0].text(0);
  return session;
}

std::string endSession(Database& db, const std::string& token) {
  Database::Lease conn = db.lease();
  if (!conn) return conn.error();
  return conn->run("DELETE FROM owner_sessions WHERE token_hash = $1", {secretHash(token)}).error;
}

std::optional<std::vector<OwnedShop>> ownedShops(Database& db, const std::string& accountId,
                                                 std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  // ORDER BY name, id keeps shops that share a name in a fixed order.
  SqlResult r =
      conn->run("SELECT id, name FROM shops WHERE account_id = $1 ORDER BY name, id", {accountId});
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  std::vector<OwnedShop> shops;
  for (const SqlRow& row : r.rows) shops.push_back({row.text(0), row.text(1)});
  return shops;
}

std::optional<OwnedShop> ownedShop(Database& db, const std::string& accountId,
                                   const std::string& shopId, std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  // Matching on both id and account_id makes another account's shop look the same as a missing
  // one.
  SqlResult r = conn->run("SELECT id, name FROM shops WHERE id = $1 AND account_id = $2",
                          {shopId, accountId});
  *error = r.error;
  if (!r.ok() || r.rows.empty()) return std::nullopt;
  return OwnedShop{r.rows[0].text(0), r.rows[0].text(1)};
}

AccountResult addOwnedShop(Database& db, const std::string& accountId, const std::string& name,
                           std::int64_t now) {
  Database::Lease conn = db.lease();
  if (!conn) return storageProblem(conn.error());
  std::string id = randomCode(10);
  // The name goes through the same trimming, cutting and default as the first shop at sign-up.
  SqlResult r =
      conn->run("INSERT INTO shops (id, name, created_at, account_id) VALUES ($1, $2, $3, $4)",
                {id, shopNameOf(name), now, accountId});
  if (!r.ok()) return storageProblem(r.error);
  return success(id);
}

}  // namespace tamsel::server
