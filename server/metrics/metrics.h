// The service's metrics in the Prometheus text format: requests by route and status class,
// latency histograms by route, and the gauges the service reads when they are scraped. Route
// labels are the route table's fixed patterns, never anything a client sent.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_types.h"

namespace tamsel::server {

// Values read when the metrics are scraped; nullopt leaves a metric out (it could not be read).
struct MetricGauges {
  std::int64_t openConnections = 0;
  std::int64_t requestsInFlight = 0;
  std::optional<std::int64_t> relayBytes;
  std::optional<std::int64_t> relaySessions;
  std::int64_t databaseErrors = 0;
  std::int64_t hashesWaiting = 0;
};

class Metrics {
 public:
  // Upper bounds of the latency buckets, in seconds.
  static constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                      0.5,   1,    2.5,   5,    10};

  // Counts one answer of `status` from route `route` that took `seconds`.
  void countRequest(const std::string& route, int status, double seconds);
  // Returns every metric as the Prometheus text format (version 0.0.4).
  std::string render(const MetricGauges& gauges) const;

 private:
  struct RouteStats {
    std::array<std::uint64_t, 5> byClass{};  // 1xx .. 5xx
    std::array<std::uint64_t, kBuckets.size()> buckets{};
    std::uint64_t count = 0;
    double sum = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, RouteStats> routes_;
};

// Who may read the metrics: clients from listed address ranges, or with the bearer token.
class MetricsAccess {
 public:
  // `ranges` are "ADDRESS" or "ADDRESS/BITS" (IPv4 or IPv6); `token` "" accepts no token.
  // Returns "" or the error naming the first range that does not parse.
  std::string configure(const std::vector<std::string>& ranges, std::string token);
  // Returns true when the connection's peer `remoteAddress` is in a range or `authorization`
  // is "Bearer <token>" (compared through their digests, in constant time).
  bool allows(const std::string& remoteAddress, const std::string& authorization) const;

 private:
  struct Range {
    std::array<unsigned char, 16> bytes{};
    bool v6 = false;
    int bits = 0;
  };
  std::vector<Range> ranges_;
  std::string token_;
};

// Returns the answer to /metrics: the text with the gauges of `readGauges` when `access`
// allows `req`, else 404 (as for any unknown path).
http::Response metricsAnswer(const http::Request& req, const MetricsAccess& access,
                             const Metrics& metrics,
                             const std::function<MetricGauges()>& readGauges);

}  // namespace tamsel::server
