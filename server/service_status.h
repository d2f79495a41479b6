// What the vendor's monitoring reads from the running service: /health (can the service
// write: its database and the relay's store) and /metrics (Prometheus text format).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "database.h"
#include "http_router.h"
#include "metrics.h"
#include "relay_routes.h"

namespace tamsel::server {

class ServiceStatus {
 public:
  // `openConnections` and `inFlight` are read when the metrics are scraped.
  ServiceStatus(Database& db, RelayRoutes& relay, std::function<std::int64_t()> openConnections,
                std::function<std::int64_t()> inFlight);

  // Sets who may read /metrics. Returns "" or the error of a range that does not parse.
  std::string allowMetrics(const std::vector<std::string>& ranges, const std::string& token);
  // GET /health: 200 {"ok": true, "database": "sqlite" | "postgresql"} when the database and
  // the relay's store take writes; else 503 with "ok": false, "databaseWritable" and
  // "relayWritable" saying which cannot, and "databaseError" / "relayError" why.
  http::Response health(http::Request& req);
  // GET /metrics: the metrics for allowed clients, 404 for everyone else.
  http::Response metrics(http::Request& req);
  // Returns `routes` with each handler counted under its route's pattern; requests that no
  // route answers (redirects, unknown paths) count under "other".
  std::vector<http::Route> counted(std::vector<http::Route> routes);
  // Counts the answer `res` of `req` that took `seconds`; call once per request.
  void countAnswer(const http::Response& res, double seconds);

 private:
  Database& db_;
  RelayRoutes& relay_;
  std::function<std::int64_t()> openConnections_;
  std::function<std::int64_t()> inFlight_;
  Metrics metrics_;
  MetricsAccess access_;
};

}  // namespace tamsel::server
