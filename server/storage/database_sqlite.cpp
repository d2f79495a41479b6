// The SQLite connection: WAL mode, a busy time-out, prepared statements cached per connection.
#include <sqlite3.h>

#include <map>

#include "database.h"

namespace tamsel::server {
namespace {

// How long a writer waits for another connection's write lock before giving up.
constexpr int kBusyTimeoutMs = 30000;

// Returns `sql` with PostgreSQL's $N parameters written as SQLite's ?N.
std::string toSqliteParams(std::string_view sql) {
  // Each '$' becomes '?', so "$1" becomes "?1", SQLite's numbered parameter, and the same index
  // binds the same value on both databases.
  std::string out(sql);
  for (char& c : out) {
    if (c == '$') c = '?';
  }
  return out;
}

class SqliteConnection : public SqlConnection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    // The cached statements are finalized first, because sqlite3_close will not close a connection
    // that still has unfinalized statements.
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }

  SqlResult run(std::string_view sql, const std::vector<SqlValue>& params) override {
    SqlResult out;
    // Each distinct SQL text is prepared once and then reused. A prepare or bind error returns
    // with no rows and out.error set.
    sqlite3_stmt* stmt = prepare(sql, &out.error);
    if (!stmt) return out;
    if (!bindAll(stmt, params, &out.error)) {
      // Resets the cached statement so the next call can use it despite the failed bind.
      sqlite3_reset(stmt);
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) out.rows.push_back(readRow(stmt));
    // Any code other than SQLITE_DONE, such as busy after the time-out or a constraint, ends the
    // loop and keeps the rows read so far along with the error.
    if (rc != SQLITE_DONE) out.error = sqlite3_errmsg(db_);
    out.changed = sqlite3_changes(db_);
    // Resetting and clearing the bindings make the cached statement reusable and drop its pointers
    // to this call's parameters.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return out;
  }

  // IMMEDIATE is what gives begin() its write lock at the start; a plain BEGIN would defer the
  // lock to the first write.
  SqlResult begin() override { return run("BEGIN IMMEDIATE", {}); }
  // A SQLite connection is never reported lost, so the pool keeps every one it gets back.
  bool usable() const override { return true; }
  Dialect dialect() const override { return Dialect::sqlite; }

 private:
  sqlite3_stmt* prepare(std::string_view sql, std::string* error) {
    std::string key(sql);
    auto it = statements_.find(key);
    // The cache is keyed by the caller's text before the $-to-? rewrite, so a hit skips the
    // rewrite too.
    if (it != statements_.end()) return it->second;
    std::string text = toSqliteParams(sql);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), int(text.size()), &stmt, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db_);
      // A failed prepare caches nothing, so the next call with the same text tries to prepare it
      // again.
      sqlite3_finalize(stmt);
      return nullptr;
    }
    statements_.emplace(std::move(key), stmt);
    return stmt;
  }

  bool bindAll(sqlite3_stmt* stmt, const std::vector<SqlValue>& params, std::string* error) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      // SQLite numbers parameters from 1, so params[0] binds to ?1.
      int at = int(i + 1);
      int rc = SQLITE_OK;
      const SqlValue& v = params[i];
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, at, *n);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        // stored is local to this branch, so SQLITE_TRANSIENT makes SQLite copy it before the
        // string is destroyed.
        std::string stored = storableText(*s);  // stored as PostgreSQL stores it
        rc = sqlite3_bind_text64(stmt, at, stored.data(), stored.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
      } else if (const auto* b = std::get_if<Bytes>(&v)) {
        // SQLITE_STATIC binds the caller's bytes without a copy. run() steps and clears the
        // bindings before it returns, while params is still alive.
        rc = sqlite3_bind_blob64(stmt, at, b->data.data(), b->data.size(), SQLITE_STATIC);
      } else {
        rc = sqlite3_bind_null(stmt, at);
      }
      if (rc != SQLITE_OK) {
        *error = sqlite3_errmsg(db_);
        return false;
      }
    }
    return true;
  }

  static SqlRow readRow(sqlite3_stmt* stmt) {
    int n = sqlite3_column_count(stmt);
    std::vector<SqlValue> cells;
    cells.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          cells.emplace_back(std::int64_t(sqlite3_column_int64(stmt, i)));
          break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          // The length comes from sqlite3_column_bytes, so the bytes are copied whole rather than
          // up to the first NUL.
          cells.emplace_back(std::string(p, std::size_t(sqlite3_column_bytes(stmt, i))));
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          std::size_t len = std::size_t(sqlite3_column_bytes(stmt, i));
          // An empty blob can come back as a null pointer, which reads as empty Bytes.
          cells.emplace_back(Bytes{p ? std::string(p, len) : std::string()});
          break;
        }
        case SQLITE_FLOAT:
          // A REAL is truncated toward zero, so 2.7 reads as 2 and -2.7 as -2.
          cells.emplace_back(std::int64_t(sqlite3_column_double(stmt, i)));
          break;
        default:
          // NULL, and any type not handled above, reads as NULL.
          cells.emplace_back(std::monostate{});
      }
    }
    return SqlRow(std::move(cells));
  }

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace

std::unique_ptr<SqlConnection> openSqlite(const std::string& path, std::string* error) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's per-connection locking, which relies on each connection being used
  // by one thread at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = "open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    // SQLite may hand back a handle even when the open fails, so it is closed here.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  auto conn = std::make_unique<SqliteConnection>(db);
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=ON"}) {
    SqlResult r = conn->run(pragma, {});
    if (!r.ok()) {
      *error = path + ": " + pragma + ": " + r.error;
      return nullptr;
    }
  }
  return conn;
}

}  // namespace tamsel::server
