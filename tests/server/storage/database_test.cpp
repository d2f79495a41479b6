// The SQL interface on both databases: values, errors, transactions, the pool under
// concurrent writers, and the migrations.
#include <atomic>
#include <thread>
#include <vector>

#include "database.h"
#include "migrations.h"
#include "server/support/server_test_support.h"

namespace tamsel::test {
namespace {

using server::Bytes;
using server::Database;
using server::SqlResult;
using server::SqlValue;

class DatabaseTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_EQ(database_.error(), "");
    server::OpenResult opened = server::openDatabase(database_.url(), 8);
    ASSERT_EQ(opened.error, "");
    db_ = std::move(opened.database);
    Database::Lease conn = db_->lease();
    ASSERT_TRUE(conn) << conn.error();
    SqlResult made =
        conn->run("CREATE TABLE t (id BIGINT PRIMARY KEY, n BIGINT, s TEXT, b " +
                      std::string(GetParam() == Backend::postgres ? "BYTEA" : "BLOB") + ")",
                  {});
    ASSERT_TRUE(made.ok()) << made.error;
  }

  SqlResult run(const std::string& sql, const std::vector<SqlValue>& params = {}) {
    Database::Lease conn = db_->lease();
    if (!conn) return {{}, 0, conn.error()};
    return conn->run(sql, params);
  }

  TestDatabase database_{GetParam()};
  std::unique_ptr<Database> db_;
};

// Text that would end or change a statement if it were pasted into the SQL.
const char* const kHostileTexts[] = {
    "'; DROP TABLE t; --", "Robert'); DELETE FROM t WHERE ('1'='1",
    "\" OR \"\"=\"",       "$1 ?1 :x @y %s \\x00 \\' \\\\",
    "ação 📄 <b>&amp;</b>", "",
};

TEST_P(DatabaseTest, ValuesComeBackExactlyAsBound) {
  std::string bytes("\0\x01\xff'\"\\;--\0", 10);
  std::int64_t id = 0;
  for (const char* text : kHostileTexts) {
    ++id;
    SqlResult put = run("INSERT INTO t (id, n, s, b) VALUES ($1, $2, $3, $4)",
                        {id, std::int64_t(-9007199254740993LL), std::string(text), Bytes{bytes}});
    ASSERT_TRUE(put.ok()) << put.error;
    EXPECT_EQ(put.changed, 1);
    SqlResult got = run("SELECT id, n, s, b, NULL FROM t WHERE s = $1", {std::string(text)});
    ASSERT_TRUE(got.ok()) << got.error;
    ASSERT_EQ(got.rows.size(), 1u) << text;
    EXPECT_EQ(got.rows[0].integer(0), id);
    EXPECT_EQ(got.rows[0].integer(1), -9007199254740993LL);
    EXPECT_EQ(got.rows[0].text(2), text);
    EXPECT_EQ(got.rows[0].text(3), bytes);
    EXPECT_TRUE(got.rows[0].isNull(4));
  }
  SqlResult count = run("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.ok()) << count.error;
  EXPECT_EQ(count.rows[0].integer(0), std::int64_t(std::size(kHostileTexts)));
}

// Text from outside that is not valid UTF-8, or holds a NUL, is stored with those bytes as
// U+FFFD on both databases: a statement with it never fails, a look-up with it finds only what
// was stored from the same text, and valid text is untouched.
TEST_P(DatabaseTest, TextThatIsNotUtf8IsStoredWithReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xe9", "caf\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a lone surrogate
      {"x\xc0\xaf", "x\xEF\xBF\xBD\xEF\xBF\xBD"},                // an overlong "/"
      {"ação 📄", "ação 📄"},
  };
  std::int64_t id = 0;
  for (const auto& [sent, stored] : cases) {
    ++id;
    EXPECT_EQ(server::storableText(sent), stored);
    SqlResult put = run("INSERT INTO t (id, s) VALUES ($1, $2)", {id, sent});
    ASSERT_TRUE(put.ok()) << put.error;
    SqlResult got = run("SELECT s FROM t WHERE id = $1", {id});
    ASSERT_TRUE(got.ok()) << got.error;
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(got.rows[0].text(0), stored);
    SqlResult found = run("SELECT id FROM t WHERE s = $1", {sent});
    ASSERT_TRUE(found.ok()) << found.error;
    ASSERT_EQ(found.rows.size(), 1u);
    EXPECT_EQ(found.rows[0].integer(0), id);
  }
  SqlResult none = run("SELECT id FROM t WHERE s = $1", {std::string("\x80\0zz", 4)});
  ASSERT_TRUE(none.ok()) << none.error;
  EXPECT_TRUE(none.rows.empty());
}

TEST_P(DatabaseTest, FailedStatementIsAnErrorValue) {
  ASSERT_TRUE(run("INSERT INTO t (id) VALUES (1)").ok());
  SqlResult dup = run("INSERT INTO t (id) VALUES ($1)", {std::int64_t(1)});
  EXPECT_FALSE(dup.ok());
  SqlResult bad = run("SELECT nothing FROM nowhere");
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.error, "");
  // The connection still serves after the failures.
  EXPECT_TRUE(run("SELECT 1").ok());
}

TEST_P(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  {
    Database::Lease conn = db_->lease();
    server::Transaction tx(*conn);
    ASSERT_EQ(tx.error(), "");
    ASSERT_TRUE(conn->run("INSERT INTO t (id) VALUES (1)", {}).ok());
  }  // no commit
  {
    Database::Lease conn = db_->lease();
    server::Transaction tx(*conn);
    ASSERT_TRUE(conn->run("INSERT INTO t (id) VALUES (2)", {}).ok());
    EXPECT_EQ(tx.commit(), "");
  }
  SqlResult ids = run("SELECT id FROM t ORDER BY id");
  ASSERT_EQ(ids.rows.size(), 1u);
  EXPECT_EQ(ids.rows[0].integer(0), 2);
}

