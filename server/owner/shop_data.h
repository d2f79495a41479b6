// What a shop's pages read and change: its kiosks as they last reported, its jobs, settings
// sent to a kiosk, and its vouchers. Every query names the shop, so a page of one shop never
// reaches a row of another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "json_codec.h"

namespace tamsel::server {

// A kiosk of a shop as its last exchange left it.
struct KioskView {
  std::string storeCode;
  std::string name;  // the kiosk name it reported; its store code when none
  std::string platform;
  std::string appVersion;
  std::int64_t lastSyncMs = 0;
  std::int64_t jobsReported = 0;     // jobs it had waiting at its last exchange
  std::int64_t configVersion = 0;    // newest settings version made on the service
  std::int64_t reportedVersion = 0;  // the version it says it applied
  OrderedJson reported;              // the settings it reported
};

// A kiosk that has not synced for this long looks offline.
inline constexpr std::int64_t kOfflineAfterMs = 3600LL * 1000;

// Returns the kiosks paired with `shopId`, by name.
std::optional<std::vector<KioskView>> shopKiosks(Database& db, const std::string& shopId,
                                                 std::string* error);

// Returns kiosk `storeCode` when it is paired with `shopId`; nullopt otherwise (or on a
// storage error, then set in `error`).
std::optional<KioskView> shopKiosk(Database& db, const std::string& shopId,
                                   const std::string& storeCode, std::string* error);

// Returns true when `kiosk` has not synced within kOfflineAfterMs before `now`.
bool looksOffline(const KioskView& kiosk, std::int64_t now);

// Returns `typed` as a code of `groups` characters on each side of a dash, in upper case
// ("abcd efgh" and "ABCDEFGH" become "ABCD-EFGH" for 4), or "" when it has another length.
std::string normaliseDashedCode(const std::string& typed, std::size_t group);

}  // namespace tamsel::server
