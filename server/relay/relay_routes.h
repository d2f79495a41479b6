// The relay's HTTP side: the kiosk's requests (open, list, download, delete, end) and the
// phone's (the upload page and its upload), with the same acceptance rules as the kiosk's
// own phone upload.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "accepted_files.h"
#include "http_types.h"
#include "office_converter.h"
#include "rate_limit.h"
#include "relay_sessions.h"
#include "trusted_proxies.h"

namespace tamsel::server {

// The largest file accepted: the kiosk's own limit.
inline constexpr std::uint64_t kMaxRelayFileBytes = kMaxFileBytes;

struct RelayOptions {
  std::string publicURL;  // the service's address as phones reach it, no "/" at the end
  std::int64_t idleMs = 30 * 60 * 1000;  // a session expires this long after its last activity
  std::int64_t maxFiles = 50;            // files one session holds at once
  ProxyTrust trustProxy;                 // proxies whose X-Forwarded-For names the client
  std::size_t opensPerWindow = 30;       // per client address
  std::size_t uploadsPerWindow = 300;    // per client address
  std::size_t failuresPerWindow = 30;    // unknown codes and wrong secrets, per client address
                                         // and (wrong secrets) per session code
  std::chrono::seconds window{600};
  std::int64_t quotaBytes = 20LL << 30;            // bytes held in all, partial files included
  std::int64_t quotaPerClientBytes = 1LL << 30;    // bytes held from one client address
  std::int64_t freeSpaceReserveBytes = 2LL << 30;  // uploads stop before the disk gets this low
};

// The phone's text when the relay takes no more files for now.
inline constexpr char kRelayUnavailable[] = "Serviço indisponível no momento. Tente de novo.";

class RelayRoutes {
 public:
  RelayRoutes(Database& db, FileStore& files, RelayOptions options);

  // POST /api/relay/session: {"kioskName"} -> {"code", "secret", "url"}.
  http::Response openSession(http::Request& req);
  // /api/relay/session/<code>[/files | /file?p=]: the kiosk's requests behind the bearer secret.
  http::Response sessionRequest(http::Request& req);
  // /r/<code>: the upload page; /r/<code>/upload: one file as the raw body.
  http::Response phoneRequest(http::Request& req);
  // Converts office documents with `converter` when phones send them (nullptr: they are
  // refused as unavailable), receiving them under `workDir`.
  void useConverter(convert::OfficeConverter* converter, std::filesystem::path workDir);
  // Ends expired sessions. Returns the count, or -1 after logging the error.
  std::int64_t sweep();
  // Returns the bytes and sessions held now, or nullopt with `error`.
  std::optional<RelayUsage> usage(std::string* error);
  // Returns "" when the relay can take a file of the largest size now, else why not (its
  // store cannot be written, or the disk is at its reserve).
  std::string checkWritable();

 private:
  http::Response listFiles(const std::string& code);
  http::Response download(const std::string& code, http::Request& req);
  http::Response deleteFile(const std::string& code, http::Request& req);
  http::Response upload(const std::string& code, http::Request& req);
  // Returns true when the store's disk keeps its reserve after `bytes` more, counting the
  // uploads still on their way.
  bool spaceFor(std::uint64_t bytes);
  // Looks session `code` up for `client` (with the kiosk's `secret`; nullopt for a phone).
  // A miss counts among the client's failures and, with a secret, the code's. Returns nullopt
  // for a miss beyond a limit; a request that finds its session is never refused.
  std::optional<SessionLookup> enterCounted(const std::string& client, const std::string& code,
                                            const std::optional<std::string>& secret);

  RelaySessions sessions_;
  FileStore& files_;
  RelayOptions options_;
  RateLimiter opens_;
  RateLimiter uploads_;
  RateLimiter failures_;
  RateLimiter codeFailures_;
  convert::OfficeConverter* converter_ = nullptr;
  std::filesystem::path convertDir_;
  std::atomic<std::int64_t> incomingBytes_{0};  // announced lengths of uploads being received
};

}  // namespace tamsel::server