// Many writers at once, each reading and writing back in a transaction: no update is lost and
// no writer fails (SQLite's writers queue on its lock, PostgreSQL's on the row lock).
TEST_P(DatabaseTest, ConcurrentWritersLoseNoUpdate) {
  ASSERT_TRUE(run("INSERT INTO t (id, n) VALUES (1, 0)").ok());
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        Database::Lease conn = db_->lease();
        server::Transaction tx(*conn);
        SqlResult r = conn->run("UPDATE t SET n = n + 1 WHERE id = 1 RETURNING n", {});
        if (!tx.error().empty() || !r.ok() || r.rows.size() != 1 || !tx.commit().empty()) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(run("SELECT n FROM t WHERE id = 1").rows[0].integer(0), kThreads * kEach);
}

TEST(SqliteDatabaseTest, RunsInWalModeWithABusyTimeOut) {
  TestDatabase database(Backend::sqlite);
  server::OpenResult opened = server::openDatabase(database.url(), 1);
  ASSERT_EQ(opened.error, "");
  Database::Lease conn = opened.database->lease();
  SqlResult mode = conn->run("PRAGMA journal_mode", {});
  ASSERT_TRUE(mode.ok()) << mode.error;
  EXPECT_EQ(mode.rows[0].text(0), "wal");
  EXPECT_GT(conn->run("PRAGMA busy_timeout", {}).rows[0].integer(0), 1000);
}

TEST_P(DatabaseTest, MigrationsApplyOnceAndAreRecorded) {
  ASSERT_EQ(server::migrate(*db_), "");
  ASSERT_EQ(server::migrate(*db_), "");
  SqlResult versions = run("SELECT version FROM schema_version ORDER BY version");
  ASSERT_TRUE(versions.ok()) << versions.error;
  ASSERT_EQ(versions.rows.size(), std::size_t(server::latestSchemaVersion()));
  EXPECT_EQ(versions.rows.back().integer(0), server::latestSchemaVersion());
  for (const char* table : {"shops", "kiosks", "kiosk_settings", "jobs", "vouchers", "redemptions",
                            "relay_sessions", "relay_files", "relay_chunks"}) {
    EXPECT_TRUE(run(std::string("SELECT COUNT(*) FROM ") + table).ok()) << table;
  }
}

// Jobs stored before kiosks' numbers were bounded: their counted rows and the columns that
// sums read are brought within bounds.
TEST_P(DatabaseTest, JobsStoredBeforeTheBoundsAreCountedAndBounded) {
  ASSERT_EQ(server::migrate(*db_, 2), "");
  ASSERT_TRUE(run("INSERT INTO kiosks (store_code, secret_hash, pairing_code, first_seen_at,"
                  " last_sync_at) VALUES ('AEBA-GBAF', 'h', 'p', 1, 1)")
                  .ok());
  const std::vector<std::pair<std::int64_t, std::int64_t>> stored = {
      {300, 2}, {1000000000000000, 10000000001}, {-5, -1}, {1000000000, 10000000000}};
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SqlResult r =
        run("INSERT INTO jobs (store_code, job_id, printed_at, amount_cents, total_pages, success,"
            " job, received_at) VALUES ('AEBA-GBAF', $1, '', $2, $3, 1, '{}', 1)",
            {"j-" + std::to_string(i), stored[i].first, stored[i].second});
    ASSERT_TRUE(r.ok()) << r.error;
  }
  ASSERT_EQ(server::migrate(*db_), "");
  SqlResult kept = run("SELECT jobs_kept FROM kiosks");
  ASSERT_EQ(kept.rows.size(), 1u) << kept.error;
  EXPECT_EQ(kept.rows[0].integer(0), 4);
  SqlResult jobs = run("SELECT amount_cents, total_pages FROM jobs ORDER BY job_id");
  ASSERT_EQ(jobs.rows.size(), 4u) << jobs.error;
  const std::vector<std::pair<std::int64_t, std::int64_t>> bounded = {
      {300, 2}, {0, 0}, {0, 0}, {1000000000, 10000000000}};
  for (std::size_t i = 0; i < bounded.size(); ++i) {
    EXPECT_EQ(jobs.rows[i].integer(0), bounded[i].first) << i;
    EXPECT_EQ(jobs.rows[i].integer(1), bounded[i].second) << i;
  }
}

// Several service processes starting together: each opens its own pool and migrates.
TEST_P(DatabaseTest, ServicesMigratingTogetherApplyEachMigrationOnce) {
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      server::OpenResult own = server::openDatabase(database_.url(), 2);
      errors[i] = own.error.empty() ? server::migrate(*own.database) : own.error;
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "");
  SqlResult versions = run("SELECT COUNT(*) FROM schema_version");
  EXPECT_EQ(versions.rows[0].integer(0), server::latestSchemaVersion());
}

TEST(DatabaseUrlTest, UnknownOrRelativeUrlsAreRefused) {
  EXPECT_NE(server::openDatabase("mysql://x", 1).error, "");
  EXPECT_NE(server::openDatabase("sqlite://relative.sqlite", 1).error, "");
  server::OpenResult refused =
      server::openDatabase("postgresql://someone:hunter2@127.0.0.1:1/none", 1);
  EXPECT_NE(refused.error, "");
  EXPECT_EQ(refused.error.find("hunter2"), std::string::npos) << refused.error;
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseTest,
                         testing::Values(Backend::sqlite, Backend::postgres), backendName);

}  // namespace
}  // namespace tamsel::test
