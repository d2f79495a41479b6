// The vendor's side of the dashboard: shop accounts, pairing kiosks with them, vouchers, and
// settings changed for a kiosk. The service's command line and the tests drive these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "json_codec.h"

namespace tamsel::server {

struct ShopResult {
  std::string value;  // the new shop's id, the voucher's code, ...
  std::string error;  // "" on success
};

// Creates a shop named `name`. Returns its id (10 random characters).
ShopResult createShop(Database& db, const std::string& name, std::int64_t now);

// Links the kiosk `storeCode` to shop `shopId` when `pairingCode` (XXX-XXX, any case) is the
// one the kiosk shows. The kiosk must have synced once, and a kiosk paired with another shop
// stays there. Returns the shop id or the error.
ShopResult pairKiosk(Database& db, const std::string& shopId, const std::string& storeCode,
                     const std::string& pairingCode);

// Creates a voucher of shop `shopId` with `cents`; `code` "" draws a fresh one. Returns the
// code as shown (XXXXX-XXXXX).
ShopResult createVoucher(Database& db, const std::string& shopId, std::int64_t cents,
                         const std::string& code, std::int64_t now);

// Returns the balance of voucher `code` of shop `shopId`, or nullopt (unknown, or `error`).
std::optional<std::int64_t> voucherBalance(Database& db, const std::string& shopId,
                                           const std::string& code, std::string* error);

// Changes setting `name` (a key of the kiosk's settings) of kiosk `storeCode` to `value`; the
// kiosk receives it with its next exchange. Returns the new settings version as text.
ShopResult changeKioskSetting(Database& db, const std::string& storeCode, const std::string& name,
                              const OrderedJson& value);

// Changes every setting of the object `values` of kiosk `storeCode` under one new settings
// version. Returns that version as text.
ShopResult changeKioskSettings(Database& db, const std::string& storeCode,
                               const OrderedJson& values);

// Returns the jobs of the kiosks paired with shop `shopId`, oldest first, as the kiosks sent
// them, each with "storeCode" added.
std::optional<std::vector<OrderedJson>> shopJobs(Database& db, const std::string& shopId,
                                                 std::string* error);

// Returns the settings kiosk `storeCode` last reported and the version it has applied.
std::optional<std::pair<OrderedJson, std::int64_t>> reportedSettings(Database& db,
                                                                     const std::string& storeCode,
                                                                     std::string* error);

}  // namespace tamsel::server
