// What the vendor's monitoring reads from the running service: /health (can the service
// write: its database and the relay's store) and /metrics (Prometheus text format).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "http_router.h"
#include "metrics.h"
#include "relay_routes.h"

namespace tamsel::server {

class ServiceStatus {
 public:
  // `openConnections` and `inFlight` are read when the metrics are scraped. A check of what
  // the service can write is shared by the /health requests of the following `reuseFor`.
  ServiceStatus(Database& db, RelayRoutes& relay, std::function<std::int64_t()> openConnections,
                std::function<std::int64_t()> inFlight,
                std::chrono::milliseconds reuseFor = std::chrono::seconds(1));

  // Sets who may read /metrics. Returns "" or the error of a range that does not parse.
  std::string allowMetrics(const std::vector<std::string>& ranges, const std::string& token);
  // GET /health: 200 {"ok": true, "database": "sqlite" | "postgresql"} when the database and
  // the relay's store take writes; else 503 with "ok": false, "databaseWritable" and
  // "relayWritable" saying which cannot, and "databaseError" / "relayError" why. One check
  // runs at a time; requests during it take its outcome, and those within `reuseFor` of its
  // start too unless a storage error was counted since (then they check again).
  http::Response health(http::Request& req);
  // GET /metrics: the metrics for allowed clients, 404 for everyone else.
  http::Response metrics(http::Request& req);
  // Returns `routes` with each handler counted under its route's pattern; requests that no
  // route answers (redirects, unknown paths) count under "other".
  std::vector<http::Route> counted(std::vector<http::Route> routes);
  // Counts the answer `res` of `req` that took `seconds`; call once per request.
  void countAnswer(const http::Response& res, double seconds);

 private:
  // The outcome of one check: "" or why the database, or the relay's store, cannot write.
  struct WriteCheck {
    std::string database;
    std::string relay;
    std::chrono::steady_clock::time_point began;
    std::int64_t failuresSeen = 0;  // storage errors counted when it ended
  };
  // Returns the latest check when it may be reused, else runs one (or waits for the one
  // running) and returns its outcome.
  WriteCheck sharedCheck();
  // Checks once whether the database and the relay's store take writes; logs a failure.
  WriteCheck runCheck();

  Database& db_;
  RelayRoutes& relay_;
  std::function<std::int64_t()> openConnections_;
  std::function<std::int64_t()> inFlight_;
  Metrics metrics_;
  MetricsAccess access_;
  const std::chrono::milliseconds reuseFor_;
  std::mutex checkMu_;
  std::condition_variable checked_;   // a check ended
  bool checking_ = false;             // guarded by checkMu_
  std::uint64_t checksEnded_ = 0;     // guarded by checkMu_
  std::optional<WriteCheck> latest_;  // guarded by checkMu_
};

}  // namespace tamsel::server
