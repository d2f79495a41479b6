// Relay sessions as stored: a kiosk opens one, a phone sends files to it through its link, the
// kiosk lists, downloads and deletes them, and ends it. Sessions idle for too long expire.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "file_store.h"

namespace tamsel::server {

// One file of a session, as the kiosk's list shows it.
struct RelayFile {
  std::string pathname;  // the relay's name for it: a random token, also its storage id
  std::string name;      // the name the phone gave (normalised)
  std::string contentType;
  std::int64_t size = 0;
};

struct NewSession {
  std::string code;    // 10 characters of "abcdefghijkmnpqrstuvwxyz23456789": 50 random bits
  std::string secret;  // 32 URL-safe base64 characters: 192 random bits
  std::string error;   // "" on success
};

enum class Access { granted, unknown, refused };

struct SessionLookup {
  Access access = Access::unknown;
  std::string kioskName;
  std::string error;  // a storage failure; `access` is then unknown
};

enum class Begun { recorded, full, gone, overQuota, overClientQuota };

// Bytes the relay holds at most: in all, and sent from one client address.
struct RelayQuota {
  std::int64_t totalBytes = 0;
  std::int64_t perClientBytes = 0;
};

// What the relay holds now, for monitoring.
struct RelayUsage {
  std::int64_t bytes = 0;     // files held and announced lengths of those on their way
  std::int64_t sessions = 0;  // sessions not yet ended (expired ones until the sweep)
};

struct BeginResult {
  Begun begun = Begun::gone;
  std::string error;  // a storage failure; `begun` then says nothing
};

class RelaySessions {
 public:
  // Sessions idle for `idleMs` milliseconds have expired.
  RelaySessions(Database& db, FileStore& files, std::int64_t idleMs);

  // Creates a session for the kiosk named `kioskName` at `now` (ms since the epoch).
  NewSession open(const std::string& kioskName, std::int64_t now);
  // Checks `code` (and, for the kiosk's requests, the bearer `secret`; nullopt for the
  // phone's) at `now` and counts it as activity when granted. Expired sessions are unknown.
  SessionLookup enter(const std::string& code, const std::optional<std::string>& secret,
                      std::int64_t now);
  // Records a file of `file.size` announced bytes being received from `client` when session
  // `code` holds fewer than `maxFiles` files, partial ones included, and the bytes fit in
  // `quota` (in all and for `client`). The checks and the record are one step: uploads sent
  // at once take turns, so none slips past a limit.
  BeginResult beginFile(const std::string& code, const RelayFile& file, const std::string& client,
                        std::int64_t nowUs, std::int64_t maxFiles, const RelayQuota& quota);
  // Marks a received file complete with its size. Returns false when it is gone (the session
  // ended meanwhile) or on a storage error (`error` set).
  bool finishFile(const std::string& id, std::int64_t size, std::string* error);
  // Forgets file `id` and its bytes; the bytes go first, so that they go even when the
  // database refuses to write.
  std::string dropFile(const std::string& id);
  // Returns the complete files of session `code` in the order they arrived.
  std::optional<std::vector<RelayFile>> list(const std::string& code, std::string* error);
  // Returns complete file `pathname` of session `code`, or nullopt.
  std::optional<RelayFile> find(const std::string& code, const std::string& pathname,
                                std::string* error);
  // Deletes file `pathname` of session `code`. Returns false when there was none.
  bool remove(const std::string& code, const std::string& pathname, std::string* error);
  // Ends session `code` and deletes its files at once: the files' bytes first, so that a
  // database that cannot write (a full disk) still gets its space back. Returns "" or the
  // error.
  std::string end(const std::string& code);
  // Ends every session idle since before `now` - idle (carrying on past a failing one), then
  // deletes, oldest first, stored bytes that belong to no recorded file. Returns the number of
  // sessions ended, or -1 with `error` (the first failure). Sweeps take turns.
  std::int64_t sweep(std::int64_t now, std::string* error);
  // Returns the bytes and sessions held now, or nullopt with `error`.
  std::optional<RelayUsage> usage(std::string* error);

 private:
  // Deletes stored bytes of no recorded file, oldest first. Returns "" or the first error.
  std::string removeOrphans();

  Database& db_;
  FileStore& files_;
  std::int64_t idleMs_;
  std::mutex sweeping_;
};

}  // namespace tamsel::server
