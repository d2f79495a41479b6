#include "file_store.h"

#include <stdio.h>  // fopencookie

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "ids.h"
#include "platform.h"

namespace tamsel::server {
namespace {

using FilePtr = std::shared_ptr<std::FILE>;

FilePtr adopt(std::FILE* f) {
  if (!f) return nullptr;
  return FilePtr(f, [](std::FILE* stream) { std::fclose(stream); });
}

std::string osError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

class FolderWriter : public FileWriter {
 public:
  FolderWriter(std::string path, std::FILE* file) : path_(std::move(path)), file_(file) {}
  ~FolderWriter() override {
    if (file_) std::fclose(file_);
  }
  std::string write(const char* data, std::size_t n) override {
    if (std::fwrite(data, 1, n, file_) != n) return osError("write " + path_);
    return "";
  }
  std::string finish() override {
    std::FILE* f = file_;
    file_ = nullptr;
    if (std::fclose(f) != 0) return osError("close " + path_);
    return "";
  }

 private:
  std::string path_;
  std::FILE* file_;
};

class FolderStore : public FileStore {
 public:
  explicit FolderStore(std::string dir) : dir_(std::move(dir)) {}
  std::unique_ptr<FileWriter> create(const std::string& id, std::string* error) override {
    std::string path = pathOf(id);
    std::FILE* f = platform::createNewPrivateFile(path);
    if (!f) {
      *error = osError("create " + path);
      return nullptr;
    }
    return std::make_unique<FolderWriter>(path, f);
  }
  FilePtr open(const std::string& id, std::string* error) override {
    FilePtr f = adopt(std::fopen(pathOf(id).c_str(), "rb"));
    if (!f) *error = osError("open " + pathOf(id));
    return f;
  }
  std::string remove(const std::string& id) override {
    std::error_code ec;
    std::filesystem::remove(pathOf(id), ec);
    return ec ? "remove " + pathOf(id) + ": " + ec.message() : "";
  }
  std::optional<std::vector<std::string>> storedIds(std::string* error) override {
    namespace fs = std::filesystem;
    std::vector<std::pair<fs::file_time_type, std::string>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.empty() || name[0] == '.') continue;  // probes, never a stored file
      std::error_code timeError;
      fs::file_time_type at = it->last_write_time(timeError);
      found.emplace_back(timeError ? fs::file_time_type::min() : at, name);
    }
    if (ec) {
      *error = "list " + dir_ + ": " + ec.message();
      return std::nullopt;
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> ids;
    for (auto& [at, name] : found) ids.push_back(std::move(name));
    return ids;
  }
  std::optional<std::uint64_t> freeBytes() override {
    std::error_code ec;
    std::filesystem::space_info space = std::filesystem::space(dir_, ec);
    if (ec) return std::uint64_t(0);  // a folder that cannot be measured takes nothing more
    return std::uint64_t(space.available);
  }
  std::string probeWrite() override {
    std::string path = dir_ + "/.probe-" + newUUID();
    std::FILE* f = platform::createNewPrivateFile(path);
    if (!f) return osError("create " + path);
    bool written = std::fputc('x', f) != EOF;
    std::string error = written ? "" : osError("write " + path);
    if (std::fclose(f) != 0 && error.empty()) error = osError("close " + path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec && error.empty()) error = "remove " + path + ": " + ec.message();
    return error;
  }

