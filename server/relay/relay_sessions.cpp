/*
 * Keeps relay sessions and their files as rows in relay_sessions and relay_files, with each file's
 * bytes held in the FileStore under its id. A session is found by its code and checked against a
 * hash of its secret. Each granted lookup moves last_activity_at forward, and sweep ends sessions
 * idle longer than idleMs_. beginFile inserts a file row marked incomplete before any bytes exist,
 * finishFile marks it complete, and only complete files are listed or found. beginFile and end
 * both write the session row inside a transaction, so a file being recorded and the session ending
 * wait on each other.
 */
#include "relay_sessions.h"

#include <set>

#include "ids.h"
#include "secrets.h"

namespace tamsel::server {
namespace {

constexpr std::size_t kCodeChars = 10;      // 50 bits: a short link nobody guesses
constexpr std::size_t kSecretBytes = 24;    // 192 bits
constexpr std::size_t kPathnameChars = 16;  // 80 bits

// Expects the columns id, name, content_type and size in that order, so every query that uses it
// selects them that way.
RelayFile fileOf(const SqlRow& row) {
  return {row.text(0), row.text(1), row.text(2), row.integer(3)};
}

}  // namespace

RelaySessions::RelaySessions(Database& db, FileStore& files, std::int64_t idleMs)
    : db_(db), files_(files), idleMs_(idleMs) {}

NewSession RelaySessions::open(const std::string& kioskName, std::int64_t now) {
  NewSession out{randomCode(kCodeChars), randomB64(kSecretBytes), ""};
  Database::Lease conn = db_.lease();
  if (!conn) {
    out.error = conn.error();
    return out;
  }
  // Only secretHash of the secret is stored. created_at and last_activity_at both take `now`.
  out.error = conn->run(
                      "INSERT INTO relay_sessions (code, secret_hash, kiosk_name, created_at,"
                      " last_activity_at) VALUES ($1, $2, $3, $4, $4)",
                      {out.code, secretHash(out.secret), kioskName, now})
                  .error;
  return out;
}

SessionLookup RelaySessions::enter(const std::string& code,
                                   const std::optional<std::string>& secret, std::int64_t now) {
  SessionLookup out;
  Database::Lease conn = db_.lease();
  if (!conn) {
    out.error = conn.error();
    return out;
  }
  SqlResult r = conn->run(
      "SELECT secret_hash, kiosk_name, last_activity_at FROM relay_sessions WHERE code = $1",
      {code});
  if (!r.ok()) {
    out.error = r.error;
    return out;
  }
  // A missing row or an idle session returns the default lookup. With last activity at 1,000,000
  // and idleMs_ 1,800,000, now 2,800,000 is still live but 2,800,001 is expired.
  if (r.rows.empty() || r.rows[0].integer(2) + idleMs_ < now) return out;
  // Expiry is checked before the secret. A phone lookup (no secret) skips the secret check
  // entirely.
  if (secret && !secretMatches(*secret, r.rows[0].text(0))) {
    out.access = Access::refused;
    return out;
  }
  SqlResult touched = conn->run(
      "UPDATE relay_sessions SET last_activity_at = $2 WHERE code = $1 AND last_activity_at < $2",
      {code, now});
  if (!touched.ok()) {
    out.error = touched.error;
    return out;
  }
  out.access = Access::granted;
  out.kioskName = r.rows[0].text(1);
  return out;
}

BeginResult RelaySessions::beginFile(const std::string& code, const RelayFile& file,
                                     const std::string& client, std::int64_t nowUs,
                                     std::int64_t maxFiles, const RelayQuota& quota) {
  BeginResult out;
  Database::Lease conn = db_.lease();
  if (!conn) {
    out.error = conn.error();
    return out;
  }
  Transaction tx(*conn);
  if (!tx.error().empty()) {
    out.error = tx.error();
    return out;
  }
  // Writing the session's row holds it until the commit: another upload to the same session
  // waits here, then counts this one's file. The quota's row does the same for all uploads.
  SqlResult held = conn->run(
      "UPDATE relay_sessions SET last_activity_at = last_activity_at WHERE code = $1", {code});
  // changed == 0 means the session is gone; begun then keeps its default with no error.
  if (!held.ok() || held.changed == 0) {
    out.error = held.error;
    return out;
  }
  // Locking the single quota row makes every beginFile take its turn, so two uploads cannot both
  // fit under the same total.
  SqlResult turn = conn->run("UPDATE relay_quota_turn SET id = id WHERE id = 1", {});
  if (!turn.ok()) {
    out.error = turn.error;
    return out;
  }
  SqlResult counted = conn->run(
      "SELECT (SELECT COUNT(*) FROM relay_files WHERE session_code = $1),"
      " (SELECT CAST(COALESCE(SUM(size), 0) AS BIGINT) FROM relay_files),"
      " (SELECT CAST(COALESCE(SUM(size), 0) AS BIGINT) FROM relay_files WHERE client = $2)",
      {code, client});
  if (!counted.ok()) {
    out.error = counted.error;
    return out;
  }
  const SqlRow& n = counted.rows[0];
  // Checked in order: file count, total bytes, then per-client bytes. Sizes include incomplete
  // rows. With 19.9 GiB held under a 20 GiB quota, a 200 MiB file gives overQuota.
  if (n.integer(0) >= maxFiles) {
    out.begun = Begun::full;
    return out;
  }
  if (n.integer(1) + file.size > quota.totalBytes) {
    out.begun = Begun::overQuota;
    return out;
  }
  if (n.integer(2) + file.size > quota.perClientBytes) {
    out.begun = Begun::overClientQuota;
    return out;
  }
  // complete starts at 0, which keeps the file out of list and find until finishFile runs.
  SqlResult added = conn->run(
      "INSERT INTO relay_files (id, session_code, name, content_type, size, complete,"
      " created_at, client) VALUES ($1, $2, $3, $4, $5, 0, $6, $7)",
      {file.pathname, code, file.name, file.contentType, file.size, nowUs, client});
  if (!added.ok()) {
    out.error = added.error;
    return out;
  }
  out.error = tx.commit();
  if (out.error.empty()) out.begun = Begun::recorded;
  return out;
}

bool RelaySessions::finishFile(const std::string& id, std::int64_t size, std::string* error) {
  Database::Lease conn = db_.lease();
  if (!conn) {
    *error = conn.error();
    return false;
  }
  // The size is rewritten with the bytes actually written.
  SqlResult r =
      conn->run("UPDATE relay_files SET complete = 1, size = $2 WHERE id = $1", {id, size});
  *error = r.error;
  // A row already deleted by end gives false with an empty error.
  return r.ok() && r.changed == 1;
}

std::string RelaySessions::dropFile(const std::string& id) {
  // The bytes are removed first. A database error takes precedence over the store's error in the
  // result.
  std::string removed = files_.remove(id);
  Database::Lease conn = db_.lease();
  if (!conn) return conn.error();
  SqlResult r = conn->run("DELETE FROM relay_files WHERE id = $1", {id});
  return r.ok() ? removed : r.error;
}

std::optional<std::vector<RelayFile>> RelaySessions::list(const std::string& code,
                                                          std::string* error) {
  Database::Lease conn = db_.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r = conn->run(
      "SELECT id, name, content_type, size FROM relay_files WHERE session_code = $1"
      " AND complete = 1 ORDER BY created_at, id",
      {code});
  if (!r.ok()) {
    *error = r.error;
    return std::nullopt;
  }
  std::vector<RelayFile> out;
  for (const SqlRow& row : r.rows) out.push_back(fileOf(row));
  return out;
}

std::optional<RelayFile> RelaySessions::find(const std::string& code, const std::string& pathname,
                                             std::string* error) {
  Database::Lease conn = db_.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r = conn->run(
      "SELECT id, name, content_type, size FROM relay_files WHERE session_code = $1"
      " AND id = $2 AND complete = 1",
      {code, pathname});
  *error = r.error;
  if (!r.ok() || r.rows.empty()) return std::nullopt;
  return fileOf(r.rows[0]);
}

bool RelaySessions::remove(const std::string& code, const std::string& pathname,
                           std::string* error) {
  {
    // The lease is scoped so it is released before files_.remove runs.
    Database::Lease conn = db_.lease();
    if (!conn) {
      *error = conn.error();
      return false;
    }
    SqlResult r =
        conn->run("DELETE FROM relay_files WHERE session_code = $1 AND id = $2", {code, pathname});
    *error = r.error;
    // The row is deleted only if it belongs to this session, and the bytes are removed only then.
    if (!r.ok() || r.changed == 0) return false;
  }
  *error = files_.remove(pathname);
  return true;
}

std::string RelaySessions::end(const std::string& code) {
  std::string firstError;
  // Keeps the first error but goes on removing the remaining ids.
  auto removeAll = [&](const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      std::string error = files_.remove(id);
      if (firstError.empty()) firstError = error;
    }
  };
  std::vector<std::string> ids;
  {
    // The bytes go before the rows: reading needs no disk space, and a disk that is full is
    // exactly when deleting rows may fail.
    Database::Lease conn = db_.lease();
    if (!conn) return conn.error();
    SqlResult held = conn->run("SELECT id FROM relay_files WHERE session_code = $1", {code});
    if (!held.ok()) return held.error;
    for (const SqlRow& row : held.rows) ids.push_back(row.text(0));
  }
  // No connection is held meanwhile: a store in the database leases its own.
  removeAll(ids);
  ids.clear();
  {
    Database::Lease conn = db_.lease();
    if (!conn) return conn.error();
    Transaction tx(*conn);
    if (!tx.error().empty()) return tx.error();
    // The session's row goes first: an upload recording a file holds that row, so this waits
    // for it and then finds its file; an upload coming later finds no session.
    SqlResult gone = conn->run("DELETE FROM relay_sessions WHERE code = $1", {code});
    if (!gone.ok()) return gone.error;
    SqlResult r = conn->run("SELECT id FROM relay_files WHERE session_code = $1", {code});
    if (!r.ok()) return r.error;
    for (const SqlRow& row : r.rows) ids.push_back(row.text(0));
    SqlResult d = conn->run("DELETE FROM relay_files WHERE session_code = $1", {code});
    if (!d.ok()) return d.error;
    if (std::string error = tx.commit(); !error.empty()) return error;
  }
  removeAll(ids);  // again, with any file recorded while the first ones were deleted
  // Rows are gone even when a byte removal failed. Such bytes become orphans, which removeOrphans
  // later clears during sweep.
  return firstError;
}

