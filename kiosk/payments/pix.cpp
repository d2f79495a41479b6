/*
 * Creates, reads and cancels PIX charges through mpSend, keeping no state. pixCreate stamps each
 * charge with a local-time expiry, writes the JSON body by hand so the amount keeps its two
 * decimals, and accepts the answer only with both a positive id and a copy-and-paste code.
 * pixStatus and pixCancel address the same charge path. The civil-date helpers let isoLocalTime
 * and localUtcOffset work in plain integer days without calendar library calls.
 */
#include "pix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ids.h"
#include "platform.h"

namespace tamsel {
namespace {

// Returns the days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counting the year from March puts February last, so the leap day never shifts the month
  // offsets; January 1970 is counted in year 1969.
  y -= m <= 2;
  // Rounds negative years down, not toward zero, so each 400-year era of 146097 days starts at the
  // right place.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + std::int64_t(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Returns the proleptic Gregorian date `days` after 1970-01-01.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  // Rounds negative day counts down, as in daysFromCivil, so dates before the era base still land
  // in the right era.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = unsigned(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Adds back the year that the March-based count took away from January and February.
  return {std::int64_t(yoe) + era * 400 + (m <= 2), m, d};
}

// Returns `value` as a positive integer id, or 0 when it is anything else.
std::int64_t positiveId(const OrderedJson& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto id = value.get<std::uint64_t>();
      // An unsigned value above the int64 range becomes 0 rather than wrapping to a negative id.
      return id <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::int64_t(id) : 0;
    }
    // A negative id becomes 0, which pixCreate treats as having no id.
    return std::max<std::int64_t>(value.get<std::int64_t>(), 0);
  }
  if (value.is_number_float()) {
    // A whole number written with a fraction or exponent is still the same id.
    double id = value.get<double>();
    // The bound stays below the int64 maximum (about 9.22e18), so the cast never gets a value it
    // cannot hold.
    if (id >= 1 && id < 9.2e18 && std::floor(id) == id) return std::int64_t(id);
  }
  return 0;
}

// Returns the copy-and-paste code of a created charge, or "" when the answer has none.
std::string copyPasteOf(const OrderedJson& answer) {
  auto poi = answer.find("point_of_interaction");
  if (poi == answer.end() || !poi->is_object()) return "";
  auto data = poi->find("transaction_data");
  if (data == poi->end() || !data->is_object()) return "";
  return jsonText(*data, "qr_code");
}

// Returns the charge as JSON text. Written by hand because the amount must go out as a JSON
// number with exactly two decimals, a form no JSON value type keeps (9.00 would become 9.0).
std::string chargeBody(std::int64_t cents, const std::string& description,
                       const std::string& payerEmail, const std::string& expiry) {
  // dumpJSON escapes the texts, so quotes in a description or e-mail cannot break the body.
  return "{\"transaction_amount\":" + mpAmount(cents) +
         ",\"description\":" + dumpJSON(OrderedJson(description)) +
         ",\"payment_method_id\":\"pix\",\"payer\":{\"email\":" +
         dumpJSON(OrderedJson(payerEmail)) +
         "},\"date_of_expiration\":" + dumpJSON(OrderedJson(expiry)) + "}";
}

std::string paymentPath(std::int64_t chargeId) {
  return "v1/payments/" + std::to_string(chargeId);
}

}  // namespace

PixCharge pixCreate(const std::string& token, std::int64_t cents, const std::string& description,
                    const std::string& payerEmail) {
  auto expiresAt = std::chrono::system_clock::now() + kPixChargeLifetime;
  std::time_t expiresSeconds = std::chrono::system_clock::to_time_t(expiresAt);
  // Uses the UTC offset in force at the expiry instant, not at the current one.
  std::string expiry = isoLocalTime(expiresAt, localUtcOffset(expiresSeconds));
  std::string body = chargeBody(cents, description, payerEmail, expiry);
  // Every call gets a fresh key, so calling pixCreate again makes a separate charge.
  MpResult res = mpSend(token, "POST", "v1/payments", body, randomB64(16));
  PixCharge charge;
  if (!res.ok()) {
    charge.error = res.error;
    return charge;
  }
  auto id = res.body.find("id");
  charge.id = id == res.body.end() ? 0 : positiveId(*id);
  charge.copyPaste = copyPasteOf(res.body);
  // Builds a new result, so a charge with an id but no code never reaches the caller.
  if (charge.id <= 0 || charge.copyPaste.empty()) return PixCharge{0, "", kMpUnexpected};
  return charge;
}

MpText pixStatus(const std::string& token, std::int64_t chargeId) {
  MpResult res = mpSend(token, "GET", paymentPath(chargeId));
  if (!res.ok()) return {"", res.error};
  return {jsonText(res.body, "status"), ""};
}

bool pixCancel(const std::string& token, std::int64_t chargeId) {
  return mpSend(token, "PUT", paymentPath(chargeId), dumpJSON(OrderedJson{{"status", "cancelled"}}))
      .ok();
}

std::string pixKioskStatus(const std::string& paymentStatus) {
  if (paymentStatus == "approved") return "approved";
  for (const char* refused : {"rejected", "cancelled", "refunded", "charged_back"}) {
    if (paymentStatus == refused) return "failed";
  }
  return "pending";
}

std::string isoLocalTime(std::chrono::system_clock::time_point instant, int utcOffsetSeconds) {
  using namespace std::chrono;
  const std::int64_t dayMs = 86400000;
  std::int64_t localMs = floor<milliseconds>(instant.time_since_epoch()).count() +
                         std::int64_t(utcOffsetSeconds) * 1000;
  // Floor division: localMs = -1 gives days = -1 and msOfDay = 86399999, which is 23:59:59.999 of
  // the previous day.
  std::int64_t days = localMs >= 0 ? localMs / dayMs : -((-localMs + dayMs - 1) / dayMs);
  std::int64_t msOfDay = localMs - days * dayMs;
  CivilDate date = civilFromDays(days);
  // The sign is written on its own, so -10800 gives 180 minutes and "-03:00".
  int offsetMinutes = std::abs(utcOffsetSeconds) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03d%c%02d:%02d",
                static_cast<long long>(date.year), date.month, date.day, int(msOfDay / 3600000),
                int(msOfDay / 60000 % 60), int(msOfDay / 1000 % 60), int(msOfDay % 1000),
                utcOffsetSeconds < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

int localUtcOffset(std::time_t t) {
  std::tm local = platform::localTime(t);
  // Reads the local clock fields as if they were UTC; the difference from t is the offset. At
  // 12:00 UTC with a local time of 09:00, this returns -10800.
  std::int64_t localAsUtc = daysFromCivil(std::int64_t(local.tm_year) + 1900,
                                          unsigned(local.tm_mon + 1), unsigned(local.tm_mday)) *
                                86400 +
                            local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  return int(localAsUtc - std::int64_t(t));
}

}  // namespace tamsel
