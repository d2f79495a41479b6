// Kiosks as the service knows them: registered by their first sync exchange under their store
// code, recognised afterwards by their secret (kept only as a hash).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database.h"

namespace tamsel::server {

struct KnownKiosk {
  std::string storeCode;
  std::string shopId;              // "" while the kiosk is not paired with a shop
  std::int64_t configVersion = 0;  // newest version of the settings changed on the service
};

// known: the secret matches; registered: a new store code was just registered; refused: a
// wrong secret; unknown: no such store code and none registered; failed: storage error.
enum class KioskCheck { known, registered, refused, unknown, failed };

struct KioskIdentity {
  KioskCheck check = KioskCheck::failed;
  KnownKiosk kiosk;   // for known and registered
  std::string error;  // for failed: the storage error
};

// Returns true for a store code of the form XXXX-XXXX in the base32 alphabet.
bool isStoreCode(const std::string& code);

// Returns true for a sync secret the service accepts: 16 to 200 printable ASCII characters.
bool isSyncSecret(const std::string& secret);

// Checks `storeCode` and `secret` on `conn` (inside the caller's transaction). With
// `registerNew`, an unknown store code is registered with this secret at `now`; without, it is
// reported unknown.
KioskIdentity identifyKiosk(SqlConnection& conn, const std::string& storeCode,
                            const std::string& secret, bool registerNew, std::int64_t now);

// How long a store code that was never paired is kept after its last sync.
inline constexpr std::int64_t kUnpairedKioskLifeMs = 30LL * 24 * 60 * 60 * 1000;

// Forgets kiosks that were never paired with a shop and have not synced since `before` (ms
// since the epoch), with their jobs and settings, at most `batch` per call. Returns how many
// were forgotten, or -1 with the storage error in `error`.
std::int64_t forgetUnpairedKiosks(Database& db, std::int64_t before, std::int64_t batch,
                                  std::string* error);

}  // namespace tamsel::server
