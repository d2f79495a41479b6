// The kiosk settings that staff and the dashboard change, with their defaults and bounds.
#pragma once

#include <cstdint>
#include <string>

#include "json_codec.h"

namespace tamsel {

inline constexpr char kDefaultKioskName[] = "Estação de Impressão";

struct Settings {
  std::string KioskName = kDefaultKioskName;
  std::int64_t IdleTimeoutSeconds = 90;
  std::int64_t MaxCopies = 10;
  std::int64_t MaxItems = 20;
  std::int64_t PricePerPageCents = 0;
  std::string PayerEmail;
  std::int64_t PaymentTimeoutSeconds = 300;
  std::string WifiName;
  std::string WifiPassword;

  bool operator==(const Settings& o) const;
};

// Returns `in` with every field brought within its bounds: a field that breaks its rule gets
// its default; texts are trimmed and cut by code points, invalid UTF-8 becoming U+FFFD.
Settings sanitizeSettings(const Settings& in);

// Returns the nine settings as a JSON object in field order.
OrderedJson settingsToJSON(const Settings& s);

// Returns the field list that fills `s` from a JSON object (keys matched as in json_codec.h).
JsonFields settingsFields(Settings* s);

}  // namespace tamsel
