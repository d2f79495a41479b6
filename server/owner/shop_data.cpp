#include "shop_data.h"

#include <algorithm>
#include <cctype>

namespace tamsel::server {
namespace {

constexpr char kKioskColumns[] =
    "SELECT store_code, reported_config, platform, app_version, last_sync_at, jobs_reported,"
    " config_version, reported_version FROM kiosks WHERE shop_id = $1";

KioskView kioskOf(const SqlRow& row) {
  KioskView k;
  k.storeCode = row.text(0);
  k.reported = parseJSON(row.text(1), true).value_or(OrderedJson::object());
  if (!k.reported.is_object()) k.reported = OrderedJson::object();
  auto name = k.reported.find("kioskName");
  k.name = name != k.reported.end() && name->is_string() && !name->get<std::string>().empty()
               ? name->get<std::string>()
               : k.storeCode;
  k.platform = row.text(2);
  k.appVersion = row.text(3);
  k.lastSyncMs = row.integer(4);
  k.jobsReported = row.integer(5);
  k.configVersion = row.integer(6);
  k.reportedVersion = row.integer(7);
  return k;
}

}  // namespace

std::optional<std::vector<KioskView>> shopKiosks(Database& db, const std::string& shopId,
                                                 std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r = conn->run(std::string(kKioskColumns) + " ORDER BY store_code", {shopId});
  *error = r.error;
  if (!r.ok()) return std::nullopt;
  std::vector<KioskView> kiosks;
  for (const SqlRow& row : r.rows) kiosks.push_back(kioskOf(row));
  std::stable_sort(kiosks.begin(), kiosks.end(),
                   [](const KioskView& a, const KioskView& b) { return a.name < b.name; });
  return kiosks;
}

std::optional<KioskView> shopKiosk(Database& db, const std::string& shopId,
                                   const std::string& storeCode, std::string* error) {
  Database::Lease conn = db.lease();
  if (!conn) {
    *error = conn.error();
    return std::nullopt;
  }
  SqlResult r = conn->run(std::string(kKioskColumns) + " AND store_code = $2", {shopId, storeCode});
  *error = r.error;
  if (!r.ok() || r.rows.empty()) return std::nullopt;
  return kioskOf(r.rows[0]);
}

bool looksOffline(const KioskView& kiosk, std::int64_t now) {
  return now - kiosk.lastSyncMs > kOfflineAfterMs;
}

std::string normaliseDashedCode(const std::string& typed, std::size_t group) {
  std::string plain;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    plain += char(std::toupper(static_cast<unsigned char>(c)));
  }
  if (plain.size() != 2 * group) return "";
  return plain.substr(0, group) + "-" + plain.substr(group);
}

}  // namespace tamsel::server
