// Relay file bytes: in a folder beside SQLite, in database chunks with PostgreSQL.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "file_store.h"
#include "migrations.h"
#include "server/support/server_test_support.h"

namespace tamsel::test {
namespace {

constexpr std::size_t kChunk = 1000;  // small, so a few kilobytes span several chunks

std::string readAll(std::FILE* f) {
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

class FileStoreTest : public testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_EQ(database_.error(), "");
    server::OpenResult opened = server::openDatabase(database_.url(), 4);
    ASSERT_EQ(opened.error, "");
    db_ = std::move(opened.database);
    ASSERT_EQ(server::migrate(*db_), "");
    std::string error;
    if (GetParam() == Backend::postgres) {
      store_ = server::makeChunkStore(*db_, kChunk, 2);
    } else {
      store_ = server::makeFolderStore(database_.dataDir() + "/files", &error);
    }
    ASSERT_TRUE(store_) << error;
  }

  // Returns how many places hold bytes of stored files (chunk rows or folder entries).
  std::size_t storedPieces() {
    if (GetParam() == Backend::postgres) {
      server::Database::Lease conn = db_->lease();
      return std::size_t(conn->run("SELECT COUNT(*) FROM relay_chunks", {}).rows[0].integer(0));
    }
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e :
         std::filesystem::directory_iterator(database_.dataDir() + "/files")) {
      ++n;
    }
    return n;
  }

  TestDatabase database_{GetParam()};
  std::unique_ptr<server::Database> db_;
  std::unique_ptr<server::FileStore> store_;
};

TEST_P(FileStoreTest, BytesComeBackWholeAndRemoveFreesThem) {
  for (std::size_t size : {std::size_t(1), kChunk - 1, kChunk, kChunk + 1, 5 * kChunk + 17}) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes += char((i * 131 + size) & 0xff);
    std::string id = "f" + std::to_string(size);
    std::string error;
    std::unique_ptr<server::FileWriter> w = store_->create(id, &error);
    ASSERT_TRUE(w) << error;
    // Written in uneven pieces, as a body arrives.
    for (std::size_t at = 0; at < size; at += 333) {
      ASSERT_EQ(w->write(bytes.data() + at, std::min<std::size_t>(333, size - at)), "");
    }
    ASSERT_EQ(w->finish(), "");
    std::shared_ptr<std::FILE> f = store_->open(id, &error);
    ASSERT_TRUE(f) << error;
    EXPECT_EQ(readAll(f.get()), bytes) << size;
  }
  EXPECT_GT(storedPieces(), 0u);
  for (std::size_t size : {std::size_t(1), kChunk - 1, kChunk, kChunk + 1, 5 * kChunk + 17}) {
    EXPECT_EQ(store_->remove("f" + std::to_string(size)), "");
  }
  EXPECT_EQ(storedPieces(), 0u);
  EXPECT_EQ(store_->remove("never-stored"), "");
}

// Chunks of many database rows, and a file kept as one row per chunk (as before rows were kept
// page-sized), read back whole.
TEST_P(FileStoreTest, ChunksOfManyRowsAndRowsOfAWholeChunkComeBackWhole) {
  std::unique_ptr<server::FileStore> large =
      GetParam() == Backend::postgres ? server::makeChunkStore(*db_, 100000, 2) : nullptr;
  server::FileStore& store = large ? *large : *store_;
  std::string bytes;
  for (std::size_t i = 0; i < 345678; ++i) bytes += char((i * 7 + i / 251) & 0xff);
  std::string error;
  std::unique_ptr<server::FileWriter> w = store.create("large", &error);
  ASSERT_TRUE(w) << error;
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    ASSERT_EQ(w->write(bytes.data() + at, std::min<std::size_t>(65536, bytes.size() - at)), "");
  }
  ASSERT_EQ(w->finish(), "");
  w.reset();
  std::shared_ptr<std::FILE> f = store.open("large", &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(readAll(f.get()), bytes);
  EXPECT_EQ(store.remove("large"), "");
  EXPECT_EQ(storedPieces(), 0u);
  if (GetParam() != Backend::postgres) return;
  {
    // Rows larger than a page are stored as before the table kept them in place.
    server::Database::Lease conn = db_->lease();
    ASSERT_TRUE(
        conn->run("ALTER TABLE relay_chunks ALTER COLUMN data SET STORAGE EXTENDED", {}).ok());
    for (std::int64_t seq = 0; seq * 100000 < std::int64_t(bytes.size()); ++seq) {
      server::SqlResult r =
          conn->run("INSERT INTO relay_chunks (file_id, seq, data) VALUES ($1, $2, $3)",
                    {"older", seq, server::Bytes{bytes.substr(std::size_t(seq) * 100000, 100000)}});
      ASSERT_TRUE(r.ok()) << r.error;
    }
    ASSERT_TRUE(conn->run("ALTER TABLE relay_chunks ALTER COLUMN data SET STORAGE PLAIN", {}).ok());
  }
  f = store.open("older", &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(readAll(f.get()), bytes);
}

// With PostgreSQL the room of removed files is vacuumed soon after, and the next files fill it
// instead of growing the table.
TEST_P(FileStoreTest, RemovedFilesLeaveRoomThatTheNextFilesFill) {
  if (GetParam() != Backend::postgres) GTEST_SKIP() << "a folder frees a removed file's room";
  std::unique_ptr<server::FileStore> store = server::makeChunkStore(*db_, 100000, 2);
  std::string bytes(2 * 1024 * 1024, 'b');
  auto store2MiB = [&](const std::string& id) {
    std::string error;
    std::unique_ptr<server::FileWriter> w = store->create(id, &error);
    ASSERT_TRUE(w) << error;
    ASSERT_EQ(w->write(bytes.data(), bytes.size()), "");
    ASSERT_EQ(w->finish(), "");
  };
  auto tableBytes = [&] {
    server::Database::Lease conn = db_->lease();
    return conn->run("SELECT pg_relation_size('relay_chunks')", {}).rows[0].integer(0);
  };
  auto vacuumed = [&] {
    server::Database::Lease conn = db_->lease();
    return conn
        ->run(
            "SELECT COUNT(*) FROM pg_stat_user_tables"
            " WHERE relname = 'relay_chunks' AND last_vacuum IS NOT NULL",
            {})
        .rows[0]
        .integer(0);
  };
  store2MiB("first");
  std::int64_t holding = tableBytes();
  EXPECT_GE(holding, std::int64_t(bytes.size()));
  ASSERT_EQ(vacuumed(), 0);
  ASSERT_EQ(store->remove("first"), "");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (vacuumed() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(vacuumed(), 1) << "no vacuum after a removal";
  store2MiB("second");
  EXPECT_LE(tableBytes(), holding);
  std::string error;
  std::shared_ptr<std::FILE> f = store->open("second", &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(readAll(f.get()), bytes);
}

INSTANTIATE_TEST_SUITE_P(Backends, FileStoreTest,
                         testing::Values(Backend::sqlite, Backend::postgres), backendName);

}  // namespace
}  // namespace tamsel::test
