#include "file_store.h"

#include <stdio.h>  // fopencookie

#include <algorithm>
#include <cerrno>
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
// is read. Each file has at most one statement queued or running.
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

struct ChunkReader {
  Database& db;
  ChunkWorkers& workers;
  std::string table;
  std::string id;
  std::size_t chunkBytes;
  std::int64_t nextSeq = 0;
  std::size_t rowBytes = 1;              // the bytes of every row of a chunk but its last
  std::int64_t rowsPerFetch = 1;         // as many as make kFetchBytes, once a row's size is known
  std::string chunk{};                   // the chunk being read
  std::size_t at = 0;                    // read position in `chunk`
  std::size_t skip = 0;                  // bytes to pass over in the next rows fetched (a seek)
  std::int64_t position = 0;             // the stream's position
  std::shared_ptr<FetchedChunk> next{};  // rows from `nextSeq` on, read ahead
  std::future<void> fetching{};          // ready when `next` is filled

  // Starts reading the rows from `nextSeq` on ahead. (A file written before rows were kept
  // page-sized has a row per chunk: then one row is read at a time.)
  void fetchNext() {
    next = std::make_shared<FetchedChunk>();
    fetching = workers.submit(
        [db = &db, table = table, id = id, seq = nextSeq, rows = rowsPerFetch, out = next] {
          Database::Lease conn = db->lease();
          if (!conn) return;
          SqlResult got = conn->run("SELECT data FROM " + table +
                                        " WHERE file_id = $1 AND seq >= $2 AND seq < $3"
                                        " ORDER BY seq",
                                    {id, seq, seq + rows});
          out->ok = got.ok();
          for (const SqlRow& row : got.rows) {
            std::string data = row.text(0);
            out->largestRow = std::max(out->largestRow, std::int64_t(data.size()));
            out->data += data;
            ++out->rows;
          }
        });
  }

  // Waits for the rows read ahead, if any, and forgets them.
  void dropNext() {
    if (fetching.valid()) fetching.get();
    next.reset();
  }
};

// Makes the next rows of the file the chunk being read. Returns 1, 0 at the file's end, or -1.
int fetchRows(ChunkReader& r) {
  if (!r.fetching.valid()) r.fetchNext();
  r.fetching.get();
  std::shared_ptr<FetchedChunk> got = std::move(r.next);
  if (!got->ok) return -1;
  if (got->rows == 0) return 0;
  r.chunk = std::move(got->data);
  r.at = std::min(r.skip, r.chunk.size());
  r.skip -= r.at;
  r.nextSeq += got->rows;
  r.rowsPerFetch =
      std::max<std::int64_t>(1, kFetchBytes / std::max<std::int64_t>(got->largestRow, 1));
  r.fetchNext();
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
  r->dropNext();
  auto to = std::uint64_t(*offset);
  std::uint64_t rowsPerChunk = (r->chunkBytes + r->rowBytes - 1) / r->rowBytes;
  std::uint64_t within = to % r->chunkBytes;
  r->nextSeq = std::int64_t((to / r->chunkBytes) * rowsPerChunk + within / r->rowBytes);
  r->skip = std::size_t(within % r->rowBytes);
  r->chunk.clear();
  r->at = 0;
  r->position = std::int64_t(to);
  return 0;
}

int closeChunks(void* cookie) {
  auto* r = static_cast<ChunkReader*>(cookie);
  r->dropNext();
  delete r;
  return 0;
}

class ChunkStore : public FileStore {
 public:
  ChunkStore(Database& db, std::size_t chunkBytes, std::size_t workers, std::string table)
      : db_(db), chunkBytes_(chunkBytes), table_(std::move(table)), workers_(workers) {}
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
    return conn->run("DELETE FROM " + table_ + " WHERE file_id = $1", {id}).error;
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
  ChunkWorkers workers_;  // last, so that its threads end before what they use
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
                                          const std::string& table) {
  return std::make_unique<ChunkStore>(db, chunkBytes < 1 ? 1 : chunkBytes,
                                      workers < 1 ? 1 : workers, table);
}

}  // namespace tamsel::server