std::string RelaySessions::removeOrphans() {
  // The stored ids are listed before the recorded ones are read: a file is recorded before
  // its first byte is stored, so one listed here and not recorded has lost its record.
  std::string error;
  std::optional<std::vector<std::string>> stored = files_.storedIds(&error);
  if (!stored) return error;
  std::set<std::string> recorded;
  {
    Database::Lease conn = db_.lease();
    if (!conn) return conn.error();
    SqlResult r = conn->run("SELECT id FROM relay_files", {});
    if (!r.ok()) return r.error;
    for (const SqlRow& row : r.rows) recorded.insert(row.text(0));
  }
  for (const std::string& id : *stored) {
    // A file that is stored and also recorded is kept, whether complete or not.
    if (recorded.count(id) != 0) continue;
    std::string e = files_.remove(id);
    if (error.empty()) error = e;
  }
  return error;
}

std::int64_t RelaySessions::sweep(std::int64_t now, std::string* error) {
  // One sweep runs at a time, so two sweeps do not end the same sessions at once.
  std::lock_guard<std::mutex> turn(sweeping_);
  std::vector<std::string> codes;
  {
    Database::Lease conn = db_.lease();
    if (!conn) {
      *error = conn.error();
      return -1;
    }
    SqlResult r =
        conn->run("SELECT code FROM relay_sessions WHERE last_activity_at < $1", {now - idleMs_});
    if (!r.ok()) {
      *error = r.error;
      return -1;
    }
    for (const SqlRow& row : r.rows) codes.push_back(row.text(0));
  }
  std::string firstError;
  std::int64_t ended = 0;
  for (const std::string& code : codes) {
    std::string e = end(code);
    // Only sessions ended without error are counted.
    if (e.empty()) ++ended;
    if (firstError.empty()) firstError = e;
  }
  std::string orphans = removeOrphans();
  if (firstError.empty()) firstError = orphans;
  // Any error, including one from removeOrphans, returns -1 even if some sessions were ended.
  if (!firstError.empty()) {
    *error = firstError;
    return -1;
  }
  return ended;
}

std::optional<RelayUsage> RelaySessions::usage(std::string* error) {
  Database::Lease conn = db_.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r = conn->run(
      "SELECT (SELECT CAST(COALESCE(SUM(size), 0) AS BIGINT) FROM relay_files),"
      " (SELECT COUNT(*) FROM relay_sessions)",
      {});
  if (!r.ok()) {
    *error = r.error;
    return std::nullopt;
  }
  // The byte total includes incomplete files. The session count includes expired sessions not yet
  // swept.
  return RelayUsage{r.rows[0].integer(0), r.rows[0].integer(1)};
}

}  // namespace tamsel::server
