// What every route of the vendor service shares: JSON answers, JSON request bodies, the
// client's address, and the service's configuration and resources.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "database.h"
#include "file_store.h"
#include "http_types.h"
#include "json_codec.h"
#include "rate_limit.h"
#include "trusted_proxies.h"

namespace tamsel::server {

// Returns `value` as compact JSON with a line feed, "application/json; charset=utf-8",
// Cache-Control no-store.
http::Response jsonAnswer(int status, const SortedJson& value);

// Returns {"error": message} (with "ok": false) and `status`.
http::Response errorAnswer(int status, const std::string& message);

// Returns the answer for a storage failure: 500 with a generic text; the cause goes to the log.
http::Response storageFailure(const std::string& cause);

// Returns how many storage failures were answered since the process started.
std::int64_t storageFailureCount();

struct JsonBody {
  std::optional<OrderedJson> value;  // the object; nullopt when refused (see `refusal`)
  http::Response refusal;            // 411, 413 or 400 with "error"
};

// Reads the body of `req` as one JSON object of at most `limit` bytes.
JsonBody readJsonBody(http::Request& req, std::size_t limit);

// Returns the client's address: the connection's peer or, when the peer is a trusted proxy,
// the nearest address of X-Forwarded-For that is not a trusted proxy (see clientBehind).
std::string clientAddress(const http::Request& req, const ProxyTrust& trustProxy);

// Returns the milliseconds since the Unix epoch now.
std::int64_t nowMs();

// Writes one line to the service's log (standard error), flushed.
void logLine(const std::string& line);

}  // namespace tamsel::server
