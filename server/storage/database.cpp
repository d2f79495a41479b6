/*
 * Implements the pool, row accessors, transactions and URL handling behind the database interface.
 * openDatabase picks SQLite or PostgreSQL by URL prefix and builds a Database whose Opener opens
 * one connection of that kind. lease() hands out an idle connection, or opens a new one while
 * fewer than poolSize_ are open. Each Lease's destructor returns its connection through giveBack,
 * which keeps it idle or drops it once it is unusable. Transaction wraps a leased connection in
 * BEGIN, then COMMIT or a ROLLBACK on destruction.
 */
#include "database.h"

#include "utf8.h"

namespace tamsel::server {
namespace {

constexpr char kSqlitePrefix[] = "sqlite://";

// Returns `url` with the password of its user part replaced by "***".
std::string withoutPassword(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t at = url.find('@', scheme + 3);
  std::size_t colon = url.find(':', scheme + 3);
  // The password is the text between the first colon after the scheme and the first '@'. With no
  // '@', no colon, or a colon only after the '@' (a port, with no password), the URL comes back
  // unchanged.
  if (at == std::string::npos || colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string storableText(std::string_view text) {
  std::u32string points = utf8::decode(text);
  // A NUL is valid UTF-8, so the round trip below cannot reveal one; it is checked for separately.
  bool clean = text.find('\0') == std::string_view::npos;
  for (char32_t& c : points) {
    if (c == 0) c = 0xFFFD;
  }
  std::string stored = utf8::encode(points);
  // The input itself is returned when nothing was replaced. Otherwise the re-encoded text is
  // returned, so 'a', NUL, 'b' becomes 'a', U+FFFD, 'b'.
  if (clean && stored == text) return std::string(text);
  return stored;
}

bool SqlRow::isNull(std::size_t i) const {
  return i >= cells_.size() || std::holds_alternative<std::monostate>(cells_[i]);
}

std::int64_t SqlRow::integer(std::size_t i) const {
  if (i >= cells_.size()) return 0;
  if (const auto* n = std::get_if<std::int64_t>(&cells_[i])) return *n;
  return 0;
}

std::string SqlRow::text(std::size_t i) const {
  if (i >= cells_.size()) return "";
  if (const auto* s = std::get_if<std::string>(&cells_[i])) return *s;
  // Binary data comes back as its raw bytes, so text() reads both kinds of column.
  if (const auto* b = std::get_if<Bytes>(&cells_[i])) return b->data;
  return "";
}

std::string_view SqlRow::view(std::size_t i) const {
  if (i >= cells_.size()) return {};
  if (const auto* s = std::get_if<std::string>(&cells_[i])) return *s;
  if (const auto* b = std::get_if<Bytes>(&cells_[i])) return b->data;
  return {};
}

Database::Lease::Lease(Database* owner, std::unique_ptr<SqlConnection> conn, std::string error)
    : owner_(owner), conn_(std::move(conn)), error_(std::move(error)) {}

Database::Lease::~Lease() {
  // A lease from a failed open has no owner, and a moved-from lease has no connection, so neither
  // gives anything back.
  if (owner_ && conn_) owner_->giveBack(std::move(conn_));
}

Database::Database(Dialect dialect, Opener opener, std::size_t poolSize, std::string description)
    : dialect_(dialect),
      opener_(std::move(opener)),
      poolSize_(poolSize < 1 ? 1 : poolSize),
      description_(std::move(description)) {}

Database::Lease Database::lease() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Woken by giveBack, or by a failed open that frees its slot.
    returned_.wait(lock, [this] { return !idle_.empty() || open_ < poolSize_; });
    if (!idle_.empty()) {
      // Idle connections are taken from the back, so the one returned most recently is reused
      // first.
      std::unique_ptr<SqlConnection> conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn), "");
    }
    // The slot is counted before the lock is released. Concurrent leases therefore cannot open
    // more than poolSize_ connections while this one opens outside the lock.
    ++open_;
  }
  std::string error;
  std::unique_ptr<SqlConnection> conn = opener_(&error);
  if (!conn) {
    std::lock_guard<std::mutex> lock(mu_);
    // The reserved slot is freed, and one waiter is woken to try opening in its place.
    --open_;
    returned_.notify_one();
    // With no owner, this lease's destructor gives nothing back.
    return Lease(nullptr, nullptr, error.empty() ? "database unavailable" : error);
  }
  return Lease(this, std::move(conn), "");
}

void Database::giveBack(std::unique_ptr<SqlConnection> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (conn->usable()) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;  // lost: a later lease opens a fresh one
  }
  returned_.notify_one();
}

Transaction::Transaction(SqlConnection& conn) : conn_(conn) {
  SqlResult begun = conn_.begin();
  error_ = begun.error;
  open_ = begun.ok();
}

Transaction::~Transaction() {
  if (open_) conn_.run("ROLLBACK", {});
}

std::string Transaction::commit() {
  // Without an open transaction, commit reports the BEGIN error, or "no transaction" after an
  // earlier successful commit.
  if (!open_) return error_.empty() ? "no transaction" : error_;
  SqlResult done = conn_.run("COMMIT", {});
  if (!done.ok()) return done.error;  // the destructor rolls back what is left
  open_ = false;
  return "";
}

std::string sqlitePathOf(const std::string& url) {
  if (!startsWith(url, kSqlitePrefix)) return "";
  return url.substr(sizeof kSqlitePrefix - 1);
}

OpenResult openDatabase(const std::string& url, std::size_t poolSize) {
  OpenResult out;
  std::unique_ptr<Database> db;
  if (startsWith(url, kSqlitePrefix)) {
    std::string path = sqlitePathOf(url);
    if (path.empty() || path[0] != '/') {
      out.error = "a SQLite URL names an absolute path: sqlite:///path/to/file.sqlite";
      return out;
    }
    db = std::make_unique<Database>(
        Dialect::sqlite, [path](std::string* error) { return openSqlite(path, error); }, poolSize,
        url);
  } else if (startsWith(url, "postgresql://") || startsWith(url, "postgres://")) {
    db = std::make_unique<Database>(
        Dialect::postgres, [url](std::string* error) { return openPostgres(url, error); }, poolSize,
        withoutPassword(url));
  } else {
    out.error = "unknown database URL (sqlite:///... or postgresql://...): " + withoutPassword(url);
    return out;
  }
  {
    // The first connection is opened and then given back at the end of this scope, so it waits
    // idle in the pool for the first caller.
    Database::Lease first = db->lease();
    if (!first) {
      out.error = first.error();
      return out;
    }
  }
  out.database = std::move(db);
  return out;
}

}  // namespace tamsel::server
