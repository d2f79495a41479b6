// The vendor service's SQL database behind one interface: SQLite (one file, the default) or
// PostgreSQL (several service processes sharing one database), chosen by a URL. Every
// statement is written once with $1, $2, ... parameters and runs unchanged on both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tamsel::server {

// Binary data, as a parameter or a value read back (BLOB in SQLite, BYTEA in PostgreSQL).
struct Bytes {
  std::string data;
};

// One parameter or one value of a row: NULL, an integer, text or binary data.
using SqlValue = std::variant<std::monostate, std::int64_t, std::string, Bytes>;

// One row of a result.
class SqlRow {
 public:
  explicit SqlRow(std::vector<SqlValue> cells) : cells_(std::move(cells)) {}
  // Returns true when column `i` is NULL (or missing).
  bool isNull(std::size_t i) const;
  // Returns column `i` as an integer; 0 for NULL or a value that is not one.
  std::int64_t integer(std::size_t i) const;
  // Returns column `i` as text (the bytes of binary data); "" for NULL or an integer.
  std::string text(std::size_t i) const;
  // Returns column `i` as text() does, as a view into this row.
  std::string_view view(std::size_t i) const;

 private:
  std::vector<SqlValue> cells_;
};

// The outcome of one statement.
struct SqlResult {
  std::vector<SqlRow> rows;
  std::int64_t changed = 0;  // rows inserted, updated or deleted
  std::string error;         // empty on success

  // Returns true when the statement ran.
  bool ok() const { return error.empty(); }
};

enum class Dialect { sqlite, postgres };

// One open connection; used by one thread at a time.
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // Runs one statement with its parameters bound in order to $1, $2, ...
  virtual SqlResult run(std::string_view sql, const std::vector<SqlValue>& params) = 0;
  // Starts a transaction that writes: in SQLite it takes the write lock at once, so two
  // writers wait for each other (busy time-out) instead of failing at their first write.
  virtual SqlResult begin() = 0;
  // Returns false once the connection is lost; the pool then drops it.
  virtual bool usable() const = 0;
  virtual Dialect dialect() const = 0;
};

// A pool of connections to one database.
class Database {
 public:
  using Opener = std::function<std::unique_ptr<SqlConnection>(std::string* error)>;

  // A connection borrowed from the pool, given back when the lease ends.
  class Lease {
   public:
    Lease(Database* owner, std::unique_ptr<SqlConnection> conn, std::string error);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    // Returns true when a connection was obtained; else error() says why.
    explicit operator bool() const { return conn_ != nullptr; }
    const std::string& error() const { return error_; }
    SqlConnection* operator->() const { return conn_.get(); }
    SqlConnection& operator*() const { return *conn_; }

   private:
    Database* owner_;
    std::unique_ptr<SqlConnection> conn_;
    std::string error_;
  };

  Database(Dialect dialect, Opener opener, std::size_t poolSize, std::string description);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Borrows a connection, opening one when none is idle and the pool is not full, else
  // waiting for one to come back.
  Lease lease();
  Dialect dialect() const { return dialect_; }
  // Returns the database named without its password, for the log.
  const std::string& description() const { return description_; }

 private:
  void giveBack(std::unique_ptr<SqlConnection> conn);

  Dialect dialect_;
  Opener opener_;
  std::size_t poolSize_;
  std::string description_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<SqlConnection>> idle_;
  std::size_t open_ = 0;
};

// A transaction on a leased connection: rolled back when it ends without commit().
class Transaction {
 public:
  explicit Transaction(SqlConnection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Returns the error of BEGIN, or "" when the transaction is open.
  const std::string& error() const { return error_; }
  // Commits. Returns "" or the error (the transaction is then rolled back).
  std::string commit();

 private:
  SqlConnection& conn_;
  bool open_ = false;
  std::string error_;
};

struct OpenResult {
  std::unique_ptr<Database> database;  // set only when `error` is empty
  std::string error;
};

// Returns `text` as both databases store a text parameter: valid UTF-8 without NUL, each
// invalid byte and each NUL replaced by U+FFFD. A text from outside can then match nothing or
// be stored, but never make a statement fail; valid text comes back unchanged.
std::string storableText(std::string_view text);

// Opens the database of `url`: "sqlite:///absolute/path.sqlite" (the file is created; WAL
// mode, busy time-out) or "postgresql://..." / "postgres://..." (libpq's connection URI).
// `poolSize` connections at most. The first connection is opened now to report errors early.
OpenResult openDatabase(const std::string& url, std::size_t poolSize);

// Returns the file path of a "sqlite://" URL, or "" for any other URL.
std::string sqlitePathOf(const std::string& url);

// Opens one SQLite connection to `path` (creating the file, WAL mode, busy time-out).
std::unique_ptr<SqlConnection> openSqlite(const std::string& path, std::string* error);

// Opens one PostgreSQL connection from the libpq connection string or URI `conninfo`.
std::unique_ptr<SqlConnection> openPostgres(const std::string& conninfo, std::string* error);

}  // namespace tamsel::server
