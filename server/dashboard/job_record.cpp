/*
 * Turns a kiosk's job report, which may be any JSON value, into the typed columns a job row is
 * stored with. Each field is read defensively, so a missing or mistyped field falls back to 0, ""
 * or false. jobNumber and jobText do the typed reads, and jobColumns combines them, falling back
 * between alternative field names. parseIsoMillis reads the printed time with its own
 * fixed-position digit scanner.
 */
#include "job_record.h"

#include <algorithm>

#include "civil_time.h"

namespace tamsel::server {
namespace {

// Reads exactly n decimal digits starting at `at`; returns nullopt when the text is too short or
// any of them is not a digit, so callers can read fields at fixed positions.
std::optional<int> digitsAt(const std::string& s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Only a JSON true counts; a string "true" or the number 1 reads as false.
bool flagOf(const OrderedJson& job, const char* key) {
  auto it = job.find(key);
  return it != job.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::int64_t jobNumber(const OrderedJson& job, const char* key) {
  if (!job.is_object()) return 0;
  auto it = job.find(key);
  if (it == job.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  // v != v catches NaN, and the ±10^15 bound keeps the cast to int64 defined. The cast truncates
  // toward zero, so 2.9 reads as 2.
  if (v != v || v > 1e15 || v < -1e15) return 0;
  return std::int64_t(v);
}

std::string jobText(const OrderedJson& job, const char* key) {
  if (!job.is_object()) return "";
  auto it = job.find(key);
  return it != job.end() && it->is_string() ? it->get<std::string>() : "";
}

JobColumns jobColumns(const OrderedJson& job, std::int64_t receivedMs) {
  JobColumns c;
  c.printedMs = parseIsoMillis(jobText(job, "printedAt")).value_or(receivedMs);
  if (!job.is_object()) {
    c.printedMs = receivedMs;
    return c;
  }
  c.method = jobText(job, "paymentMethod");
  if (c.method.empty() && flagOf(job, "paidWithPix")) c.method = "pix";
  c.paymentId = jobText(job, "paymentId");
  if (c.paymentId.empty()) c.paymentId = jobText(job, "pixPaymentId");
  c.amountCents = jobNumber(job, "amountCents");
  c.totalPages = jobNumber(job, "totalPages");
  // The upper bound is floored at 0 so clamp always has lo <= hi: totalPages 5 with grayPages 8
  // gives 5, and a negative totalPages gives 0.
  c.grayPages = std::clamp<std::int64_t>(jobNumber(job, "grayPages"), 0,
                                         std::max<std::int64_t>(c.totalPages, 0));
  c.success = flagOf(job, "success");
  return c;
}

std::optional<std::int64_t> parseIsoMillis(const std::string& s) {
  auto year = digitsAt(s, 0, 4);
  auto month = digitsAt(s, 5, 2);
  auto day = digitsAt(s, 8, 2);
  auto hour = digitsAt(s, 11, 2);
  auto minute = digitsAt(s, 14, 2);
  auto second = digitsAt(s, 17, 2);
  // Once the seconds digits have been read, the text has at least 19 characters, so the separator
  // indexes are in range; the date and time may be split by "T" or a space.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < s.size() && s[at] == '.') {
    std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::nullopt;
    // The fraction is padded and cut to three digits: ".12" reads as 120 ms and ".123456" as 123.
    std::string frac = (s.substr(start, at - start) + "000").substr(0, 3);
    millis = std::stoll(frac);
  }
  std::int64_t offsetMs = 0;
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    auto oh = digitsAt(s, at + 1, 2);
    auto om = digitsAt(s, at + 4, 2);
    if (!oh || !om || s[at + 3] != ':') return std::nullopt;
    // An offset of -03:00 gives -10,800,000 ms; subtracting it below turns 10:00 local into 13:00
    // UTC.
    offsetMs = (*oh * 60LL + *om) * 60 * 1000 * (s[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the text malformed, as does a missing zone above.
  if (at != s.size()) return std::nullopt;
  std::int64_t seconds = unixFromCivil(*year, *month, *day, *hour, *minute, *second);
  return seconds * 1000 + millis - offsetMs;
}

}  // namespace tamsel::server