 private:
  std::string pathOf(const std::string& id) const { return dir_ + "/" + id; }
  std::string dir_;
};

// A few threads of the chunk store that run its statements, so that an upload goes on reading
// the phone while its previous chunk is written and a download sends one chunk while the next
// ones are read. An upload has at most one statement queued or running, a download
// kReadAhead.
class ChunkWorkers {
 public:
  explicit ChunkWorkers(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~ChunkWorkers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ChunkWorkers(const ChunkWorkers&) = delete;
  ChunkWorkers& operator=(const ChunkWorkers&) = delete;

  // Runs `work` on a worker; the future is ready when it has run.
  std::future<void> submit(std::function<void()> work) {
    std::packaged_task<void()> task(std::move(work));
    std::future<void> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done;
  }

 private:
  void serve() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How often at most the chunk table is vacuumed after files were removed.
constexpr std::chrono::seconds kVacuumEvery{1};

// Vacuums a chunk table on a thread of its own after files were removed from it, one vacuum at
// a time and at most one per kVacuumEvery. PostgreSQL writes new rows into the room of deleted
// ones only once a vacuum has recorded that room; until then every page of a new file extends
// the table on disk, which takes about twice as long as filling a freed page, and autovacuum
// comes by only a minute apart. Relay files are deleted as fast as they come, so the table
// would also grow by a minute of uploads.
class TableVacuum {
 public:
  TableVacuum(Database& db, std::string table, std::function<void(const std::string&)> onError)
      : db_(db), table_(std::move(table)), onError_(std::move(onError)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~TableVacuum() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  TableVacuum(const TableVacuum&) = delete;
  TableVacuum& operator=(const TableVacuum&) = delete;

  // Notes that rows were deleted: a vacuum follows.
  void rowsDeleted() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wanted_ = true;
    }
    wake_.notify_all();
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || wanted_; });
      if (stopping_) return;
      // Removals of the next moments are vacuumed together.
      if (wake_.wait_until(lock, last_ + kVacuumEvery, [this] { return stopping_; })) return;
      wanted_ = false;
      last_ = std::chrono::steady_clock::now();
      lock.unlock();
      std::string error = vacuum();
      if (!error.empty() && onError_) onError_(error);
      lock.lock();
    }
  }

  // Returns "" or the error. A vacuum of the table that another service process is running
  // meanwhile does the work: this one is skipped rather than waiting for it.
  std::string vacuum() {
    Database::Lease conn = db_.lease();
    if (!conn) return conn.error();
    return conn->run("VACUUM (SKIP_LOCKED) " + table_, {}).error;
  }

  Database& db_;
  std::string table_;
  std::function<void(const std::string&)> onError_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;                           // guarded by mutex_
  bool stopping_ = false;                         // guarded by mutex_
  std::chrono::steady_clock::time_point last_{};  // the last vacuum's start; serve() only
  std::thread thread_;
};

// PostgreSQL keeps a chunk in rows of at most this many bytes, each inside one page of its
// table: a larger value would go out of line in pieces of 2 KB with an index entry each, four
// times the rows to write and read.
constexpr std::size_t kRowBytes = 7900;

// Writes `chunk` as the rows of file `id` from number `seq` on. Returns "" or the error.
std::string insertChunk(SqlConnection& conn, const std::string& table, const std::string& id,
                        std::int64_t seq, std::string chunk) {
  std::vector<SqlValue> params;
  params.emplace_back(id);
  params.emplace_back(seq);
  params.emplace_back(Bytes{std::move(chunk)});
  if (conn.dialect() != Dialect::postgres) {
    return conn.run("INSERT INTO " + table + " (file_id, seq, data) VALUES ($1, $2, $3)", params)
        .error;
  }
  const std::string row = std::to_string(kRowBytes);
  return conn
      .run("INSERT INTO " + table +
               " (file_id, seq, data) SELECT $1, $2 + i,"
               " substring(CAST($3 AS BYTEA) FROM i * " +
               row + " + 1 FOR " + row +
               ") FROM generate_series(0, (length(CAST($3 AS BYTEA)) - 1) / " + row + ") AS i",
           params)
      .error;
}

// Returns the rows `chunk` takes in the database of `conn`.
std::int64_t rowsOf(const SqlConnection& conn, std::size_t chunk) {
  if (conn.dialect() != Dialect::postgres) return 1;
  return std::int64_t((chunk + kRowBytes - 1) / kRowBytes);
}

