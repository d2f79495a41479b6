// The kiosk's sync exchange as the service answers it: register or recognise the kiosk, keep
// its jobs once each and its reported settings, and hand back settings changed on the
// service until the kiosk reports their version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "json_codec.h"
#include "releases.h"

namespace tamsel::server {

// What one exchange brings.
struct SyncReport {
  std::string storeCode;
  std::string secret;
  std::string platform;
  std::string appVersion;
  std::string system;       // "Windows" or "Linux"; "" from kiosks that do not say
  std::string updateError;  // the kiosk's last failed update, "" when none
  OrderedJson config = OrderedJson::object();  // the kiosk's settings as it reports them
  std::int64_t configVersion = 0;              // the version the kiosk has applied
  std::vector<OrderedJson> jobs;
};

struct SyncOutcome {
  int status = 200;                   // 200, 400, 401, or 500 (see storageError)
  std::string error;                  // the text for staff when status is not 200
  std::string storageError;           // the cause of a 500, for the log
  std::optional<OrderedJson> config;  // settings to send back, with configVersion
  std::int64_t configVersion = 0;
  std::size_t jobsStored = 0;          // new jobs (repeated ones not counted)
  bool registered = false;             // this exchange registered the store code
  std::optional<ReleaseOffer> update;  // a newer release within the kiosk's rollout
};

// The most jobs one exchange may carry (the kiosk sends 200 at most).
inline constexpr std::size_t kMaxJobsPerExchange = 500;

// Returns the report read from the request body `body`, or nullopt when the body is refused:
// a known field of the wrong type, more than kMaxJobsPerExchange jobs, a configVersion or a
// job's count or amount that is not a whole number within its bounds (report_bounds.h).
// Jobs that are not objects with a non-empty text "id" of at most 100 characters are left
// out. Each job keeps only the fields of a kiosk's print job that have their type (texts cut
// to a bounded length); the settings keep only their plain values (texts, numbers, booleans).
std::optional<SyncReport> readSyncReport(const OrderedJson& body);

// Runs one exchange at `now` (ms since the epoch) in one transaction, and finds the release
// offered to the kiosk: the newest for its system, newer than its version, within its rollout. The
// kiosk keeps at most `keepJobs` job rows: the oldest beyond them are folded into its monthly job
// summaries. Without `mayRegister` an unknown store code is refused with 429 instead of registered.
SyncOutcome exchangeSync(Database& db, const SyncReport& report, std::int64_t now,
                         std::int64_t keepJobs, bool mayRegister = true);

}  // namespace tamsel::server
