#include "migrations.h"

#include <ctime>
#include <vector>

namespace tamsel::server {
namespace {

struct Migration {
  int version;
  // "{bytes}" stands for the binary column type; a statement that starts with "{postgres}" is
  // run on PostgreSQL only.
  std::vector<const char*> statements;
};

// Append only: a released migration never changes, a new one gets the next number.
const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list = {
      {1,
       {
           // Shop accounts; kiosks are linked to one by pairing.
           "CREATE TABLE shops (id TEXT PRIMARY KEY, name TEXT NOT NULL,"
           " created_at BIGINT NOT NULL)",
           // Kiosks, known by store code; the secret only as its SHA-256.
           "CREATE TABLE kiosks (store_code TEXT PRIMARY KEY, secret_hash TEXT NOT NULL,"
           " pairing_code TEXT NOT NULL, shop_id TEXT REFERENCES shops(id),"
           " platform TEXT NOT NULL DEFAULT '', app_version TEXT NOT NULL DEFAULT '',"
           " reported_config TEXT NOT NULL DEFAULT '{}',"
           " reported_version BIGINT NOT NULL DEFAULT 0,"
           " config_version BIGINT NOT NULL DEFAULT 0,"
           " first_seen_at BIGINT NOT NULL, last_sync_at BIGINT NOT NULL)",
           // Settings changed on the service for one kiosk, each with the version it came in.
           "CREATE TABLE kiosk_settings (store_code TEXT NOT NULL REFERENCES kiosks(store_code),"
           " name TEXT NOT NULL, value TEXT NOT NULL, version BIGINT NOT NULL,"
           " PRIMARY KEY (store_code, name))",
           // Print jobs as the kiosks reported them, once each.
           "CREATE TABLE jobs (store_code TEXT NOT NULL REFERENCES kiosks(store_code),"
           " job_id TEXT NOT NULL, printed_at TEXT NOT NULL, amount_cents BIGINT NOT NULL,"
           " total_pages BIGINT NOT NULL, success BIGINT NOT NULL, job TEXT NOT NULL,"
           " received_at BIGINT NOT NULL, PRIMARY KEY (store_code, job_id))",
           // Prepaid vouchers of a shop, and every redemption by its reference.
           "CREATE TABLE vouchers (shop_id TEXT NOT NULL REFERENCES shops(id),"
           " code TEXT NOT NULL, balance_cents BIGINT NOT NULL CHECK (balance_cents >= 0),"
           " created_at BIGINT NOT NULL, PRIMARY KEY (shop_id, code))",
           "CREATE TABLE redemptions (ref TEXT PRIMARY KEY, store_code TEXT NOT NULL,"
           " shop_id TEXT NOT NULL, code TEXT NOT NULL, amount_cents BIGINT NOT NULL,"
           " refunded BIGINT NOT NULL DEFAULT 0, created_at BIGINT NOT NULL)",
           // Relay sessions, their files and (with PostgreSQL) the files' bytes in chunks.
           "CREATE TABLE relay_sessions (code TEXT PRIMARY KEY, secret_hash TEXT NOT NULL,"
           " kiosk_name TEXT NOT NULL, created_at BIGINT NOT NULL,"
           " last_activity_at BIGINT NOT NULL)",
           "CREATE TABLE relay_files (id TEXT PRIMARY KEY, session_code TEXT NOT NULL,"
           " name TEXT NOT NULL, content_type TEXT NOT NULL, size BIGINT NOT NULL,"
           " complete BIGINT NOT NULL DEFAULT 0, created_at BIGINT NOT NULL)",
           "CREATE INDEX relay_files_by_session ON relay_files (session_code, created_at)",
           "CREATE TABLE relay_chunks (file_id TEXT NOT NULL, seq BIGINT NOT NULL,"
           " data {bytes} NOT NULL, PRIMARY KEY (file_id, seq))",
       }},
      {2,
       {
           // Shop owners, who sign in to the dashboard with e-mail and password (scrypt).
           "CREATE TABLE accounts (id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE,"
           " password_hash TEXT NOT NULL, created_at BIGINT NOT NULL)",
           // Signed-in sessions: the cookie's token only as its SHA-256, and the token that
           // the session's forms carry.
           "CREATE TABLE owner_sessions (token_hash TEXT PRIMARY KEY,"
           " account_id TEXT NOT NULL REFERENCES accounts(id), csrf TEXT NOT NULL,"
           " created_at BIGINT NOT NULL, last_seen_at BIGINT NOT NULL)",
           "CREATE INDEX owner_sessions_by_account ON owner_sessions (account_id)",
           // A shop belongs to one account; shops made by the vendor's commands to none.
           "ALTER TABLE shops ADD COLUMN account_id TEXT REFERENCES accounts(id)",
           "CREATE INDEX shops_by_account ON shops (account_id)",
           // How many jobs the kiosk had waiting at its last exchange.
           "ALTER TABLE kiosks ADD COLUMN jobs_reported BIGINT NOT NULL DEFAULT 0",
           "CREATE INDEX kiosks_by_shop ON kiosks (shop_id)",
           // A voucher's first value, and when it was disabled (0: in use).
           "ALTER TABLE vouchers ADD COLUMN initial_cents BIGINT NOT NULL DEFAULT 0",
           "ALTER TABLE vouchers ADD COLUMN disabled_at BIGINT NOT NULL DEFAULT 0",
           "CREATE INDEX redemptions_by_voucher ON redemptions (shop_id, code)",
           // Paid jobs that did not print and that the owner has refunded.
           "CREATE TABLE handled_jobs (store_code TEXT NOT NULL, job_id TEXT NOT NULL,"
           " account_id TEXT NOT NULL, handled_at BIGINT NOT NULL,"
           " PRIMARY KEY (store_code, job_id))",
       }},
      {3,
       {
           // A kiosk keeps a bounded number of job rows: the oldest beyond it are folded into
           // one row per month of counts and sums.
           "CREATE TABLE job_summaries (store_code TEXT NOT NULL REFERENCES kiosks(store_code),"
           " month TEXT NOT NULL, jobs BIGINT NOT NULL, printed_jobs BIGINT NOT NULL,"
           " printed_pages BIGINT NOT NULL, revenue_cents BIGINT NOT NULL,"
           " failed_jobs BIGINT NOT NULL, failed_cents BIGINT NOT NULL,"
           " PRIMARY KEY (store_code, month))",
           "ALTER TABLE kiosks ADD COLUMN jobs_kept BIGINT NOT NULL DEFAULT 0",
           "UPDATE kiosks SET jobs_kept ="
           " (SELECT COUNT(*) FROM jobs WHERE jobs.store_code = kiosks.store_code)",
           "CREATE INDEX jobs_by_arrival ON jobs (store_code, received_at)",
           // Amounts and page counts stored before kiosks' numbers were bounded: out-of-range
           // values count as 0 in the columns that sums read, so no sum can overflow.
           "UPDATE jobs SET amount_cents = 0 WHERE amount_cents < 0 OR amount_cents > 1000000000",
           "UPDATE jobs SET total_pages = 0 WHERE total_pages < 0 OR total_pages > 10000000000",
       }},
      {4,
       {
           // What the owners' pages sort, filter and add up jobs by, read from the job when it
           // arrives; rows stored before have NULL here until the dashboard reads them once.
           "ALTER TABLE jobs ADD COLUMN printed_ms BIGINT",
           "ALTER TABLE jobs ADD COLUMN method TEXT",
           "ALTER TABLE jobs ADD COLUMN payment_id TEXT",
           "CREATE INDEX jobs_by_time ON jobs (store_code, printed_ms, job_id)",
           "CREATE INDEX jobs_by_payment ON jobs (store_code, payment_id)",
           "CREATE INDEX jobs_not_read ON jobs (store_code) WHERE printed_ms IS NULL",
       }},
      {5,
       {
           // Who sent each relay file, for the byte quota per client address. A file's size
           // is its announced length from the start of its upload, so bytes on their way in
           // count against the quotas too.
           "ALTER TABLE relay_files ADD COLUMN client TEXT NOT NULL DEFAULT ''",
           "CREATE INDEX relay_files_by_client ON relay_files (client)",
           // One row that uploads lock in turn while they check the quotas, so that uploads
           // to different sessions (or through different processes) cannot all slip past.
           "CREATE TABLE relay_quota_turn (id BIGINT PRIMARY KEY)",
           "INSERT INTO relay_quota_turn (id) VALUES (1)",
           // The row /health rewrites to learn whether the database still takes writes.
           "CREATE TABLE health_probe (id BIGINT PRIMARY KEY, checked_at BIGINT NOT NULL)",
           "INSERT INTO health_probe (id, checked_at) VALUES (1, 0)",
       }},
      {6,
       {
           // Releases of the kiosk program per system ("Windows", "Linux"), the share of
           // kiosks that may take each, and (with PostgreSQL) their bytes in chunks. The file
           // id is also the unguessable name of its download.
           "CREATE TABLE releases (system TEXT NOT NULL, version TEXT NOT NULL,"
           " file_id TEXT NOT NULL UNIQUE, size BIGINT NOT NULL, sha256 TEXT NOT NULL,"
           " signature TEXT NOT NULL, rollout_percent BIGINT NOT NULL DEFAULT 0,"
           " created_at BIGINT NOT NULL, PRIMARY KEY (system, version))",
           "CREATE TABLE release_chunks (file_id TEXT NOT NULL, seq BIGINT NOT NULL,"
           " data {bytes} NOT NULL, PRIMARY KEY (file_id, seq))",
           // The system a kiosk runs on and the last update failure it reported.
           "ALTER TABLE kiosks ADD COLUMN system TEXT NOT NULL DEFAULT ''",
           "ALTER TABLE kiosks ADD COLUMN update_error TEXT NOT NULL DEFAULT ''",
       }},
      {7,
       {
           // Relay files in PostgreSQL skip the write-ahead log: they live minutes, and a crash
           // of the database (which empties the table) only makes their kiosk's download fail
           // and the phone send them again. Their rows are sized to fit a page and kept there,
           // neither moved out of line nor compressed (photos and PDFs do not compress).
           "{postgres}ALTER TABLE relay_chunks SET UNLOGGED",
           "{postgres}ALTER TABLE relay_chunks ALTER COLUMN data SET STORAGE PLAIN",
           // Release files stay logged (they must survive a crash) but keep their rows in place
           // the same way.
           "{postgres}ALTER TABLE release_chunks ALTER COLUMN data SET STORAGE PLAIN",
       }},
      {8,
       {
           // Of a job's printed pages, those in black and white (read from the job when it
           // arrives); jobs of kiosks that did not tell them apart keep 0: all colour.
           "ALTER TABLE jobs ADD COLUMN gray_pages BIGINT NOT NULL DEFAULT 0",
           "ALTER TABLE job_summaries ADD COLUMN printed_gray_pages BIGINT NOT NULL DEFAULT 0",
       }},
  };
  return list;
}

std::string inDialect(std::string sql, Dialect dialect) {
  const std::string postgresOnly = "{postgres}";
  if (sql.compare(0, postgresOnly.size(), postgresOnly) == 0) {
    return dialect == Dialect::postgres ? sql.substr(postgresOnly.size()) : "";
  }
  const std::string placeholder = "{bytes}";
  std::size_t at = sql.find(placeholder);
  if (at != std::string::npos) {
    sql.replace(at, placeholder.size(), dialect == Dialect::postgres ? "BYTEA" : "BLOB");
  }
  return sql;
}

// Applies `m` unless another process did first. Returns "" or the error.
std::string applyOne(SqlConnection& conn, const Migration& m) {
  Transaction tx(conn);
  if (!tx.error().empty()) return tx.error();
  if (conn.dialect() == Dialect::postgres) {
    // Service processes starting together take turns; SQLite's BEGIN IMMEDIATE already does.
    SqlResult locked = conn.run("SELECT pg_advisory_xact_lock(7265836)", {});
    if (!locked.ok()) return locked.error;
  }
  SqlResult done =
      conn.run("SELECT version FROM schema_version WHERE version = $1", {std::int64_t(m.version)});
  if (!done.ok()) return done.error;
  if (!done.rows.empty()) return "";
  for (const char* statement : m.statements) {
    std::string sql = inDialect(statement, conn.dialect());
    if (sql.empty()) continue;
    SqlResult r = conn.run(sql, {});
    if (!r.ok()) return "migration " + std::to_string(m.version) + ": " + r.error;
  }
  SqlResult recorded = conn.run("INSERT INTO schema_version (version, applied_at) VALUES ($1, $2)",
                                {std::int64_t(m.version), std::int64_t(std::time(nullptr))});
  if (!recorded.ok()) return recorded.error;
  return tx.commit();
}

}  // namespace

int latestSchemaVersion() {
  return migrations().back().version;
}

std::string migrate(Database& db, int upTo) {
  Database::Lease conn = db.lease();
  if (!conn) return conn.error();
  SqlResult table = conn->run(
      "CREATE TABLE IF NOT EXISTS schema_version (version BIGINT PRIMARY KEY,"
      " applied_at BIGINT NOT NULL)",
      {});
  // Two processes creating it at once: PostgreSQL lets one fail on the catalog's unique key.
  if (!table.ok() && conn->dialect() == Dialect::postgres) {
    table = conn->run("SELECT 1 FROM schema_version LIMIT 1", {});
  }
  if (!table.ok()) return table.error;
  for (const Migration& m : migrations()) {
    if (m.version > upTo) break;
    if (std::string error = applyOne(*conn, m); !error.empty()) return error;
  }
  return "";
}

}  // namespace tamsel::server
