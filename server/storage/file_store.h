// Where the bytes of relay files live: a folder on disk beside a SQLite database, or chunks in
// the database itself with PostgreSQL, so that any service process serves any session.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database.h"

namespace tamsel::server {

// Receives one file's bytes in order.
class FileWriter {
 public:
  virtual ~FileWriter() = default;
  // Appends `n` bytes. Returns "" or the error.
  virtual std::string write(const char* data, std::size_t n) = 0;
  // Makes everything written readable. Returns "" or the error.
  virtual std::string finish() = 0;
};

class FileStore {
 public:
  virtual ~FileStore() = default;
  // Starts file `id` (a fresh random token). Returns the writer, or nullptr with `error`.
  virtual std::unique_ptr<FileWriter> create(const std::string& id, std::string* error) = 0;
  // Returns file `id` opened for reading from its start (seekable), or nullptr with `error`.
  virtual std::shared_ptr<std::FILE> open(const std::string& id, std::string* error) = 0;
  // Deletes file `id`, finished or not; a missing file is no error. Returns "" or the error.
  virtual std::string remove(const std::string& id) = 0;
  // Returns the ids of every file held, finished or not, oldest first; nullopt with `error`.
  virtual std::optional<std::vector<std::string>> storedIds(std::string* error) = 0;
  // Returns the bytes still free where files are kept, or nullopt when this store cannot tell
  // (files kept in the database: its own server watches its disk).
  virtual std::optional<std::uint64_t> freeBytes() = 0;
  // Writes and deletes a small file to see whether files can be stored now. Returns "" or why
  // not.
  virtual std::string probeWrite() = 0;
};

// Returns the files kept in folder `dir` (created owner-only when missing), or nullptr with
// `error`.
std::unique_ptr<FileStore> makeFolderStore(const std::string& dir, std::string* error);

// Returns the files kept as chunks of `chunkBytes` (the last one shorter) in `table` of `db`
// (relay_chunks or release_chunks: columns file_id, seq, data), written and read ahead by
// `workers` threads of its own (one chunk per file at a time). Its files open seekable. With
// PostgreSQL the table is vacuumed shortly after files are removed, so that new files fill
// the room of removed ones; `onVacuumError` (may be empty) gets each vacuum's error.
std::unique_ptr<FileStore> makeChunkStore(
    Database& db, std::size_t chunkBytes, std::size_t workers,
    const std::string& table = "relay_chunks",
    std::function<void(const std::string&)> onVacuumError = nullptr);

}  // namespace tamsel::server
