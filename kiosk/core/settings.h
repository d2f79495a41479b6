// The kiosk settings that staff and the dashboard change, with their defaults and bounds.
#pragma once

#include <cstdint>
#include <string>

#include "json_codec.h"

namespace tamsel {

inline constexpr char kDefaultKioskName[] = "Estação de Impressão";

// The black-and-white price of a shop that has one price for every page.
inline constexpr std::int64_t kOnePrice = -1;

struct Settings {
  std::string KioskName = kDefaultKioskName;
  std::int64_t IdleTimeoutSeconds = 90;
  std::int64_t MaxCopies = 10;
  std::int64_t MaxItems = 20;
  std::int64_t PricePerPageCents = 0;  // a colour page (every page when the shop has one price)
  std::string PayerEmail;
  std::int64_t PaymentTimeoutSeconds = 300;
  std::string WifiName;
  std::string WifiPassword;
  // A black-and-white page, 0 to 5000 cents; kOnePrice (or the colour price) = one price.
  std::int64_t GrayPricePerPageCents = kOnePrice;

  bool operator==(const Settings& o) const;
};

// Returns whether the shop prices black-and-white pages apart from colour ones.
bool hasGrayPrice(const Settings& s);

// Returns the price of a black-and-white page: the colour price when the shop has one price.
std::int64_t grayPriceOf(const Settings& s);

// Returns `in` with every field brought within its bounds: a field that breaks its rule gets
// its default; texts are trimmed and cut by code points, invalid UTF-8 becoming U+FFFD.
Settings sanitizeSettings(const Settings& in);

// Returns the settings as a JSON object in field order; "grayPricePerPageCents" (after
// "pricePerPageCents") only when the shop has set one.
OrderedJson settingsToJSON(const Settings& s);

// Returns the field list that fills `s` from a JSON object (keys matched as in json_codec.h).
JsonFields settingsFields(Settings* s);

}  // namespace tamsel
