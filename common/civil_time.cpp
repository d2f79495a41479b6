/*
 * Converts between Unix seconds and UTC calendar dates with integer arithmetic only, counting days
 * in 400-year eras of 146097 days from a year that starts in March. floorDiv makes times before
 * 1970 fall on the earlier day.
 */
#include "civil_time.h"

#include <cstdio>

namespace tamsel {
namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  // Rounds toward minus infinity: floorDiv(-1, 86400) is -1, so one second before 1970 is
  // 1969-12-31 23:59:59.
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // January and February belong to the previous March-based year, which puts the leap day last.
  y -= m <= 2;
  std::int64_t era = floorDiv(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

CivilTime civilFromUnix(std::int64_t unixSeconds) {
  std::int64_t days = floorDiv(unixSeconds, 86400);
  std::int64_t secs = unixSeconds - days * 86400;
  std::int64_t z = days + 719468;
  std::int64_t era = floorDiv(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  CivilTime t;
  t.day = int(doy - (153 * mp + 2) / 5 + 1);
  t.month = int(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2);
  t.hour = int(secs / 3600);
  t.minute = int(secs / 60 % 60);
  t.second = int(secs % 60);
  // Day 0 was a Thursday: (0 + 11) % 7 is 4; day -1 gives 3, Wednesday, because +11 lifts the
  // negative remainders of C++.
  t.weekday = int(((days % 7) + 11) % 7);
  return t;
}

std::int64_t unixFromCivil(std::int64_t year, int month, int day, int hour, int minute,
                           int second) {
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::string formatUtcMillis(std::int64_t unixMillis) {
  std::int64_t secs = floorDiv(unixMillis, 1000);
  CivilTime t = civilFromUnix(secs);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ", (long long)t.year,
                t.month, t.day, t.hour, t.minute, t.second, int(unixMillis - secs * 1000));
  return buf;
}

}  // namespace tamsel
