/*
 * Request counts and latencies per route are accumulated under one mutex by countRequest, and
 * render turns them into Prometheus text along with gauges the caller read just before. Route
 * stats live in a std::map, so routes come out in sorted order, and a route appears only once a
 * request for it has been counted. MetricsAccess holds the ranges and token parsed by configure
 * and answers allows for each request. metricsAnswer ties the two together and reads the gauges
 * only after access is granted.
 */
#include "metrics.h"

#include <boost/asio/ip/address.hpp>
#include <cstdio>

#include "crypto.h"

namespace tamsel::server {
namespace {

// Returns `v` as Prometheus writes a sample value.
std::string number(double v) {
  // %.9g drops trailing zeros, so the bucket bounds print as 0.005, 0.1, 1 or 2.5, and a given
  // bound always yields the same le label.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Returns `text` as a label value: backslash, quote and line feed escaped.
std::string labelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    // A backslash or quote gets a backslash put before it; a line feed matches neither and is
    // replaced by the two characters \n instead of being copied.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void header(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void gauge(std::string& out, const char* name, const char* help, std::int64_t value) {
  header(out, name, "gauge", help);
  out += std::string(name) + " " + std::to_string(value) + "\n";
}

// Parses "ADDRESS" or "ADDRESS/BITS" into 16 bytes (IPv4 in its first four).
bool parseRange(const std::string& text, std::array<unsigned char, 16>* bytes, bool* v6,
                int* bits) {
  // With no slash, substr(0, npos) takes the whole text, and the prefix length stays at the
  // family's full width.
  std::size_t slash = text.find('/');
  boost::system::error_code ec;
  boost::asio::ip::address a = boost::asio::ip::make_address(text.substr(0, slash), ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  *v6 = a.is_v6();
  int most = *v6 ? 128 : 32;
  *bits = most;
  if (slash != std::string::npos) {
    std::string n = text.substr(slash + 1);
    // Allowing at most three digits keeps std::stoi from overflowing; the bound check below then
    // rejects, for example, /33 for IPv4 or /129 for IPv6.
    if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    *bits = std::stoi(n);
    if (*bits > most) return false;
  }
  // Zeroing first means the twelve bytes an IPv4 address does not use are always zero.
  bytes->fill(0);
  if (*v6) {
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), bytes->begin());
  } else {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), bytes->begin());
  }
  return true;
}

bool samePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b,
                int bits) {
  // Bits are compared from the most significant bit of byte 0; for example, bit 9 is byte 1 with
  // mask 0x40. When bits is 0 the result is true, so a /0 range admits every peer of its family.
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[std::size_t(i / 8)] & mask) != (b[std::size_t(i / 8)] & mask)) return false;
  }
  return true;
}

}  // namespace

void Metrics::countRequest(const std::string& route, int status, double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  RouteStats& s = routes_[route];
  int cls = status / 100;
  // A status outside 100..599 still adds to count and sum, but to no class.
  if (cls >= 1 && cls <= 5) ++s.byClass[std::size_t(cls - 1)];
  // Buckets are cumulative, as the histogram format needs: a request of 0.03 s increments every
  // bucket from 0.05 up, eight of the eleven.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) ++s.buckets[i];
  }
  ++s.count;
  s.sum += seconds;
}