class ChunkWriter : public FileWriter {
 public:
  ChunkWriter(Database& db, ChunkWorkers& workers, std::string table, std::string id,
              std::size_t chunkBytes)
      : db_(db),
        workers_(workers),
        table_(std::move(table)),
        id_(std::move(id)),
        chunkBytes_(chunkBytes) {
    pending_.reserve(chunkBytes_);
  }
  // A chunk still being written is waited for, so that removing the file afterwards finds it.
  ~ChunkWriter() override { waitWritten(); }
  std::string write(const char* data, std::size_t n) override {
    while (n > 0) {
      std::size_t take = std::min(n, chunkBytes_ - pending_.size());
      pending_.append(data, take);
      data += take;
      n -= take;
      if (pending_.size() == chunkBytes_) {
        if (std::string error = flush(); !error.empty()) return error;
      }
    }
    return "";
  }
  std::string finish() override {
    if (!pending_.empty()) {
      if (std::string error = flush(); !error.empty()) return error;
    }
    return waitWritten();
  }

 private:
  // Hands the pending chunk to a worker once the previous one is written. Each chunk is its
  // own statement: a slow phone holds no connection between chunks.
  std::string flush() {
    if (std::string error = waitWritten(); !error.empty()) return error;
    auto chunk = std::make_shared<std::string>(std::move(pending_));
    pending_ = std::string();
    pending_.reserve(chunkBytes_);
    writing_ = workers_.submit([this, chunk] {
      Database::Lease conn = db_.lease();
      if (!conn) {
        writeError_ = conn.error();
        return;
      }
      std::int64_t rows = rowsOf(*conn, chunk->size());
      writeError_ = insertChunk(*conn, table_, id_, seq_, std::move(*chunk));
      seq_ += rows;
    });
    return "";
  }

  // Waits for the chunk being written. Returns "" or its error.
  std::string waitWritten() {
    if (writing_.valid()) writing_.get();
    return writeError_;
  }

  Database& db_;
  ChunkWorkers& workers_;
  std::string table_;
  std::string id_;
  std::size_t chunkBytes_;
  std::string pending_;
  std::int64_t seq_ = 0;       // the number of the next row; the worker's while it writes
  std::future<void> writing_;  // the chunk being written, if any
  std::string writeError_;     // set by the worker before `writing_` is ready
};

// Rows of a file as read from the database: about one chunk.
struct FetchedChunk {
  bool ok = false;
  std::int64_t rows = 0;  // rows read (0: the file has no more)
  std::int64_t largestRow = 0;
  std::string data;  // their bytes in order
};

// Bytes a reader fetches at once, in as many rows as they take.
constexpr std::int64_t kFetchBytes = 1024 * 1024;
// Fetches a download keeps queued or running ahead of what it sends: two run side by side on
// two connections, so the database reads one while it hands over the other.
constexpr std::size_t kReadAhead = 2;

// Rows of a file asked for ahead, and the future that is ready when they are read.
struct Fetch {
  std::shared_ptr<FetchedChunk> got;
  std::future<void> done;
};

struct ChunkReader {
  Database& db;
  ChunkWorkers& workers;
  std::string table;
  std::string id;
  std::size_t chunkBytes;
  std::int64_t nextSeq = 0;       // the first row not yet read into `chunk`
  std::int64_t askedSeq = 0;      // the first row not yet asked for by a fetch in `ahead`
  std::size_t rowBytes = 1;       // the bytes of every row of a chunk but its last
  std::int64_t rowsPerFetch = 1;  // as many as make kFetchBytes, once a row's size is known
  std::string chunk{};            // the chunk being read
  std::size_t at = 0;             // read position in `chunk`
  std::size_t skip = 0;           // bytes to pass over in the next rows fetched (a seek)
  std::int64_t position = 0;      // the stream's position
  std::deque<Fetch> ahead{};      // fetches of the rows from `nextSeq` on, in order

