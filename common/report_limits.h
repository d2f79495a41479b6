// The ranges of the numbers a kiosk reports to the dashboard. The dashboard refuses an
// exchange with a number outside them, so the kiosk never records one.
#pragma once

#include <cstdint>

namespace tamsel {

inline constexpr std::int64_t kMaxReportedCents = 1000000000;  // R$ 10.000.000,00
inline constexpr std::int64_t kMaxReportedCount = 100000;      // files, pages, copies

}  // namespace tamsel
