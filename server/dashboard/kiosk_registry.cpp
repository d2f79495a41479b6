/*
 * Checks the format of store codes and sync secrets, and decides for each sync exchange whether a
 * store code is known, newly registered or refused, storing only a hash of its secret.
 * identifyKiosk runs on the caller's connection and may insert a kiosk row. forgetUnpairedKiosks
 * opens its own transaction to delete quiet unpaired kiosks together with all their rows.
 */
#include "kiosk_registry.h"

#include "secrets.h"
#include "store_codes.h"

namespace tamsel::server {
namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Returns nullopt both for a storage error and for an absent row; callers tell the two apart by
// whether `error` is empty. On a hit, `hash` receives the stored secret hash.
std::optional<KnownKiosk> lookUp(SqlConnection& conn, const std::string& storeCode,
                                 std::string* hash, std::string* error) {
  SqlResult r = conn.run(
      "SELECT secret_hash, shop_id, config_version FROM kiosks WHERE store_code = $1", {storeCode});
  *error = r.error;
  if (!r.ok() || r.rows.empty()) return std::nullopt;
  *hash = r.rows[0].text(0);
  return KnownKiosk{storeCode, r.rows[0].text(1), r.rows[0].integer(2)};
}

}  // namespace

bool isStoreCode(const std::string& code) {
  // Nine characters with the hyphen at index 4; the other eight must come from the alphabet, so
  // lowercase letters are rejected.
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i != 4 && std::string_view(kBase32Alphabet).find(code[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isSyncSecret(const std::string& secret) {
  if (secret.size() < 16 || secret.size() > 200) return false;
  for (char c : secret) {
    // Excludes space and control characters; where char is signed, bytes of 0x80 and above are
    // negative, so they are rejected too.
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

KioskIdentity identifyKiosk(SqlConnection& conn, const std::string& storeCode,
                            const std::string& secret, bool registerNew, std::int64_t now) {
  KioskIdentity out;
  std::string hash;
  std::optional<KnownKiosk> kiosk = lookUp(conn, storeCode, &hash, &out.error);
  // A lookup error leaves check at its default, failed.
  if (!out.error.empty()) return out;
  if (!kiosk && registerNew) {
    // Two first exchanges at once: the second insert does nothing and the lookup below
    // compares its secret with the first one's.
    SqlResult added = conn.run(
        "INSERT INTO kiosks (store_code, secret_hash, pairing_code, first_seen_at, last_sync_at)"
        " VALUES ($1, $2, $3, $4, $4) ON CONFLICT (store_code) DO NOTHING",
        {storeCode, secretHash(secret), pairingCode(secret), now});
    if (!added.ok()) {
      out.error = added.error;
      return out;
    }
    kiosk = lookUp(conn, storeCode, &hash, &out.error);
    if (!out.error.empty()) return out;
    // Only the call whose own insert changed a row reports registered. A call that lost a
    // concurrent insert falls through and is checked against the winner's secret, ending known or
    // refused.
    if (kiosk && added.changed == 1) {
      out.check = KioskCheck::registered;
      out.kiosk = *kiosk;
      return out;
    }
  }
  if (!kiosk && !registerNew) {
    out.check = KioskCheck::unknown;
    return out;
  }
  // A kiosk still missing after the insert is refused rather than reported unknown.
  if (!kiosk || !secretMatches(secret, hash)) {
    out.check = KioskCheck::refused;
    return out;
  }
  out.check = KioskCheck::known;
  out.kiosk = *kiosk;
  return out;
}

std::int64_t forgetUnpairedKiosks(Database& db, std::int64_t before, std::int64_t batch,
                                  std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return -1;
  }
  Transaction tx(*conn);
  if (!tx.error().empty()) {
    *error = tx.error();
    return -1;
  }
  // The rows stay locked until the end, so a pairing at this moment waits and then finds the
  // kiosk gone instead of keeping a kiosk whose jobs were just deleted. (SQLite's writers
  // already take turns.)
  std::string lock = conn->dialect() == Dialect::postgres ? " FOR UPDATE" : "";
  // Takes the oldest quiet kiosks first, at most `batch` of them, so repeated calls work through a
  // backlog.
  SqlResult quiet = conn->run(
      "SELECT store_code FROM kiosks WHERE shop_id IS NULL AND last_sync_at < $1"
      " ORDER BY last_sync_at LIMIT $2" +
          lock,
      {before, batch});
  if (!quiet.ok()) {
    *error = quiet.error;
    return -1;
  }
  for (const SqlRow& row : quiet.rows) {
    // Each kiosk's related rows are deleted before its own row in kiosks.
    for (const char* table :
         {"jobs", "job_summaries", "kiosk_settings", "handled_jobs", "kiosks"}) {
      SqlResult gone =
          conn->run(std::string("DELETE FROM ") + table + " WHERE store_code = $1", {row.text(0)});
      if (!gone.ok()) {
        *error = gone.error;
        return -1;
      }
    }
  }
  // Every failed step returns before this commit, so none of its deletions are committed.
  if (std::string e = tx.commit(); !e.empty()) {
    *error = e;
    return -1;
  }
  // Counts the kiosks selected, all of whose rows were deleted once the commit succeeded.
  return std::int64_t(quiet.rows.size());
}

}  // namespace tamsel::server
