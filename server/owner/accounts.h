// Shop owners' accounts and their signed-in sessions: e-mail and scrypt password hash, session
// tokens kept only as hashes, a per-session token that forms carry back, and which shops an
// account owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.h"

namespace tamsel::server {

// The outcome of an account operation. `error` is the owner's text; `storageError` a cause
// for the log (the owner then sees a generic text).
struct AccountResult {
  std::string value;
  std::string error;
  std::string storageError;
  bool busy = false;  // password hashing too busy: `error` is kHashingBusy, to try again soon

  // Returns true when the operation succeeded.
  bool ok() const { return error.empty() && storageError.empty(); }
};

// A signed-in session as a request finds it.
struct OwnerSession {
  std::string accountId;
  std::string email;
  std::string csrf;  // the token every form of this session carries
};

struct OwnedShop {
  std::string id;
  std::string name;
};

// How long a session lives: since its last use, and at most since it was opened.
inline constexpr std::int64_t kSessionIdleMs = 7LL * 24 * 3600 * 1000;
inline constexpr std::int64_t kSessionLifeMs = 30LL * 24 * 3600 * 1000;

// Returns `typed` trimmed and in lower case when it looks like an e-mail address (one "@",
// something on both sides, a dot after it, no spaces, at most 254 characters), else "".
std::string normaliseEmail(const std::string& typed);

// Returns "" when `password` is acceptable (8 to 200 bytes), else the owner's text.
std::string passwordProblem(const std::string& password);

// Creates an account for `email` with `password` and its first shop named `shopName`.
// Returns the account id, or "Já existe uma conta com este e-mail.".
AccountResult createAccount(Database& db, const std::string& email, const std::string& password,
                            const std::string& shopName, std::int64_t now);

// Returns the id of the account of `email` when `password` is its password, else the error
// "E-mail ou senha incorretos." (the same for an unknown e-mail, in about the same time).
AccountResult checkSignIn(Database& db, const std::string& email, const std::string& password);

// Replaces the password of `accountId` when `current` is right, and ends the account's other
// sessions (all but the one of `keepToken`).
AccountResult changePassword(Database& db, const std::string& accountId, const std::string& current,
                             const std::string& next, const std::string& keepToken);

// Opens a session for `accountId`. Returns its token (only its hash is stored).
AccountResult openSession(Database& db, const std::string& accountId, std::int64_t now);

// Returns the live session of `token` and marks it used at `now`; nullopt for an unknown,
// idle or too old session (or a storage error, then set in `error`).
std::optional<OwnerSession> sessionOf(Database& db, const std::string& token, std::int64_t now,
                                      std::string* error);

// Ends the session of `token`. Returns "" or the storage error.
std::string endSession(Database& db, const std::string& token);

// Returns the shops of `accountId`, by name.
std::optional<std::vector<OwnedShop>> ownedShops(Database& db, const std::string& accountId,
                                                 std::string* error);

// Returns the shop `shopId` when `accountId` owns it; nullopt otherwise (or on a storage
// error, then set in `error`).
std::optional<OwnedShop> ownedShop(Database& db, const std::string& accountId,
                                   const std::string& shopId, std::string* error);

// Creates another shop named `name` for `accountId`. Returns its id.
AccountResult addOwnedShop(Database& db, const std::string& accountId, const std::string& name,
                           std::int64_t now);

}  // namespace tamsel::server