  // Asks for the `rowsPerFetch` rows from `askedSeq` on. (A file written before rows were
  // kept page-sized has a row per chunk: then one row is read at a time.)
  void fetchMore() {
    auto out = std::make_shared<FetchedChunk>();
    std::int64_t rows = rowsPerFetch;
    out->data.reserve(std::size_t(rows) * rowBytes);
    std::future<void> done =
        workers.submit([db = &db, table = table, id = id, seq = askedSeq, rows, out] {
          Database::Lease conn = db->lease();
          if (!conn) return;
          SqlResult got = conn->run("SELECT data FROM " + table +
                                        " WHERE file_id = $1 AND seq >= $2 AND seq < $3"
                                        " ORDER BY seq",
                                    {id, seq, seq + rows});
          out->ok = got.ok();
          for (const SqlRow& row : got.rows) {
            std::string_view data = row.view(0);
            out->largestRow = std::max(out->largestRow, std::int64_t(data.size()));
            out->data.append(data);
            ++out->rows;
          }
        });
    ahead.push_back({std::move(out), std::move(done)});
    askedSeq += rows;
  }

  // Waits for the rows asked for ahead, if any, and forgets them.
  void dropAhead() {
    for (Fetch& f : ahead) f.done.wait();
    ahead.clear();
    askedSeq = nextSeq;
  }
};

// Makes the next rows of the file the chunk being read. Returns 1, 0 at the file's end, or -1.
int fetchRows(ChunkReader& r) {
  if (r.ahead.empty()) r.fetchMore();
  r.ahead.front().done.wait();
  std::shared_ptr<FetchedChunk> got = std::move(r.ahead.front().got);
  r.ahead.pop_front();
  if (!got->ok) return -1;
  if (got->rows == 0) return 0;
  r.chunk = std::move(got->data);
  r.at = std::min(r.skip, r.chunk.size());
  r.skip -= r.at;
  r.nextSeq += got->rows;
  if (r.ahead.empty()) {
    // The first rows tell a row's size: from then on each fetch takes about kFetchBytes.
    r.askedSeq = r.nextSeq;
    r.rowsPerFetch =
        std::max<std::int64_t>(1, kFetchBytes / std::max<std::int64_t>(got->largestRow, 1));
  }
  while (r.ahead.size() < kReadAhead) r.fetchMore();
  return 1;
}

// Fills `buf` as far as the file goes: the C library reads ahead of a seek in one call and
// takes a short read as the file's end.
ssize_t readChunks(void* cookie, char* buf, size_t n) {
  auto* r = static_cast<ChunkReader*>(cookie);
  std::size_t done = 0;
  while (done < n) {
    if (r->at == r->chunk.size()) {
      int fetched = fetchRows(*r);
      if (fetched < 0) return done > 0 ? ssize_t(done) : -1;
      if (fetched == 0) break;
      continue;  // a seek may have passed over every byte of these rows
    }
    std::size_t take = std::min(n - done, r->chunk.size() - r->at);
    std::memcpy(buf + done, r->chunk.data() + r->at, take);
    r->at += take;
    r->position += std::int64_t(take);
    done += take;
  }
  return ssize_t(done);
}

// Telling the position, and seeking to any offset from the start: chunks all hold chunkBytes
// but the last, so the offset names its chunk.
int seekChunks(void* cookie, off64_t* offset, int whence) {
  auto* r = static_cast<ChunkReader*>(cookie);
  if (*offset == 0 && whence == SEEK_CUR) {
    *offset = r->position;
    return 0;
  }
  if (whence == SEEK_CUR) {
    *offset += r->position;
    whence = SEEK_SET;
  }
  if (*offset < 0 || whence != SEEK_SET) return -1;
  r->dropAhead();
  auto to = std::uint64_t(*offset);
  std::uint64_t rowsPerChunk = (r->chunkBytes + r->rowBytes - 1) / r->rowBytes;
  std::uint64_t within = to % r->chunkBytes;
  r->nextSeq = std::int64_t((to / r->chunkBytes) * rowsPerChunk + within / r->rowBytes);
  r->skip = std::size_t(within % r->rowBytes);
  r->chunk.clear();
  r->at = 0;
  r->position = std::int64_t(to);
  r->askedSeq = r->nextSeq;
  return 0;
}