std::string Metrics::render(const MetricGauges& gauges) const {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The HELP and TYPE lines are written even before any route has been counted, which leaves the
    // family without samples.
    header(out, "tamsel_http_requests_total", "counter",
           "Requests answered, by route and status class.");
    for (const auto& [route, s] : routes_) {
      for (std::size_t c = 0; c < s.byClass.size(); ++c) {
        // A class never seen for a route is left out rather than written as zero.
        if (s.byClass[c] == 0) continue;
        out += "tamsel_http_requests_total{route=\"" + labelValue(route) + "\",status=\"" +
               std::to_string(c + 1) + "xx\"} " + std::to_string(s.byClass[c]) + "\n";
      }
    }
    header(out, "tamsel_http_request_duration_seconds", "histogram",
           "Time from a request's arrival at its handler to its answer, by route.");
    for (const auto& [route, s] : routes_) {
      std::string label = "route=\"" + labelValue(route) + "\"";
      for (std::size_t i = 0; i < kBuckets.size(); ++i) {
        out += "tamsel_http_request_duration_seconds_bucket{" + label + ",le=\"" +
               number(kBuckets[i]) + "\"} " + std::to_string(s.buckets[i]) + "\n";
      }
      // The +Inf bucket equals the route's count, because every observation lies at or below it.
      out += "tamsel_http_request_duration_seconds_bucket{" + label + ",le=\"+Inf\"} " +
             std::to_string(s.count) + "\n";
      out += "tamsel_http_request_duration_seconds_sum{" + label + "} " + number(s.sum) + "\n";
      out += "tamsel_http_request_duration_seconds_count{" + label + "} " +
             std::to_string(s.count) + "\n";
    }
  }
  // The gauges are written after the lock is released; their values come from the caller, not from
  // this object.
  gauge(out, "tamsel_http_open_connections", "Connections open now.", gauges.openConnections);
  gauge(out, "tamsel_http_requests_in_flight", "Requests being handled now.",
        gauges.requestsInFlight);
  // A relay gauge that could not be read is left out entirely rather than reported as zero.
  if (gauges.relayBytes) {
    gauge(out, "tamsel_relay_held_bytes",
          "Bytes of relay files held, with the announced lengths of uploads under way.",
          *gauges.relayBytes);
  }
  if (gauges.relaySessions) {
    gauge(out, "tamsel_relay_sessions_open", "Relay sessions not yet ended.",
          *gauges.relaySessions);
  }
  header(out, "tamsel_database_errors_total", "counter",
         "Requests that failed on a storage error.");
  out += "tamsel_database_errors_total " + std::to_string(gauges.databaseErrors) + "\n";
  gauge(out, "tamsel_password_hashes_waiting", "Password hashes waiting for their turn.",
        gauges.hashesWaiting);
  return out;
}

std::string MetricsAccess::configure(const std::vector<std::string>& ranges, std::string token) {
  // On the first bad entry configure returns at once: the ranges before it stay in ranges_, and
  // token_ keeps its previous value.
  ranges_.clear();
  for (const std::string& text : ranges) {
    Range r;
    if (!parseRange(text, &r.bytes, &r.v6, &r.bits)) {
      return "--metrics-from takes ADDRESS or ADDRESS/BITS: " + text;
    }
    ranges_.push_back(r);
  }
  token_ = std::move(token);
  return "";
}

bool MetricsAccess::allows(const std::string& remoteAddress,
                           const std::string& authorization) const {
  constexpr std::string_view scheme = "Bearer ";
  // The text after "Bearer " must be non-empty. Hashing both sides gives the constant-time
  // comparison two inputs of equal length, whatever length the client sent.
  if (!token_.empty() && authorization.size() > scheme.size() &&
      authorization.compare(0, scheme.size(), scheme) == 0 &&
      crypto::equalConstantTime(
          crypto::sha256(std::string_view(authorization).substr(scheme.size())),
          crypto::sha256(token_))) {
    return true;
  }
  Range peer;
  // The peer address is parsed the same way as a range, so a mapped IPv4 peer is compared as IPv4;
  // a peer address that does not parse is refused.
  if (!parseRange(remoteAddress, &peer.bytes, &peer.v6, &peer.bits)) return false;
  for (const Range& r : ranges_) {
    // A range matches only a peer of the same family, and only over the range's own prefix length.
    if (r.v6 == peer.v6 && samePrefix(r.bytes, peer.bytes, r.bits)) return true;
  }
  return false;
}

http::Response metricsAnswer(const http::Request& req, const MetricsAccess& access,
                             const Metrics& metrics,
                             const std::function<MetricGauges()>& readGauges) {
  // A missing Authorization header counts as empty, which leaves only the address check.
  if (!access.allows(req.remoteAddress, req.header("Authorization").value_or(""))) {
    return http::plainText(404, "404 page not found");
  }
  http::Response res;
  res.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  // readGauges runs only for an allowed request, and before render takes the lock.
  res.body = metrics.render(readGauges());
  return res;
}

}  // namespace tamsel::server
