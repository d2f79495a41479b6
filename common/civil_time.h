// Calendar dates and times of day in UTC, without the C library's thread-unsafe calls.
#pragma once

#include <cstdint>
#include <string>

namespace tamsel {

struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to 31
  int hour = 0;     // 0 to 23
  int minute = 0;   // 0 to 59
  int second = 0;   // 0 to 59
  int weekday = 4;  // 0 = Sunday
};

// Returns the UTC calendar time of `unixSeconds` (proleptic Gregorian calendar).
CivilTime civilFromUnix(std::int64_t unixSeconds);

// Returns the seconds since 1970-01-01 UTC of the given UTC date and time of day.
std::int64_t unixFromCivil(std::int64_t year, int month, int day, int hour, int minute, int second);

// Returns `unixMillis` as "YYYY-MM-DDThh:mm:ss.mmmZ" in UTC.
std::string formatUtcMillis(std::int64_t unixMillis);

}  // namespace tamsel
