// The ranges of the numbers that kiosks report: anything outside is refused at the door, so
// nothing stored can make a sum of the service overflow.
#pragma once

#include <cstdint>
#include <optional>

#include "json_codec.h"
#include "report_limits.h"

namespace tamsel::server {

inline constexpr std::int64_t kMaxReportedTotalPages = kMaxReportedCount * kMaxReportedCount;
inline constexpr std::int64_t kMaxReportedVersion = 1000000000000000;  // settings versions

// Returns `value` when it is a whole JSON number (written without fraction or exponent) from
// `low` to `high`; nullopt for any other value or type.
inline std::optional<std::int64_t> boundedInteger(const OrderedJson& value, std::int64_t low,
                                                  std::int64_t high) {
  if (value.is_number_unsigned()) {
    std::uint64_t n = value.get<std::uint64_t>();
    if (high < 0 || n > std::uint64_t(high) || std::int64_t(n) < low) return std::nullopt;
    return std::int64_t(n);
  }
  if (!value.is_number_integer()) return std::nullopt;
  std::int64_t n = value.get<std::int64_t>();
  if (n < low || n > high) return std::nullopt;
  return n;
}

}  // namespace tamsel::server
