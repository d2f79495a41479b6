#include "print_check.h"

#include <algorithm>

#include "api_json.h"

namespace tamsel {
namespace {

// How far back a print may have begun: a screen that sends no time, or a time from another
// clock, still finds the job of the print it just made.
constexpr std::int64_t kLatestStartMs = 120000;

}  // namespace

http::Response apiPrintCheck(App& app, http::Request& req) {
  std::int64_t sinceMs = 0;
  readJSON(req, JsonFields().integer("Since", &sinceMs));
  std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(app.now().time_since_epoch()).count();
  sinceMs = std::clamp(sinceMs, nowMs - kLatestStartMs, nowMs);
  PrintVerdict verdict = app.printer.checkPrint(sinceMs / 1000);
  if (verdict.printed) return writeJSON(200, SortedJson{{"printed", true}});
  return writeJSON(200, SortedJson{{"message", verdict.message}, {"printed", false}});
}

}  // namespace tamsel
