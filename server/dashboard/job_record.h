// What the service reads from a print job as a kiosk reported it, to sort, filter and add up
// a shop's jobs in the database: each field of another type than expected reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json_codec.h"

namespace tamsel::server {

// The shop's clock: Brasília time (UTC−3, no daylight saving).
inline constexpr std::int64_t kShopOffsetMs = -3LL * 3600 * 1000;

// The columns of a job's row that owners' pages query.
struct JobColumns {
  std::int64_t printedMs = 0;    // when it printed; the time received when not reported
  std::string method;            // "paymentMethod", else "pix" when "paidWithPix"; "" when none
  std::string paymentId;         // "paymentId", else "pixPaymentId"; "" when none
  std::int64_t amountCents = 0;  // 0 when missing, not a number or beyond any real amount
  std::int64_t totalPages = 0;
  // Of totalPages, those printed in black and white (at most totalPages); 0 for a job that
  // does not tell, whose pages all count as colour.
  std::int64_t grayPages = 0;
  bool success = false;
};

// Returns the columns of `job` (any JSON value); `receivedMs` stands for a missing or
// malformed "printedAt".
JobColumns jobColumns(const OrderedJson& job, std::int64_t receivedMs);

// Returns the number at `key` of `job`, or 0 when it is missing, not a number, or outside
// -10^15..10^15.
std::int64_t jobNumber(const OrderedJson& job, const char* key);

// Returns the text at `key` of `job`, or "" when it is missing or not text.
std::string jobText(const OrderedJson& job, const char* key);

// Returns the instant of `text` in milliseconds since the Unix epoch: an ISO 8601 time with
// "Z" or an offset ("2026-12-15T10:00:00.120Z", "2026-12-15T10:00:00-03:00"); nullopt when
// malformed.
std::optional<std::int64_t> parseIsoMillis(const std::string& text);

}  // namespace tamsel::server
