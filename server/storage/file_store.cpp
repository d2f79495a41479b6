#include "file_store.h"

#include <stdio.h>  // fopencookie

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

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

class ChunkWriter : public FileWriter {
 public:
  ChunkWriter(Database& db, std::string table, std::string id, std::size_t chunkBytes)
      : db_(db), table_(std::move(table)), id_(std::move(id)), chunkBytes_(chunkBytes) {
    pending_.reserve(chunkBytes_);
  }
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
  std::string finish() override { return pending_.empty() ? "" : flush(); }

 private:
  // Each chunk is its own statement: a slow phone holds no connection between chunks.
  std::string flush() {
    Database::Lease conn = db_.lease();
    if (!conn) return conn.error();
    SqlResult r = conn->run("INSERT INTO " + table_ + " (file_id, seq, data) VALUES ($1, $2, $3)",
                            {id_, std::int64_t(seq_), Bytes{std::move(pending_)}});
    pending_.clear();
    ++seq_;
    return r.error;
  }

  Database& db_;
  std::string table_;
  std::string id_;
  std::size_t chunkBytes_;
  std::string pending_;
  std::size_t seq_ = 0;
};

struct ChunkReader {
  Database& db;
  std::string table;
  std::string id;
  std::size_t chunkBytes;
  std::int64_t nextSeq = 0;
  std::string chunk;          // the chunk being read
  std::size_t at = 0;         // read position in `chunk`
  std::size_t skip = 0;       // bytes to pass over in the next chunk fetched (after a seek)
  std::int64_t position = 0;  // the stream's position
};

ssize_t readChunks(void* cookie, char* buf, size_t n) {
  auto* r = static_cast<ChunkReader*>(cookie);
  if (r->at == r->chunk.size()) {
    Database::Lease conn = r->db.lease();
    if (!conn) return -1;
    SqlResult got = conn->run("SELECT data FROM " + r->table + " WHERE file_id = $1 AND seq = $2",
                              {r->id, r->nextSeq});
    if (!got.ok()) return -1;
    if (got.rows.empty()) return 0;
    r->chunk = got.rows[0].text(0);
    r->at = std::min(r->skip, r->chunk.size());
    r->skip = 0;
    ++r->nextSeq;
    if (r->at == r->chunk.size()) return 0;  // sought to the end of the last chunk
  }
  std::size_t take = std::min(n, r->chunk.size() - r->at);
  std::memcpy(buf, r->chunk.data() + r->at, take);
  r->at += take;
  r->position += std::int64_t(take);
  return ssize_t(take);
}

// Telling the position, and seeking to any offset from the start: chunks all hold chunkBytes
// but the last, so the offset names its chunk.
int seekChunks(void* cookie, off64_t* offset, int whence) {
  auto* r = static_cast<ChunkReader*>(cookie);
  if (*offset == 0 && whence == SEEK_CUR) {
    *offset = r->position;
    return 0;
  }
  if (*offset < 0 || whence != SEEK_SET) return -1;
  auto to = std::uint64_t(*offset);
  r->nextSeq = std::int64_t(to / r->chunkBytes);
  r->skip = std::size_t(to % r->chunkBytes);
  r->chunk.clear();
  r->at = 0;
  r->position = std::int64_t(to);
  return 0;
}

int closeChunks(void* cookie) {
  delete static_cast<ChunkReader*>(cookie);
  return 0;
}

class ChunkStore : public FileStore {
 public:
  ChunkStore(Database& db, std::size_t chunkBytes, std::string table)
      : db_(db), chunkBytes_(chunkBytes), table_(std::move(table)) {}
  std::unique_ptr<FileWriter> create(const std::string& id, std::string*) override {
    return std::make_unique<ChunkWriter>(db_, table_, id, chunkBytes_);
  }
  // A stream that fetches the chunks one at a time as they are read: a download holds one
  // chunk in memory and no database connection between reads.
  FilePtr open(const std::string& id, std::string* error) override {
    auto* reader = new ChunkReader{db_, table_, id, chunkBytes_, 0, "", 0, 0, 0};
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
};

}  // namespace

std::unique_ptr<FileStore> makeFolderStore(const std::string& dir, std::string* error) {
  if (std::string e = platform::createPrivateDirs(dir); !e.empty()) {
    *error = "create " + dir + ": " + e;
    return nullptr;
  }
  return std::make_unique<FolderStore>(dir);
}

std::unique_ptr<FileStore> makeChunkStore(Database& db, std::size_t chunkBytes,
                                          const std::string& table) {
  return std::make_unique<ChunkStore>(db, chunkBytes < 1 ? 1 : chunkBytes, table);
}

}  // namespace tamsel::server