int closeChunks(void* cookie) {
  auto* r = static_cast<ChunkReader*>(cookie);
  r->dropAhead();
  delete r;
  return 0;
}

class ChunkStore : public FileStore {
 public:
  ChunkStore(Database& db, std::size_t chunkBytes, std::size_t workers, std::string table,
             std::function<void(const std::string&)> onVacuumError)
      : db_(db), chunkBytes_(chunkBytes), table_(std::move(table)), workers_(workers) {
    if (db.dialect() == Dialect::postgres) {
      vacuum_ = std::make_unique<TableVacuum>(db, table_, std::move(onVacuumError));
    }
  }
  std::unique_ptr<FileWriter> create(const std::string& id, std::string*) override {
    return std::make_unique<ChunkWriter>(db_, workers_, table_, id, chunkBytes_);
  }
  // A stream that fetches the chunks in order as they are read, each while the one before is
  // sent: a download holds two chunks in memory and no database connection between reads.
  FilePtr open(const std::string& id, std::string* error) override {
    auto* reader = new ChunkReader{db_, workers_, table_, id, chunkBytes_};
    reader->rowBytes =
        db_.dialect() == Dialect::postgres ? std::min(kRowBytes, chunkBytes_) : chunkBytes_;
    cookie_io_functions_t io{readChunks, nullptr, seekChunks, closeChunks};
    std::FILE* f = fopencookie(reader, "r", io);
    if (!f) {
      delete reader;
      *error = osError("fopencookie");
      return nullptr;
    }
    return adopt(f);
  }
  std::string remove(const std::string& id) override {
    Database::Lease conn = db_.lease();
    if (!conn) return conn.error();
    SqlResult r = conn->run("DELETE FROM " + table_ + " WHERE file_id = $1", {id});
    if (r.ok() && r.changed > 0 && vacuum_) vacuum_->rowsDeleted();
    return r.error;
  }
  std::optional<std::vector<std::string>> storedIds(std::string* error) override {
    Database::Lease conn = db_.lease();
    if (!conn) {
      *error = conn.error();
      return std::nullopt;
    }
    SqlResult r = conn->run("SELECT DISTINCT file_id FROM " + table_, {});
    if (!r.ok()) {
      *error = r.error;
      return std::nullopt;
    }
    std::vector<std::string> ids;
    for (const SqlRow& row : r.rows) ids.push_back(row.text(0));
    return ids;
  }
  std::optional<std::uint64_t> freeBytes() override { return std::nullopt; }
  std::string probeWrite() override { return ""; }  // the database's own probe covers it

 private:
  Database& db_;
  std::size_t chunkBytes_;
  std::string table_;
  ChunkWorkers workers_;                 // after what its threads use, so that they end first
  std::unique_ptr<TableVacuum> vacuum_;  // PostgreSQL only
};

}  // namespace

std::unique_ptr<FileStore> makeFolderStore(const std::string& dir, std::string* error) {
  if (std::string e = platform::createPrivateDirs(dir); !e.empty()) {
    *error = "create " + dir + ": " + e;
    return nullptr;
  }
  return std::make_unique<FolderStore>(dir);
}

std::unique_ptr<FileStore> makeChunkStore(Database& db, std::size_t chunkBytes, std::size_t workers,
                                          const std::string& table,
                                          std::function<void(const std::string&)> onVacuumError) {
  return std::make_unique<ChunkStore>(db, chunkBytes < 1 ? 1 : chunkBytes,
                                      workers < 1 ? 1 : workers, table, std::move(onVacuumError));
}

}  // namespace tamsel::server
